// announce_discovery: announces every published chapter to the discovery index the author
// names, on demand, and answers how many announcements the index accepted. It holds the
// operation lock for its whole run, the delivery included, so it never overlaps another
// change of publisher state nor the start or stop of sharing; it neither reads nor writes
// the sharing status, and writes no file. A coroutine on the Runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/sharing/discovery_task.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

inline constexpr std::string_view kInvalidDiscoveryIndexText = "The discovery index URL is invalid.";

// In order: the clock, the passphrase's length, the vault, the build (nothing is sent when it
// fails), the address ("The discovery index URL is invalid." when the trimmed text does not
// parse, then the index rule's display text), the delivery (announcements before a failure
// stay delivered). The passphrase is wiped when the call ends.
[[nodiscard]] async::awaitable<std::expected<std::uint64_t, std::string>> announce_discovery(
    AuthorNetworkState& author_network, std::filesystem::path data_directory, crypto::SecureString passphrase,
    std::string index_url, std::vector<std::string> tags, DiscoveryOptions options = {});

}  // namespace ruded::app
