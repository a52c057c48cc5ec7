/*
 * Does the disk work of an update: loads and saves the preferences, clears out packages, re-hashes
 * a staged package, and keeps the install record and the copy directories. The awaitable functions
 * hand their blocking work to the file helpers, while the functions ending in _blocking and those
 * of InstallCopy work on the calling thread. An install copy's life hangs on its flock:
 * make_install_copy takes it, install_copy_in_use and the sweep probe it without waiting. Failures
 * leave here as text, so callers show or pass on a message and see no NativeError.
 */
#include "app/updater/updater_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <system_error>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/atomic_replace.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/text/unicode.hpp"

namespace ruded::app::updater {
namespace {

// Shared by the size, growth and hash checks, so the message does not tell which of them refused
// the file.
constexpr std::string_view kStagedChanged = "The staged update changed after download.";

std::unexpected<std::string> failure(const NativeError& error) { return std::unexpected(error.display()); }

// Visits the entries of `directory` (a missing one has none) whose names `wanted` accepts,
// with their own type (links not followed); the first failure, of the listing or of a
// visit, ends the walk with its text.
template <class Wanted, class Visit>
Outcome<void> walk_entries(const std::filesystem::path& directory, Wanted wanted, Visit visit) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error == std::errc::no_such_file_or_directory) return {};
  if (error) return std::unexpected(NativeError::from_error_code(error).display());
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (!wanted(path.filename().native())) continue;
    const auto status = it->symlink_status(error);
    if (error) return std::unexpected(NativeError::from_error_code(error).display());
    if (auto visited = visit(path, status.type()); !visited) return visited;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // listing were complete; this check tells the two apart.
  if (error) return std::unexpected(NativeError::from_error_code(error).display());
  return {};
}

Outcome<void> scan_blocking(const std::filesystem::path& directory, const std::optional<std::string>& keep) {
  // Without a name to keep, the filter accepts every entry.
  return walk_entries(
      directory, [&keep](const std::string& name) { return !keep || name != *keep; },
      [](const std::filesystem::path& path, std::filesystem::file_type type) -> Outcome<void> {
        // A link to a directory has the type symlink here, so it is unlinked and its target is
        // left alone.
        if (type == std::filesystem::file_type::directory) return {};
        if (::unlink(path.c_str()) != 0) return std::unexpected(NativeError::from_errno(errno).display());
        return {};
      });
}

// Bounds both the read from disk and the parse, so a larger record counts as none.
constexpr std::size_t kInstallRecordLimit = 16 * 1024;

// A name the launcher and the record may carry: one path segment on one line.
bool is_install_file_name(std::string_view name) {
  // A line break in a name would end its record line early, and a slash would make it more than
  // one path segment.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\n\r") == std::string_view::npos &&
         text::is_valid_utf8(name);
}

// Text for the page: valid UTF-8, line feeds kept, other control characters as spaces.
std::string printable(std::string_view bytes) {
  std::string text = text::utf8_lossy(bytes);
  for (char& c : text) {
    // The cast matters where char is signed: the byte 0xC3 of a UTF-8 letter would be -61, count
    // as below 0x20 and be blanked.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = ' ';
  }
  return text;
}

// Takes each install copy's lock without waiting: held means its launcher still runs.
Outcome<void> sweep_blocking(const std::filesystem::path& data_directory) {
  return walk_entries(
      data_directory, [](const std::string& name) { return name.starts_with(kInstallCopyPrefix); },
      [](const std::filesystem::path& path, std::filesystem::file_type type) -> Outcome<void> {
        if (type != std::filesystem::file_type::directory) return {};
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(NativeError::from_errno(errno).display());
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          // Kept before close, which may overwrite errno.
          const int flock_error = errno;
          ::close(fd);
          if (flock_error == EWOULDBLOCK) return {};
          return std::unexpected(NativeError::from_errno(flock_error).display());
        }
        std::error_code error;
        // Removed while the lock is still held, so a probe that opens the directory meanwhile
        // finds it in use. The open descriptor does not hinder the removal.
        std::filesystem::remove_all(path, error);
        ::close(fd);
        if (error) return std::unexpected(NativeError::from_error_code(error).display());
        return {};
      });
}

}  // namespace

