// The two builders that rest on the onion authority rule (onion_authority.hpp): the chapter
// link a discovery announcement must form, and the address of one author service as the
// reader-side client uses it. Both check the host and port by the rule first; when it
// refuses they fail with its error (InvalidProtocolObject "expected a v3 onion hostname and
// non-zero port") and build nothing.
//
// Pure apart from taking an isolated handle of the given Tor client; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/network/share_link.hpp"
#include "native/network/tor_client.hpp"

namespace ruded::network {

// The chapter link of `chapter_id` on `onion_host` (checked with port 80).
[[nodiscard]] Result<ShareLink> announcement_chapter_link(const Bytes32& publisher_id, std::string_view onion_host,
                                                          const Bytes32& chapter_id);

// One author service as the reader-side client reaches it. `tor` shares the given client's
// network state but has a stream isolation of its own, so its circuits are never shared
// with other users of that client.
struct AuthorOnionClient {
  std::string onion_host;
  std::string authority;  // the HTTP Host header: the host alone on port 80, else "host:port"
  std::shared_ptr<TorClient> tor;
  std::uint16_t port = 0;
};

// The host as the HTTP Host header writes it; `host` and `port` must pass the rule.
[[nodiscard]] std::string onion_authority_text(std::string_view host, std::uint16_t port);

// Checks host and port by the rule, then takes an isolated handle of `tor` (only then).
[[nodiscard]] Result<AuthorOnionClient> new_author_onion_client(TorClient& tor, std::string_view onion_host,
                                                                std::uint16_t port);

}  // namespace ruded::network
