#include "native/storage/blob_url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <string>
#include <string_view>

#include "native/encoding/hex.hpp"
#include "native/text/ascii.hpp"

namespace ruded::storage {

Result<boost::urls::url> hosted_blob_url(boost::urls::url_view base, const Bytes32& hash) {
  const std::string reference = "blob/" + encoding::hex_encode(hash);
  auto relative = boost::urls::parse_relative_ref(reference);
  if (!relative) return fail(NativeError::storage(relative.error().message()));
  boost::urls::url resolved;
  if (auto done = boost::urls::resolve(base, *relative, resolved); !done) {
    return fail(NativeError::storage(done.error().message()));
  }
  return resolved;
}

bool is_loopback_host(boost::urls::url_view url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name: {
      // Percent-decoded, so "%6Cocalhost" is judged as the name it spells.
      return text::equals_ignoring_ascii_case(url.host(), "localhost");
    }
    default:
      return false;
  }
}

bool is_https_or_loopback(boost::urls::url_view url) {
  switch (url.scheme_id()) {
    case boost::urls::scheme::https:
      return true;
    case boost::urls::scheme::http:
      return is_loopback_host(url);
    default:
      return false;
  }
}

}  // namespace ruded::storage
