// Any bytes through the URL parser, absolute and against a fixed base, and through the
// form-urlencoded codec. No crash and no undefined behaviour, and the parser's output is
// stable: a serialisation reads back as itself, and a parsed form serialises to a query
// that parses back to the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/network/url.hpp"

namespace {

void check_stable(const ruded::network::Url& url) {
  const auto again = ruded::network::parse_url(url.href());
  if (!again || again->href() != url.href()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruded::network;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto url = parse_url(input)) check_stable(*url);
  static const auto base = parse_url("https://user@base.example:8443/a/b/c?q#f");
  if (const auto url = parse_url(input, &*base)) check_stable(*url);

  const FormPairs pairs = parse_form_urlencoded(input);
  if (parse_form_urlencoded(serialize_form_urlencoded(pairs)) != pairs) std::abort();
  return 0;
}
