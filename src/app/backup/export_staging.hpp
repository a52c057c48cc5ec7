// The commands that take a staged publisher backup export out of the core, addressed by its
// export token: the staged file "publisher-exports/<token>.zarvovault", written whole by
// export_publisher_vault and removed by discard_publisher_vault_export, is the only state; the
// next start sweeps a staged export that was never discarded (app/shell/left_over_transfers.hpp),
// so a whole backup does not stay behind when a window closed on the recovery-kit screen.
//
//   save_publisher_vault_export        checks the proposed name and the staged file, asks
//                                      where to save it (the shell's save dialog, filter
//                                      "Encrypted Ruded backup"), copies it there; false when
//                                      the user cancelled
//   load_publisher_vault_export_chunk  at most 512 KiB of it from `offset`, as a FileChunk
//   discard_publisher_vault_export     removes it; a malformed token or a missing file is null
//
// The copy never truncates what is at the chosen path: it goes into a temporary file beside
// it that is synced and renamed over it, so a failed save leaves an older backup there whole.
// Tokens of either letter case name the lower-case file.
//
// They take no lock and also run while the author service runs. Coroutines on the Runtime;
// the file work runs on the blocking pool. Failures are the commands' sentences.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/files/file_chunk.hpp"
#include "native/async/awaitable.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::app {

class App;

inline constexpr std::string_view kPublisherExportsDir = "publisher-exports";
inline constexpr std::string_view kStagedExportSuffix = ".zarvovault";
inline constexpr std::string_view kBackupFilePrefix = "ruded-publisher-";
inline constexpr std::string_view kBackupFileExtension = "zarvovault";
inline constexpr std::string_view kBackupFilterName = "Encrypted Ruded backup";

inline constexpr std::string_view kStartExportAgain = "Start the Publisher Namespace export again.";
inline constexpr std::string_view kBackupFileNameInvalid = "The backup file name is invalid.";
inline constexpr std::string_view kStagedBackupInvalid = "The staged backup is invalid.";
inline constexpr std::string_view kExportInvalid = "The Publisher Namespace export is invalid.";

// 16 to 128 bytes, "ruded-publisher-" … ".zarvovault", only ASCII letters, digits, "-", "."
// and "_".
[[nodiscard]] bool is_valid_backup_file_name(std::string_view name);

[[nodiscard]] async::awaitable<std::expected<bool, std::string>> save_publisher_vault_export(App& app,
                                                                                           std::string export_token,
                                                                                           std::string file_name);

[[nodiscard]] async::awaitable<std::expected<FileChunk, std::string>> load_publisher_vault_export_chunk(
    std::filesystem::path data_dir, std::string export_token, std::uint64_t offset,
    files::FileOps& ops = files::system_file_ops());

[[nodiscard]] async::awaitable<std::expected<void, std::string>> discard_publisher_vault_export(
    std::filesystem::path data_dir, std::string export_token);

}  // namespace ruded::app
