/*
 * Builds blob addresses and judges hosts by their parsed kind and value instead of their spelling.
 * The check of a typed address and the loopback test share one conversion of IPv6 bytes into
 * 16-bit pieces. No state is kept between calls; a refusal comes back as an error, an empty
 * optional or false.
 */
#include "native/storage/blob_url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "native/encoding/hex.hpp"
#include "native/network/url_policy.hpp"
#include "native/text/ascii.hpp"

namespace ruded::storage {

Result<boost::urls::url> hosted_blob_url(boost::urls::url_view base, const Bytes32& hash) {
  const std::string reference = "blob/" + encoding::hex_encode(hash);
  auto relative = boost::urls::parse_relative_ref(reference);
  if (!relative) return fail(NativeError::storage(relative.error().message()));
  boost::urls::url resolved;
  // Resolution needs a base with a scheme. The reference has a path of its own, so a query on the
  // base is dropped: /a/?k=v gives /a/blob/ and the hash.
  if (auto done = boost::urls::resolve(base, *relative, resolved); !done) {
    return fail(NativeError::storage(done.error().message()));
  }
  return resolved;
}

namespace {

std::array<std::uint16_t, 8> ipv6_pieces(const boost::urls::ipv6_address& address) {
  const auto bytes = address.to_bytes();
  std::array<std::uint16_t, 8> pieces{};
  for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
    // High byte first: the last two bytes of ::1 are 0 and 1, giving 0 * 256 + 1 = 1.
    pieces[piece] = static_cast<std::uint16_t>((bytes[2 * piece] << 8) | bytes[2 * piece + 1]);
  }
  return pieces;
}

// Whether RFC 3986 reads the host the URL Standard read.
bool same_host(const network::Url& checked, boost::urls::url_view read) {
  switch (checked.host_kind()) {
    case network::UrlHostKind::Domain:
      return read.host_type() == boost::urls::host_type::name && text::ascii_lower_case(read.host()) == checked.host();
    case network::UrlHostKind::Ipv4:
      // For 127.1 the URL Standard yields an IPv4 address but RFC 3986 a name, so the kinds differ
      // and no value is compared.
      return read.host_type() == boost::urls::host_type::ipv4 && read.host_ipv4_address().to_uint() == checked.ipv4();
    case network::UrlHostKind::Ipv6:
      return read.host_type() == boost::urls::host_type::ipv6 &&
             ipv6_pieces(read.host_ipv6_address()) == checked.ipv6();
    default:
      return false;
  }
}

}  // namespace

std::optional<StoreAddress> store_address(std::string_view typed, const network::Url& checked) {
  auto raw = boost::urls::parse_uri(typed);
  if (!raw || !same_host(checked, *raw)) return std::nullopt;
  auto serialised = boost::urls::parse_uri(checked.href());
  if (!serialised) return std::nullopt;
  // An owning copy, since a parse result merely refers to the characters it was read from.
  return boost::urls::url(*serialised);
}

bool is_loopback_host(boost::urls::url_view url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_uint() == network::kLoopbackIpv4;
    case boost::urls::host_type::ipv6:
      return ipv6_pieces(url.host_ipv6_address()) == network::kLoopbackIpv6;
    case boost::urls::host_type::name:
      // Percent-decoded, so "%6Cocalhost" is judged as the name it spells.
      return text::equals_ignoring_ascii_case(url.host(), network::kLoopbackName);
    default:
      return false;
  }
}

bool is_https_or_loopback(boost::urls::url_view url) {
  // Schemes ignore letter case, so HTTPS is folded before the shared rule sees it.
  return network::is_https_or_loopback(text::ascii_lower_case(url.scheme()), is_loopback_host(url));
}

}  // namespace ruded::storage