async::awaitable<Outcome<UpdatePreferences>> load_update_preferences(files::FileOps& ops,
                                                                     std::filesystem::path directory) {
  // Each step is named before it is awaited: GCC 12 destroys a lambda temporary of a
  // co_await expression twice.
  auto read = [&ops, path = directory / kPreferencesFileName] {
    return files::read_state_file(ops, path, kPreferencesFileLimit);
  };
  auto content = co_await files::run_blocking_io(std::move(read));
  if (!content) co_return failure(content.error());
  const auto& file = *content;
  if (!file) co_return UpdatePreferences{};
  auto preferences = updater::deserialize_update_preferences(as_text(*file));
  if (!preferences) co_return std::unexpected(std::string("The local updater state is invalid."));
  co_return std::move(*preferences);
}

async::awaitable<Outcome<void>> save_update_preferences(files::FileOps& ops, std::filesystem::path directory,
                                                        UpdatePreferences preferences) {
  if (auto made = co_await files::create_directories(directory); !made) co_return failure(made.error());
  // Named because as_bytes only views it: the text has to live in the coroutine frame until the
  // write has finished.
  const std::string text = updater::serialize_update_preferences(preferences);
  auto saved = co_await files::write_state_file(directory / kPreferencesFileName, as_bytes(text), ops);
  if (!saved) co_return failure(saved.error());
  co_return Outcome<void>{};
}

std::filesystem::path updates_dir(const std::filesystem::path& data_directory) { return data_directory / "updates"; }

async::awaitable<Outcome<void>> scan_updates_dir(std::filesystem::path directory, std::optional<std::string> keep) {
  // Capturing by reference is sound because the parameters live in the coroutine frame, which
  // stays until the awaited work is done.
  auto scan = [&] { return scan_blocking(directory, keep); };
  co_return co_await files::run_blocking_io(std::move(scan));
}

Outcome<void> verify_staged_installer_blocking(files::FileOps& ops, const std::filesystem::path& path,
                                               const UpdateArtifact& artifact, int copy_fd) {
  const auto size = ops.size(path);
  if (!size) return std::unexpected(std::string("Download the update again before installing it."));
  // A cheap refusal before any byte is read or copied.
  if (*size != artifact.size) return std::unexpected(std::string(kStagedChanged));
  auto fd = ops.open(path, files::OpenMode::ReadRegular);
  if (!fd) return failure(fd.error());
  files::FileCloser closer(ops, *fd);
  crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(kStagedReadSize);
  std::uint64_t read = 0;
  while (true) {
    auto n = ops.read(*fd, buffer);
    if (!n) return failure(n.error());
    if (*n == 0) break;
    read += *n;
    // Tested before the write, so the copy never exceeds the signed size. For a size of 100000 the
    // reads give 65536 and 34464, then 0; one byte more makes 100001 and fails.
    if (read > artifact.size) return std::unexpected(std::string(kStagedChanged));  // grew while being read
    const ByteView bytes(buffer.data(), *n);
    hash.update(bytes);
    if (copy_fd >= 0) {
      // Bytes reach the copy before the hash is known, so after any failure the copy may be
      // partial or wrong and must not be installed.
      if (auto written = files::write_all(ops, copy_fd, bytes); !written) return failure(written.error());
    }
  }
  // The count catches a file cut short while it was read. The hashes are compared as text, so
  // artifact.sha256 must use the same letter case as hex_encode.
  if (read != artifact.size || encoding::hex_encode(hash.finish()) != artifact.sha256) {
    return std::unexpected(std::string(kStagedChanged));
  }
  return {};
}

async::awaitable<Outcome<void>> verify_staged_installer(files::FileOps& ops, std::filesystem::path path,
                                                        UpdateArtifact artifact) {
  auto verify = [&] { return verify_staged_installer_blocking(ops, path, artifact); };
  co_return co_await files::run_blocking_io(std::move(verify));
}

std::string install_record_text(const InstallRecord& record) {
  // The order of the lines is what parse_install_record expects. A package a.deb with status 100
  // and output "failed" gives three lines: "package a.deb", "status 100", "failed". Output without
  // a status would be written too, but the parser refuses it.
  std::string text = "package " + record.package + "\n";
  if (!record.copy.empty()) text += "copy " + record.copy + "\n";
  if (record.status) text += "status " + std::to_string(*record.status) + "\n";
  if (!record.output.empty()) text += record.output + "\n";
  return text;
}

