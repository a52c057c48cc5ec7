/*
 * Checks the form of an onion host and port, testing the size and suffix first so that the first
 * 56 bytes are exactly the label whose characters are then checked.
 */
#include "native/network/onion_authority.hpp"

namespace ruded::network {

namespace {

bool is_onion_label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace

Result<void> validate_onion_authority(std::string_view host, std::uint16_t port) {
  if (port == 0 || host.size() != kOnionHostSize || !host.ends_with(kOnionSuffix)) {
    return fail_protocol(std::string(kInvalidOnionAuthority));
  }
  for (const char c : host.substr(0, kOnionHostLabelSize)) {
    if (!is_onion_label_byte(c)) return fail_protocol(std::string(kInvalidOnionAuthority));
  }
  return {};
}

}  // namespace ruded::network
