// Addresses of remote blob stores. A hosted blob lives at "blob/" followed by its hash in
// 64 lower-case hexadecimal digits, resolved against the store's base URL as RFC 3986
// section 5 resolves a relative reference: a base path of /ciphertext/ gives
// /ciphertext/blob/<hash>, a base path of /ciphertext (no final slash) /blob/<hash>.
//
// The https-or-loopback rule decides which store and presigned addresses are used at all:
// https anywhere, plain http only to this machine. Pure functions; any thread.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::storage {

// The blob's address under `base`; a resolution failure is the storage error carrying
// the URL library's description.
[[nodiscard]] Result<boost::urls::url> hosted_blob_url(boost::urls::url_view base, const Bytes32& hash);

// True for "localhost" in any letter case, the IPv4 address 127.0.0.1, and the IPv6
// address ::1 however it is written ([::1], [0:0:0:0:0:0:0:1], ...). Nothing else: other
// spellings of a loopback address count as remote.
[[nodiscard]] bool is_loopback_host(boost::urls::url_view url);

// True when the scheme is https, or http with a loopback host; the port does not matter.
[[nodiscard]] bool is_https_or_loopback(boost::urls::url_view url);

}  // namespace ruded::storage
