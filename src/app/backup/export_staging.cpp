/*
 * Hands a staged backup out of the data directory, either copied to a path the user picks or read
 * in Base64 chunks, and removes it on discard. The three commands keep no state between calls:
 * each derives the path from the token again, and the two that read also measure the file again
 * before using it. A chunk reader therefore drives the loop itself, passing the returned next
 * offset back until the chunk is marked complete.
 */
#include "app/backup/export_staging.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/files/staged_copy.hpp"
#include "app/shell/app.hpp"
#include "app/shell/ask_save_path.hpp"
#include "native/encoding/base64.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/file_ops.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/transfer_limits.hpp"
#include "native/files/transfer_token.hpp"

namespace ruded::app {

namespace {

constexpr std::size_t kMinBackupFileNameBytes = 16;
// The fixed prefix (16 bytes) and suffix (11) leave at most 101 bytes for the middle of the name,
// and the shortest accepted name has 27.
constexpr std::size_t kMaxBackupFileNameBytes = 128;

// Explicit ASCII ranges keep the answer independent of the locale. Slashes and spaces are refused,
// so an accepted name cannot contain a directory part.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Empty for a malformed token. Save and load then ask for a new export, while discard counts it as
// done.
std::optional<std::filesystem::path> staged_export_path(const std::filesystem::path& data_dir,
                                                        std::string_view token) {
  return files::staging_file_path(data_dir / kPublisherExportsDir, token, kStagedExportSuffix);
}

// The length the staged file's metadata reports, or the I/O error.
async::awaitable<Result<std::uint64_t>> staged_length(files::FileOps& ops, const std::filesystem::path& path) {
  // Capturing by reference works because this coroutine stays suspended, with its caller's objects
  // alive, until the blocking work has finished.
  co_return co_await files::run_blocking_io([&]() { return ops.size(path); });
}

// `count` bytes from `offset` in standard Base64; "early eof" when the file ends first.
std::expected<std::string, std::string> read_range_base64(files::FileOps& ops, const std::filesystem::path& path,
                                                          std::uint64_t offset, std::size_t count) {
  auto fd = ops.open(path, files::OpenMode::Read);
  if (!fd) return std::unexpected(fd.error().display());
  files::FileCloser closer(ops, *fd);
  // FileOps reads on from the descriptor's position, which is the system's to move.
  if (::lseek(*fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(NativeError::from_errno(errno).display());
  }
  Bytes out(count);
  auto filled = files::read_up_to(ops, *fd, out);
  if (!filled) return std::unexpected(filled.error().display());
  // The length was measured in an earlier step, so a file that shrank in between is caught here
  // instead of yielding zero bytes as backup data.
  if (*filled < count) return std::unexpected(std::string("early eof"));
  // Closed explicitly so that a close error reaches the caller.
  if (auto closed = closer.close(); !closed) return std::unexpected(closed.error().display());
  return encoding::base64_encode(out);
}

}  // namespace

bool is_valid_backup_file_name(std::string_view name) {
  const std::string suffix = "." + std::string(kBackupFileExtension);
  return name.size() >= kMinBackupFileNameBytes && name.size() <= kMaxBackupFileNameBytes &&
         name.starts_with(kBackupFilePrefix) && name.ends_with(suffix) && std::ranges::all_of(name, is_name_byte);
}

async::awaitable<std::expected<bool, std::string>> save_publisher_vault_export(App& app, std::string export_token,
                                                                             std::string file_name) {
  const auto staged = staged_export_path(app.data_directory(), export_token);
  if (!staged) co_return std::unexpected(std::string(kStartExportAgain));
  if (!is_valid_backup_file_name(file_name)) co_return std::unexpected(std::string(kBackupFileNameInvalid));
  // Name and length are checked before the dialog opens, so the user is not asked for a
  // destination when there is nothing valid to save.
  auto length = co_await staged_length(files::system_file_ops(), *staged);
  if (!length) co_return std::unexpected(length.error().display());
  if (*length == 0 || *length > files::kPublisherBackupLimitBytes) {
    co_return std::unexpected(std::string(kStagedBackupInvalid));
  }
  SaveDialogRequest request{std::move(file_name), std::string(kBackupFilterName), std::string(kBackupFileExtension)};
  const auto chosen = co_await ask_save_path(app, std::move(request));
  if (!chosen) co_return false;
  auto copied = co_await copy_staged_file_to_destination(app.file_system(), chosen->string(), *staged);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return true;
}

async::awaitable<std::expected<FileChunk, std::string>> load_publisher_vault_export_chunk(
    std::filesystem::path data_dir, std::string export_token, std::uint64_t offset, files::FileOps& ops) {
  const auto staged = staged_export_path(data_dir, export_token);
  if (!staged) co_return std::unexpected(std::string(kStartExportAgain));
  auto length = co_await staged_length(ops, *staged);
  // Any failure to measure the file, such as its absence after a discard, becomes the request to
  // export again; save reports the I/O error itself.
  if (!length) co_return std::unexpected(std::string(kStartExportAgain));
  // Refusing an offset past the end also keeps the unsigned subtraction below from wrapping. An
  // offset equal to the length passes and gives an empty, complete chunk.
  if (*length == 0 || *length > files::kPublisherBackupLimitBytes || offset > *length) {
    co_return std::unexpected(std::string(kExportInvalid));
  }
  // With 512 KiB chunks, a file of 1,300,000 bytes is read at offsets 0, 524,288 and 1,048,576;
  // the last read takes 251,424 bytes, so the next offset equals the length and the chunk is
  // complete.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(*length - offset, files::kMaxChunkBytes));
  auto text = co_await files::run_blocking_io([&]() { return read_range_base64(ops, *staged, offset, count); });
  if (!text) co_return std::unexpected(std::move(text.error()));
  FileChunk chunk;
  chunk.data_base64 = std::move(*text);
  chunk.next_offset = offset + count;
  chunk.complete = chunk.next_offset == *length;
  co_return chunk;
}

async::awaitable<std::expected<void, std::string>> discard_publisher_vault_export(std::filesystem::path data_dir,
                                                                                  std::string export_token) {
  const auto staged = staged_export_path(data_dir, export_token);
  if (!staged) co_return std::expected<void, std::string>{};
  auto removed = co_await files::remove_staged_file(*staged);
  if (!removed) co_return std::unexpected(removed.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace ruded::app
