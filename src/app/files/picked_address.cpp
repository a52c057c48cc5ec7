/*
 * Sorts picked addresses into paths and URLs with a URI parser, and turns file URLs into local
 * paths. Text that fails to parse is no error in the first step: it stays a path.
 */
#include "app/files/picked_address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include "native/text/ascii.hpp"

namespace ruded::app {

PickedAddress parse_picked_address(std::string_view text) {
  PickedAddress address;
  address.text = std::string(text);
  auto url = boost::urls::parse_uri(text);
  if (url && url->scheme().size() > 1) {
    address.kind = PickedAddress::Kind::Url;
    address.scheme = text::ascii_lower_case(url->scheme());
  }
  return address;
}

std::expected<std::filesystem::path, std::string> file_url_to_path(std::string_view text) {
  const auto invalid = std::unexpected(std::string("invalid file URL"));
  auto url = boost::urls::parse_uri(text);
  if (!url) return invalid;
  if (url->has_authority() && !url->host().empty() && url->host() != "localhost") return invalid;
  // path() decodes percent escapes: "/a%20b" becomes "/a b", and "%00" a NUL that would cut the
  // path short in C calls.
  const std::string path = url->path();
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return invalid;
  return std::filesystem::path(path);
}

}  // namespace ruded::app
