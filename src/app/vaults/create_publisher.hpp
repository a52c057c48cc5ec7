// create_publisher: the onboarding command that gives the device its publisher identity. It
// draws a new root secret, builds a new author vault around it with a fresh payment wallet and
// the free payment rail, seals it with the device secret and writes "author.vault"; it answers
// the three public facts of the identity (publisher identifier, root public key, payment
// wallet address). A device holds at most one identity: an existing "author.vault", or a
// restore's ".publisher-restore.pending" left behind, refuses the command, so an identity is
// never overwritten.
//
// A coroutine on the runtime, holding the publisher-state lock of AuthorNetworkState from
// its first step to its last (a second creation waits, then refuses); the file work and the
// sealing run on the blocking pool. The vault file is written last and atomically: a failed
// call leaves nothing behind but, possibly, the data directory it created. The root secret and
// the passphrase copy are wiped on every path.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/state/author_network_state.hpp"
#include "app/vaults/vaults_contract.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

inline constexpr std::string_view kRestorePendingDirectory = ".publisher-restore.pending";
inline constexpr std::string_view kPublisherExists = "A publisher identity already exists on this device.";

// `passphrase` is the device secret (the command's "passphrase" parameter). Failures: "Stop
// the Author Onion Service before changing publisher state.", "cryptographic operation
// failed", "Use a passphrase of at least 12 characters." (counted in bytes), "A publisher
// identity already exists on this device.", "The payment wallet was not created.", or the
// text of the system, the sealer or the state-file writer.
[[nodiscard]] async::awaitable<std::expected<contract::PublisherIdentityView, std::string>> create_publisher(
    AuthorNetworkState& author_network, std::filesystem::path data_directory, crypto::SecureString passphrase);

}  // namespace ruded::app
