/*
 * Builds a chapter link only after its onion host passes the authority rule, and writes an onion
 * host as Host header text.
 */
#include "native/network/onion_endpoint.hpp"

#include "native/network/onion_authority.hpp"

namespace ruded::network {

Result<ShareLink> announcement_chapter_link(const Bytes32& publisher_id, std::string_view onion_host,
                                            const Bytes32& chapter_id) {
  if (auto ok = validate_onion_authority(onion_host, kAuthorServicePort); !ok) return fail(std::move(ok.error()));
  return ShareLink{std::string(onion_host), publisher_id, chapter_id};
}

std::string onion_authority_text(std::string_view host, std::uint16_t port) {
  // Port 80 is HTTP's default and is left out: port 80 gives "<host>", port 8080 gives
  // "<host>:8080".
  if (port == kAuthorServicePort) return std::string(host);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace ruded::network
