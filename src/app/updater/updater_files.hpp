// The updater's files in the application data directory: "updater.json" (the preferences,
// replaced through ".updater.json.tmp" with a full sync and a rename, never half-written)
// and the updates directory "updates" (downloaded packages and the partial file of a
// running download).
//
// File work runs on the runtime's blocking pool through `ops`; a step that cannot deliver
// its result reads "background task failed". The callers hold the updater's operation
// lock, so two of these never work on the same files within one process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/updater/manifest_verification.hpp"
#include "native/async/awaitable.hpp"
#include "native/files/file_ops.hpp"
#include "native/records/ipc/updater_records.hpp"

namespace ruded::app::updater {

inline constexpr std::string_view kPreferencesFileName = "updater.json";
inline constexpr std::string_view kPreferencesTempName = ".updater.json.tmp";
inline constexpr std::size_t kStagedReadSize = 65'536;

// A missing file gives the default record; an unreadable one the system's text; content
// that does not read gives "The local updater state is invalid.".
[[nodiscard]] async::awaitable<Outcome<records::ipc::UpdatePreferences>> load_update_preferences(
    files::FileOps& ops, std::filesystem::path directory);
// Creates the directory (0700, parents too), writes the temporary file, syncs it and renames
// it over "updater.json". A failure leaves "updater.json" as it was.
[[nodiscard]] async::awaitable<Outcome<void>> save_update_preferences(files::FileOps& ops,
                                                                      std::filesystem::path directory,
                                                                      records::ipc::UpdatePreferences preferences);

[[nodiscard]] std::filesystem::path updates_dir(const std::filesystem::path& data_directory);

// Removes every file and symbolic link in `directory` except the one named `keep` (names
// compared as bytes); subdirectories stay. A missing directory is done at once.
[[nodiscard]] async::awaitable<Outcome<void>> scan_updates_dir(std::filesystem::path directory,
                                                               std::optional<std::string> keep);

// Checks that the file at `path` is still the signed package: size from its metadata first
// (following links), then SHA-256 in reads of 64 KiB. Reads only.
[[nodiscard]] async::awaitable<Outcome<void>> verify_staged_installer(files::FileOps& ops, std::filesystem::path path,
                                                                      records::ipc::UpdateArtifact artifact);
[[nodiscard]] Outcome<void> verify_staged_installer_blocking(files::FileOps& ops, const std::filesystem::path& path,
                                                             const records::ipc::UpdateArtifact& artifact);

}  // namespace ruded::app::updater
