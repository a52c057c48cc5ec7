// The delegation commands' bodies (delegations_contract.hpp), registered here; the listing
// is delegation_listing.hpp's.
//
// create_delegation and revoke_delegation: the publisher's root key gives another Ed25519 key
// the right to sign chosen kinds of objects for 1 to 3650 days, or withdraws it. Each signed
// object is kept twice, in the author vault (its delegations or revocations) and as
// "<object hash>.cbor" in "delegations" or "revocations" of the data directory, written as
// one change with the re-sealed "author.vault" (the vault first; a failed second write puts
// the first back). The directories decide what exists: revoke_delegation looks for the
// delegation and for an earlier revocation of it there, not in the vault.
//
// Failures, in the order checked: the publisher-state guard's text; "Use a passphrase of at
// least 12 characters."; "Delegations must remain valid for 1 to 3650 days."; the hex parser's
// texts for "delegate public key" / "delegation hash"; the capability names' texts; the
// directory readers' texts; "The delegation does not exist on this device."; "The delegation
// is already revoked."; opening the vault ("Create a publisher identity first.", "The
// publisher passphrase is incorrect."); the signers' "invalid protocol object: …" texts; the
// clock's, sealer's, encoder's and writers' texts. Nothing but the "delegations" or
// "revocations" directory is written before the pair.
//
// Coroutines on the runtime holding the publisher-state lock from the first step to the last;
// the file work and the key derivations run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_bodies.hpp"
#include "app/delegations/delegations_contract.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

inline constexpr std::string_view kDelegationLifetimeInvalid = "Delegations must remain valid for 1 to 3650 days.";
inline constexpr std::string_view kDelegationMissing = "The delegation does not exist on this device.";
inline constexpr std::string_view kDelegationAlreadyRevoked = "The delegation is already revoked.";
inline constexpr std::uint16_t kMaxDelegationDays = 3650;

[[nodiscard]] async::awaitable<std::expected<contract::DelegationSummary, std::string>> create_delegation(
    AuthorNetworkState& author_network, std::filesystem::path data_dir, crypto::SecureString passphrase,
    std::string delegate_public_key, std::vector<std::string> capabilities, std::uint16_t valid_days);

[[nodiscard]] async::awaitable<std::expected<void, std::string>> revoke_delegation(
    AuthorNetworkState& author_network, std::filesystem::path data_dir, crypto::SecureString passphrase,
    std::string delegation_hash, std::string reason);

// Registers create_delegation, list_delegations and revoke_delegation.
void register_delegation_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
