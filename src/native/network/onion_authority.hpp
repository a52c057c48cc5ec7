// The onion authority rule: the one check every place applies before it accepts or builds
// the address of an author's onion service (publisher manifests, discovery announcements,
// share links, catalogue checks, the reader-side client).
//
// Accepted: a port other than 0 and a host of exactly 62 bytes, 56 of "a".."z" and
// "2".."7" followed by ".onion" in lower case (the written form of a Tor v3 onion address).
// Only the form is checked: the base32 text is not decoded, its checksum and version byte
// are not looked at. Every refusal is the same InvalidProtocolObject, so the order of the
// tests is not visible. Pure; allocates nothing on success; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native/error/native_error.hpp"

namespace ruded::network {

inline constexpr std::string_view kOnionSuffix = ".onion";
inline constexpr std::size_t kOnionHostLabelSize = 56;
inline constexpr std::size_t kOnionHostSize = kOnionHostLabelSize + kOnionSuffix.size();  // 62
// The author service is always reached on this onion port.
inline constexpr std::uint16_t kAuthorServicePort = 80;
inline constexpr std::string_view kInvalidOnionAuthority = "expected a v3 onion hostname and non-zero port";

[[nodiscard]] Result<void> validate_onion_authority(std::string_view host, std::uint16_t port);

}  // namespace ruded::network
