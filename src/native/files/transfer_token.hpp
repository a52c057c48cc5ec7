// Transfer tokens: the opaque names of staged uploads, staged exports and prepared
// operations. A token is the lower-case hex SHA-256 of "<label>:<process id>:<sequence>",
// the sequence being the process-wide one (process_sequence.hpp), so tokens never repeat in
// a process and are safe as file names. Any thread may make one.
//
// A token that comes back from a page is outside input: it becomes part of a path only
// through staging_file_path(), which accepts exactly 64 hex digits and lower-cases them
// (file names are case-sensitive here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ruded::files {

// Labels of the staged transfers.
inline constexpr std::string_view kPublisherExportLabel = "publisher-export";
inline constexpr std::string_view kPublisherBackupLabel = "publisher-backup";
inline constexpr std::string_view kChapterSourcePageLabel = "chapter-source-page";
inline constexpr std::string_view kWalletSendLabel = "wallet-send";

// Takes the next process-sequence value.
[[nodiscard]] std::string new_transfer_token(std::string_view label);

// The token for given parts: hex(SHA-256("<label>:<process_id>:<sequence>")).
[[nodiscard]] std::string transfer_token_of(std::string_view label, std::uint64_t process_id, std::uint64_t sequence);

// The canonical (lower-case) form of a token of exactly 64 ASCII hex digits of either case;
// nullopt for anything else.
[[nodiscard]] std::optional<std::string> normalize_transfer_token(std::string_view token);

// directory / (normalized token + suffix), or nullopt when the token is not a valid token.
[[nodiscard]] std::optional<std::filesystem::path> staging_file_path(const std::filesystem::path& directory,
                                                                     std::string_view token, std::string_view suffix);

}  // namespace ruded::files
