#include "app/updater/updater_files.hpp"

// GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
// delete, and then reports the pair as mismatched: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"

namespace ruded::app::updater {
namespace {

using records::ipc::UpdateArtifact;
using records::ipc::UpdatePreferences;

constexpr std::string_view kStagedChanged = "The staged update changed after download.";

std::unexpected<std::string> failure(const NativeError& error) { return std::unexpected(error.display()); }

// nullopt when the file does not exist.
Result<std::optional<Bytes>> read_whole_file(files::FileOps& ops, const std::filesystem::path& path) {
  auto fd = ops.open(path, files::OpenMode::Read);
  if (!fd) {
    if (fd.error().is_not_found()) return std::optional<Bytes>{};
    return std::unexpected(std::move(fd.error()));
  }
  files::FileCloser closer(ops, *fd);
  Bytes content;
  std::array<std::uint8_t, 16'384> buffer{};
  while (true) {
    auto n = ops.read(*fd, buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    content.insert(content.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return std::optional<Bytes>(std::move(content));
}

Result<void> replace_preferences(files::FileOps& ops, const std::filesystem::path& directory, const std::string& text) {
  if (auto made = files::create_directories_blocking(directory); !made) return made;
  const auto target = directory / kPreferencesFileName;
  const auto temporary = directory / kPreferencesTempName;
  auto fd = ops.open(temporary, files::OpenMode::CreateTruncate);
  if (!fd) return std::unexpected(std::move(fd.error()));
  files::FileCloser closer(ops, *fd);
  if (auto written = files::write_all(ops, *fd, as_bytes(text)); !written) return written;
  if (auto synced = ops.sync(*fd); !synced) return synced;
  if (auto closed = closer.close(); !closed) return closed;
  return ops.rename(temporary, target);
}

Outcome<void> scan_blocking(const std::filesystem::path& directory, const std::optional<std::string>& keep) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error == std::errc::no_such_file_or_directory) return {};
  if (error) return std::unexpected(NativeError::from_error_code(error).display());
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (keep && path.filename().native() == *keep) continue;
    const auto status = it->symlink_status(error);
    if (error) return std::unexpected(NativeError::from_error_code(error).display());
    if (status.type() == std::filesystem::file_type::directory) continue;
    if (::unlink(path.c_str()) != 0) return std::unexpected(NativeError::from_errno(errno).display());
  }
  if (error) return std::unexpected(NativeError::from_error_code(error).display());
  return {};
}

}  // namespace

async::awaitable<Outcome<UpdatePreferences>> load_update_preferences(files::FileOps& ops,
                                                                     std::filesystem::path directory) {
  // Each step is named before it is awaited: GCC 12 destroys a lambda temporary of a
  // co_await expression twice.
  auto read = [&ops, path = directory / kPreferencesFileName] { return read_whole_file(ops, path); };
  auto content = co_await files::run_blocking_io(std::move(read));
  if (!content) co_return failure(content.error());
  if (!*content) co_return UpdatePreferences{};
  auto preferences = records::ipc::deserialize_update_preferences(as_text(**content));
  if (!preferences) co_return std::unexpected(std::string("The local updater state is invalid."));
  co_return std::move(*preferences);
}

async::awaitable<Outcome<void>> save_update_preferences(files::FileOps& ops, std::filesystem::path directory,
                                                        UpdatePreferences preferences) {
  auto replace = [&ops, &directory, text = records::ipc::serialize_update_preferences(preferences)] {
    return replace_preferences(ops, directory, text);
  };
  auto saved = co_await files::run_blocking_io(std::move(replace));
  if (!saved) co_return failure(saved.error());
  co_return Outcome<void>{};
}

std::filesystem::path updates_dir(const std::filesystem::path& data_directory) { return data_directory / "updates"; }

async::awaitable<Outcome<void>> scan_updates_dir(std::filesystem::path directory, std::optional<std::string> keep) {
  auto scan = [&] { return scan_blocking(directory, keep); };
  co_return co_await files::run_blocking_io(std::move(scan));
}

Outcome<void> verify_staged_installer_blocking(files::FileOps& ops, const std::filesystem::path& path,
                                               const UpdateArtifact& artifact) {
  const auto size = ops.size(path);
  if (!size) return std::unexpected(std::string("Download the update again before installing it."));
  if (*size != artifact.size) return std::unexpected(std::string(kStagedChanged));
  auto fd = ops.open(path, files::OpenMode::ReadRegular);
  if (!fd) return failure(fd.error());
  files::FileCloser closer(ops, *fd);
  crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(kStagedReadSize);
  while (true) {
    auto n = ops.read(*fd, buffer);
    if (!n) return failure(n.error());
    if (*n == 0) break;
    hash.update(ByteView(buffer.data(), *n));
  }
  if (encoding::hex_encode(hash.finish()) != artifact.sha256) return std::unexpected(std::string(kStagedChanged));
  return {};
}

async::awaitable<Outcome<void>> verify_staged_installer(files::FileOps& ops, std::filesystem::path path,
                                                        UpdateArtifact artifact) {
  auto verify = [&] { return verify_staged_installer_blocking(ops, path, artifact); };
  co_return co_await files::run_blocking_io(std::move(verify));
}

}  // namespace ruded::app::updater
