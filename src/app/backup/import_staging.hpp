// The commands that bring a publisher backup file into the core in Base64 chunks before
// import_publisher_vault restores it. Each import is one staging file
// "publisher-imports/<token>.part", created empty by begin, grown only by appends of stage,
// removed by discard or by a successful import; it is the only state, and the next start
// sweeps one left behind (app/shell/left_over_transfers.hpp). Tokens of either letter case name the lower-case file.
//
//   begin_publisher_vault_import    a new import token (no lock: each begin has its own file)
//   stage_publisher_vault_chunk     appends one chunk of at most 512 KiB, synced; the new length
//   discard_publisher_vault_import  removes the staging file; a malformed token or a missing
//                                   file is null
//
// stage and discard change publisher state: they hold the publisher-state lock from their
// first step to their last and refuse while the author service runs. Coroutines on the
// Runtime; the file work runs on the blocking pool. Failures are the commands' sentences.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

inline constexpr std::string_view kPublisherImportsDir = "publisher-imports";
inline constexpr std::string_view kStagedImportSuffix = ".part";
inline constexpr std::string_view kBackupChunkInvalid = "The Publisher Namespace backup chunk is invalid.";
inline constexpr std::string_view kBackupTooLarge = "The Publisher Namespace backup exceeds its size limit.";

[[nodiscard]] async::awaitable<std::expected<std::string, std::string>> begin_publisher_vault_import(
    std::filesystem::path data_dir);

[[nodiscard]] async::awaitable<std::expected<std::uint64_t, std::string>> stage_publisher_vault_chunk(
    std::filesystem::path data_dir, AuthorNetworkState& author_network, std::string import_token,
    std::string chunk_base64);

[[nodiscard]] async::awaitable<std::expected<void, std::string>> discard_publisher_vault_import(
    std::filesystem::path data_dir, AuthorNetworkState& author_network, std::string import_token);

}  // namespace ruded::app
