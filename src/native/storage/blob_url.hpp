// Addresses of remote blob stores. A hosted blob lives at "blob/" followed by its hash in
// 64 lower-case hexadecimal digits, resolved against the store's base URL as RFC 3986
// section 5 resolves a relative reference: a base path of /ciphertext/ gives
// /ciphertext/blob/<hash>, a base path of /ciphertext (no final slash) /blob/<hash>.
//
// The stores read their addresses by RFC 3986 (Boost.URL), which is how blob addresses are
// resolved and how the HTTP client reads what it is sent. The addresses a person configures
// are judged by the URL Standard's reading and network/url_policy.hpp's transport rule before
// a store is built; a presigned address, sent exactly as the broker wrote it, is judged here
// by the same rule on RFC 3986's reading. Pure functions; any thread.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/network/url.hpp"

namespace ruded::storage {

// The address a store is built over from text a person typed, once the URL Standard has read
// it as `checked`: that reading's serialisation, as RFC 3986 reads it. Nothing when RFC 3986
// cannot read the text as typed, or reads another host from it than the URL Standard did
// ("http://127.1/", "http://127.0.0.1\@evil.example/", a raw space), so that no two readers
// of one setting disagree about where it points.
using StoreAddress = boost::urls::url;
[[nodiscard]] std::optional<StoreAddress> store_address(std::string_view typed, const network::Url& checked);

// The blob's address under `base`; a resolution failure is the storage error carrying
// the URL library's description.
[[nodiscard]] Result<boost::urls::url> hosted_blob_url(boost::urls::url_view base, const Bytes32& hash);

// True for "localhost" in any letter case, the IPv4 address 127.0.0.1, and the IPv6
// address ::1 however it is written ([::1], [0:0:0:0:0:0:0:1], ...). Nothing else: other
// spellings of a loopback address count as remote.
[[nodiscard]] bool is_loopback_host(boost::urls::url_view url);

// The transport rule (network/url_policy.hpp) on RFC 3986's reading: https, or http with a
// loopback host as is_loopback_host reads it; the port does not matter.
[[nodiscard]] bool is_https_or_loopback(boost::urls::url_view url);

}  // namespace ruded::storage
