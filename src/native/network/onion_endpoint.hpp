// What rests on the onion authority rule (onion_authority.hpp): the chapter link a discovery
// announcement must form, checked by the rule first (when it refuses: its error,
// InvalidProtocolObject "expected a v3 onion hostname and non-zero port", and nothing built),
// and the Host header text of an onion authority. The reader-side client of one author
// service is exchange::new_author_onion_client (exchange/author_exchange.hpp), a
// TorAuthorTransport. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/network/share_link.hpp"

namespace ruded::network {

// The chapter link of `chapter_id` on `onion_host` (checked with port 80).
[[nodiscard]] Result<ShareLink> announcement_chapter_link(const Bytes32& publisher_id, std::string_view onion_host,
                                                          const Bytes32& chapter_id);

// The host as the HTTP Host header writes it; `host` and `port` must pass the rule.
[[nodiscard]] std::string onion_authority_text(std::string_view host, std::uint16_t port);

}  // namespace ruded::network
