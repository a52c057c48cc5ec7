#include "native/storage/local_blob_store.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/storage/appending_digest.hpp"

namespace ruded::storage {

namespace {

// Shared by every local store of the process, so two writes never share a temporary name.
std::atomic<std::uint64_t> write_counter{0};

constexpr std::string_view kReadLimitExceeded = "blob exceeds its read limit";

std::filesystem::path temporary_blob_path(const std::filesystem::path& blob_path, std::uint64_t count) {
  std::filesystem::path temporary = blob_path;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(count);
  return temporary;
}

// Whether the file at `path` holds exactly the blob: true when it does, false when it holds
// something else (another length is judged without reading), an error when it cannot be
// read. Reads at most length + 1 bytes, one chunk at a time, and never opens anything but a
// regular file.
Result<bool> holds_blob(files::FileOps& ops, const std::filesystem::path& path, const Bytes32& hash,
                        std::uint64_t length) {
  auto status = ops.status(path);
  if (!status) return fail(status.error());
  if (status->type == files::FileStatus::Type::Directory) return fail(NativeError::from_errno(EISDIR));
  if (status->type != files::FileStatus::Type::Regular) return fail(NativeError::io("not a regular file"));
  if (status->size != length) return false;
  // Looked at first, but something else may stand there by the time it is opened.
  auto opened = open_blob_file(ops, path);
  if (!opened) return fail(opened.error());
  const int fd = opened->fd;
  files::FileCloser closer(ops, fd);
  std::vector<std::uint8_t> chunk(kLocalReadChunk);
  crypto::Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    auto n = ops.read(fd, chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > length) return false;  // it grew since it was looked at
    digest.update(ByteView(chunk).first(*n));
  }
  return total == length && digest.finish() == hash;
}

// Writes and syncs the temporary file; on a failure it is removed (that outcome ignored).
Result<void> write_temporary(files::FileOps& ops, const std::filesystem::path& path, ByteView bytes) {
  auto written = [&]() -> Result<void> {
    auto fd = ops.open(path, files::OpenMode::CreateTruncate);
    if (!fd) return fail(fd.error());
    files::FileCloser closer(ops, *fd);
    if (auto done = files::write_all(ops, *fd, bytes); !done) return done;
    if (auto synced = ops.sync(*fd); !synced) return synced;
    return closer.close();
  }();
  if (!written) (void)ops.remove(path);
  return written;
}

Result<void> put_blocking(files::FileOps& ops, const std::filesystem::path& root, const Bytes32& hash, ByteView bytes) {
  if (crypto::sha256(bytes) != hash) return fail(NativeError::ciphertext_hash_mismatch());
  const std::filesystem::path path = blob_file_path(root, hash);
  const std::filesystem::path directory = path.parent_path();
  if (auto made = files::create_directories_durable_blocking(directory, ops); !made) return made;

  // The directory is synced on every success, even when the blob was already there: the
  // writer that renamed it may have died before making the name durable.
  auto existing = holds_blob(ops, path, hash, bytes.size());
  if (existing && *existing) return files::sync_directory(ops, directory);
  if (existing) {
    if (auto removed = ops.remove(path); !removed) return removed;
  }
  // An unreadable or absent file is left to the rename, which replaces or settles it.

  const std::filesystem::path temporary = temporary_blob_path(path, write_counter.fetch_add(1));
  if (auto written = write_temporary(ops, temporary, bytes); !written) return written;
  auto renamed = ops.rename(temporary, path);
  if (renamed) return files::sync_directory(ops, directory);

  // Another writer or a reader may hold the name: settle by what stands there.
  auto standing = ops.status(path);
  if (!standing) return fail(renamed.error());
  (void)ops.remove(temporary);
  auto holds = holds_blob(ops, path, hash, bytes.size());
  if (!holds) return fail(holds.error());
  if (!*holds) return fail(NativeError::ciphertext_hash_mismatch());
  return files::sync_directory(ops, directory);
}

}  // namespace

std::filesystem::path blob_file_path(const std::filesystem::path& root, const Bytes32& hash) {
  const std::string name = encoding::hex_encode(hash);
  return root / name.substr(0, 2) / name;
}

Result<OpenBlobFile> open_blob_file(files::FileOps& ops, const std::filesystem::path& path) {
  auto fd = ops.open(path, files::OpenMode::ReadRegular);
  if (!fd) return fail(NativeError::storage(fd.error().message()));
  auto length = ops.descriptor_size(*fd);
  if (!length) {
    (void)ops.close(*fd);
    return fail(NativeError::storage(length.error().message()));
  }
  return OpenBlobFile{*fd, *length};
}

Result<Bytes> read_blob_file_limited(const std::filesystem::path& root, const Bytes32& hash, std::uint64_t max,
                                     files::FileOps& ops) {
  // A missing blob is reported here too: there is no separate not-found result.
  auto opened = open_blob_file(ops, blob_file_path(root, hash));
  if (!opened) return fail(opened.error());
  const int fd = opened->fd;
  files::FileCloser closer(ops, fd);

  // Sized from the file's length when that is within the limit (a length that changes
  // meanwhile only costs a reallocation); never the limit itself for a small blob.
  Bytes output;
  reserve_blob(output, static_cast<std::size_t>(opened->length <= max
                                                    ? opened->length
                                                    : std::min<std::uint64_t>(max, kLocalReadChunk)));
  AppendingDigest digest(output);
  std::vector<std::uint8_t> chunk(kLocalReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = ops.read(fd, chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // The limit is tested before the bytes are kept, so an oversized file costs at most
    // max + one chunk, whatever it holds.
    const std::uint64_t next =
        *n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + *n;
    if (next > max) return fail(NativeError::storage(std::string(kReadLimitExceeded)));
    digest.append(ByteView(chunk).first(*n));
    total = next;
  }
  if (digest.finish() != hash) return fail(NativeError::ciphertext_hash_mismatch());
  return output;
}

LocalBlobStore::LocalBlobStore(std::filesystem::path root, files::FileOps& ops) : root_(std::move(root)), ops_(ops) {}

async::awaitable<Result<void>> LocalBlobStore::put(Bytes32 hash, ByteView bytes) {
  // The view outlives the awaited step (the caller awaits this call), so it is not copied.
  co_return co_await files::run_blocking_io([&]() { return put_blocking(ops_, root_, hash, bytes); });
}

async::awaitable<Result<Bytes>> LocalBlobStore::get_limited(Bytes32 hash, std::uint64_t max) {
  co_return co_await files::run_blocking_io([&]() { return read_blob_file_limited(root_, hash, max, ops_); });
}

async::awaitable<Result<bool>> LocalBlobStore::contains(Bytes32 hash) {
  co_return co_await files::run_blocking_io([&]() -> Result<bool> {
    auto status = ops_.status(blob_file_path(root_, hash));
    if (status) return true;
    // A file where the subdirectory should be also means the blob is absent.
    if (status.error().is_not_found() || status.error().os_error() == ENOTDIR) return false;
    return fail(status.error());
  });
}

}  // namespace ruded::storage
