// The author vault file as the command bodies reach it: "author.vault" in the data
// directory, opened into the author vault record with the free payment rail, and replaced
// whole through the state-file writer. The passphrase is always the device secret, which the
// command layer copies out of the DeviceVault session; the caller keeps it and the record.
//
// Coroutines on the runtime: the file work and the Argon2id derivations run on the blocking
// pool. Commands that change publisher state take require_author_service_stopped
// (app/state/publisher_state_guard.hpp) first and hold it until their last write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/author/author_vault.hpp"

namespace ruded::app {

inline constexpr std::string_view kAuthorVaultFileName = "author.vault";
inline constexpr std::string_view kCreatePublisherFirst = "Create a publisher identity first.";
inline constexpr std::string_view kStopServiceBeforeLegacyWallet =
    "Stop the Author Onion Service before creating this legacy wallet.";

// Whether a record without a payment wallet may be given one (and the file written). The
// wallet commands refuse while sharing runs: the running service holds the old record.
enum class LegacyWalletCreation : bool { Allowed, Refused };

// Reads and unlocks "author.vault": "Create a publisher identity first." when it cannot be
// read, "The publisher passphrase is incorrect." when it does not open (the cause dropped). A
// record without a payment wallet gets one, and the file is sealed again under the same
// passphrase before the record is returned (a failure there gives the sealer's or the
// writer's text and leaves the file as it was). With creation refused such a record gives
// "Stop the Author Onion Service before creating this legacy wallet." and nothing is written.
[[nodiscard]] async::awaitable<std::expected<author::AuthorVault, std::string>> open_author_vault(
    std::filesystem::path data_directory, std::string_view passphrase,
    LegacyWalletCreation creation = LegacyWalletCreation::Allowed);

// Seals the record (fresh salt and nonce) and replaces "author.vault"; the record is unchanged.
// A failure gives the sealer's NativeError text or the writer's text.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> store_author_vault(
    std::filesystem::path data_directory, std::string_view passphrase, const author::AuthorVault& vault);

}  // namespace ruded::app