std::optional<InstallRecord> parse_install_record(std::string_view text) {
  if (text.size() > kInstallRecordLimit) return std::nullopt;
  InstallRecord record;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a line feed ends at the text's size. In "ab\ncd" the ends are 2 and 5
    // and the next starts 3 and 6, the latter ending the loop; a final line feed adds no empty
    // line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::size_t at = 0;
  // Consumes the current line only if it starts with the name and has a value after it. Otherwise
  // the line stays for the next field, which is how optional lines are passed over.
  const auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    if (at >= lines.size() || !lines[at].starts_with(name) || lines[at].size() == name.size()) return std::nullopt;
    return lines[at++].substr(name.size());
  };
  const auto package = field("package ");
  if (!package || !is_install_file_name(*package)) return std::nullopt;
  record.package = std::string(*package);
  if (const auto copy = field("copy ")) {
    if (!copy->starts_with(kInstallCopyPrefix) || !is_install_file_name(*copy)) return std::nullopt;
    record.copy = std::string(*copy);
  }
  if (const auto status = field("status ")) {
    int value = 0;
    const auto [end, error] = std::from_chars(status->data(), status->data() + status->size(), value);
    // The whole value must be a number: "12x" stops early and is refused, as are a negative value
    // and one too large for int.
    if (error != std::errc{} || end != status->data() + status->size() || value < 0) return std::nullopt;
    record.status = value;
  }
  if (!record.status && at < lines.size()) return std::nullopt;  // output only follows a status
  std::string output;
  for (; at < lines.size(); ++at) {
    // Blank lines ahead of the first text vanish, since the output is still empty then; blank
    // lines between texts stay.
    if (!output.empty()) output += '\n';
    output += lines[at];
  }
  record.output = printable(output);
  while (record.output.ends_with('\n')) record.output.pop_back();
  return record;
}

Outcome<void> write_install_record_blocking(files::FileOps& ops, const std::filesystem::path& data_directory,
                                            const InstallRecord& record) {
  const std::string text = install_record_text(record);
  const auto fill = [&ops, &text](int fd) { return files::write_all(ops, fd, as_bytes(text)); };
  auto replaced = files::replace_file(ops, {data_directory, std::string(kInstallRecordName)}, fill);
  if (!replaced) return failure(replaced.error());
  return {};
}

std::optional<InstallRecord> read_install_record_blocking(files::FileOps& ops,
                                                          const std::filesystem::path& data_directory) {
  const auto path = data_directory / kInstallRecordName;
  auto content = files::read_state_file(ops, path, kInstallRecordLimit);
  // A failed read and a missing file both end here.
  if (!content || !*content) return std::nullopt;
  return parse_install_record(as_text(**content));
}

Outcome<void> remove_install_record_blocking(files::FileOps& ops, const std::filesystem::path& data_directory) {
  // A record that is already gone counts as removed, so the call can be repeated.
  if (auto removed = ops.remove(data_directory / kInstallRecordName); !removed && !removed.error().is_not_found()) {
    return failure(removed.error());
  }
  return {};
}

// The source is left with -1, so only one destructor closes the descriptor; a second close could
// free the lock early or hit a reused number.
InstallCopy::InstallCopy(InstallCopy&& other) noexcept
    : directory_(std::move(other.directory_)), fd_(std::exchange(other.fd_, -1)) {}

InstallCopy::~InstallCopy() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor stays open, and with it the lock, until destruction. What cannot be removed is
// left for a later sweep.
void InstallCopy::discard() {
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

Outcome<InstallCopy> make_install_copy(const std::filesystem::path& data_directory) {
  std::string pattern = (data_directory / (std::string(kInstallCopyPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, hence the mutable string, and creates the directory for
  // its owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) return failure(NativeError::from_errno(errno));
  std::filesystem::path directory(pattern);
  // Close-on-exec keeps the lock from leaking into unrelated programs; a launcher that is to hold
  // it needs a descriptor without that flag.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the clean-up below may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return failure(NativeError::from_errno(error));
  }
  return InstallCopy(std::move(directory), fd);
}

bool install_copy_in_use(const std::filesystem::path& directory) {
  // Each open has a flock owner of its own, so this also sees a lock held by an InstallCopy in the
  // same process. A directory that cannot be opened counts as not in use.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Only EWOULDBLOCK means held; other flock errors read as free. If the lock was free, the probe
  // itself holds it until the close below.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

async::awaitable<Outcome<void>> sweep_install_copies(std::filesystem::path data_directory) {
  // The walk stops at the first copy that fails, but one still in use is passed over as a success.
  auto sweep = [&] { return sweep_blocking(data_directory); };
  co_return co_await files::run_blocking_io(std::move(sweep));
}

}  // namespace ruded::app::updater
