// The transport rule for addresses that come from outside: https to any host, plain http only
// to this machine's loopback host ("localhost", 127.0.0.1 or ::1); the port does not matter.
// Every address a person types or configures (hosted storage, the presign broker, the
// discovery index, wallet and payment RPC endpoints) is read once by parse_url and judged
// here, so the rule sees the host a browser and Node's URL see (127.1, 0x7f.0.0.1, [0:0::1]
// and LOCALHOST are the loopback host too). The remote stores judge a presigned address,
// which is sent exactly as the broker wrote it, by RFC 3986's reading of it through the
// same rule (storage/blob_url.hpp). Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "native/network/url.hpp"

namespace ruded::network {

// The loopback host in each form a parser reads a host as.
inline constexpr std::string_view kLoopbackName = "localhost";
inline constexpr std::uint32_t kLoopbackIpv4 = 0x7F000001;
inline constexpr std::array<std::uint16_t, 8> kLoopbackIpv6 = {0, 0, 0, 0, 0, 0, 0, 1};

// The rule itself, on a lower-case scheme and whether the host is the loopback host.
[[nodiscard]] constexpr bool is_https_or_loopback(std::string_view scheme, bool loopback_host) {
  return scheme == "https" || (scheme == "http" && loopback_host);
}

[[nodiscard]] inline bool is_https_or_loopback(const Url& url) {
  return is_https_or_loopback(url.scheme(), has_loopback_host(url));
}

}  // namespace ruded::network
