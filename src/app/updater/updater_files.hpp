// The updater's files in the application data directory: "updater.json" (the preferences,
// replaced whole through the state-file writer, never half-written),
// the updates directory "updates" (downloaded packages and the partial file of a running
// download), and what an installation leaves beside them:
//   update-install-XXXXXX/  the verified copy that the launcher installs (0700). The program
//                           that makes it locks the directory (flock) and hands the lock to
//                           the launcher, which holds it until it has removed the copy; a
//                           copy whose lock is free was left by a launcher that was killed.
//   update-install.status   the install record, replaced whole. The program writes
//                           "package <file name>" and "copy <directory name>" before it
//                           starts the launcher; a launcher whose install failed replaces it
//                           with "package <file name>", "status <exit status>" and the last
//                           lines of apt-get's output; a successful install removes it.
//
// File work runs on the runtime's blocking pool through `ops`; a step that cannot deliver
// its result reads "background task failed". The callers hold the updater's operation
// lock, so two of these never work on the same files within one process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/updater/manifest_verification.hpp"
#include "app/updater/updater_records.hpp"
#include "native/async/awaitable.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::app::updater {

inline constexpr std::string_view kPreferencesFileName = "updater.json";
// The largest preferences file read: its biggest field, the cached manifest (at most 64 KiB),
// even written with every character escaped, stays well below it.
inline constexpr std::uint64_t kPreferencesFileLimit = 1'048'576;
inline constexpr std::size_t kStagedReadSize = 65'536;

// A missing file gives the default record; an unreadable one the system's text; content
// that does not read gives "The local updater state is invalid.".
[[nodiscard]] async::awaitable<Outcome<updater::UpdatePreferences>> load_update_preferences(
    files::FileOps& ops, std::filesystem::path directory);
// Creates the directory (0700, parents too) and replaces "updater.json" through the
// state-file writer (write_state_file: a synced temporary file renamed over it, then the
// directory synced). A failure before the rename leaves "updater.json" as it was.
[[nodiscard]] async::awaitable<Outcome<void>> save_update_preferences(files::FileOps& ops,
                                                                      std::filesystem::path directory,
                                                                      updater::UpdatePreferences preferences);

[[nodiscard]] std::filesystem::path updates_dir(const std::filesystem::path& data_directory);

// Removes every file and symbolic link in `directory` except the one named `keep` (names
// compared as bytes); subdirectories stay. A missing directory is done at once.
[[nodiscard]] async::awaitable<Outcome<void>> scan_updates_dir(std::filesystem::path directory,
                                                               std::optional<std::string> keep);

// Checks that the file at `path` is still the signed package: size from its metadata first
// (following links), then SHA-256 in reads of 64 KiB. Reads only. The blocking form also
// writes every byte it hashes to `copy_fd` when one is given (the install's copy, so the
// bytes installed are the bytes checked); a file that grows while it is read fails at once.
[[nodiscard]] async::awaitable<Outcome<void>> verify_staged_installer(files::FileOps& ops, std::filesystem::path path,
                                                                      updater::UpdateArtifact artifact);
[[nodiscard]] Outcome<void> verify_staged_installer_blocking(files::FileOps& ops, const std::filesystem::path& path,
                                                             const updater::UpdateArtifact& artifact, int copy_fd = -1);

inline constexpr std::string_view kInstallCopyPrefix = "update-install-";
inline constexpr std::string_view kInstallRecordName = "update-install.status";

struct InstallRecord {
  std::string package;        // the package file's name
  std::string copy;           // the copy's directory name, until the launcher has ended
  std::optional<int> status;  // the launcher's exit status, once it has ended
  std::string output;         // the last lines of apt-get's output, "\n" between them
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};

// The record's text (see above), and its reading: none for anything else (a record is
// at most 16 KiB; invalid UTF-8 and control characters in the output are replaced).
[[nodiscard]] std::string install_record_text(const InstallRecord& record);
[[nodiscard]] std::optional<InstallRecord> parse_install_record(std::string_view text);

// Blocking. A record that cannot be read is none; removing one that is gone succeeds.
[[nodiscard]] Outcome<void> write_install_record_blocking(files::FileOps& ops,
                                                          const std::filesystem::path& data_directory,
                                                          const InstallRecord& record);
[[nodiscard]] std::optional<InstallRecord> read_install_record_blocking(files::FileOps& ops,
                                                                        const std::filesystem::path& data_directory);
[[nodiscard]] Outcome<void> remove_install_record_blocking(files::FileOps& ops,
                                                           const std::filesystem::path& data_directory);

// A new, empty install copy directory under `data_directory`, opened and locked: the lock
// lasts while this descriptor, or one that a launcher inherits from it, stays open.
class InstallCopy {
 public:
  InstallCopy(std::filesystem::path directory, int fd) : directory_(std::move(directory)), fd_(fd) {}
  InstallCopy(InstallCopy&& other) noexcept;
  InstallCopy& operator=(InstallCopy&&) = delete;
  ~InstallCopy();
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] int lock_fd() const { return fd_; }
  // Removes the directory with what it holds (a copy that will not be installed).
  void discard();

 private:
  std::filesystem::path directory_;
  int fd_;
};
[[nodiscard]] Outcome<InstallCopy> make_install_copy(const std::filesystem::path& data_directory);

// Is the install copy's lock held (by a launcher that still runs)? Blocking.
[[nodiscard]] bool install_copy_in_use(const std::filesystem::path& directory);

// Removes every install copy directory under `data_directory` whose lock is free; a missing
// directory is done at once. A failure is the system's text; the copies after it stay.
[[nodiscard]] async::awaitable<Outcome<void>> sweep_install_copies(std::filesystem::path data_directory);

}  // namespace ruded::app::updater
