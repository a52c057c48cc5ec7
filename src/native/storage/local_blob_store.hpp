// The local blob store: a directory of files named by their hashes. The blob with hash H
// (64 lower-case hex digits) is root/H[0..2]/H, holding exactly its bytes, so the root has
// at most 256 subdirectories. The author service's blob route serves this layout directly
// and pruning walks it.
//
// A write goes to H.tmp-<process id>-<counter> in the same subdirectory (the counter is
// process-wide, starts at 0 and is shared by every local store), is synced and renamed into
// place, and the subdirectory is synced, so a blob a caller was told is written survives a
// power loss; the directories it creates are made durable the same way. No lock is taken:
// every writer of a name writes the same bytes, and a rename that loses a race is settled
// by verifying what won. Reads are bounded by their limit plus one chunk and verified.
#pragma once

#include <cstdint>
#include <filesystem>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"
#include "native/storage/blob_store.hpp"

namespace ruded::storage {

// What one read() of a blob file asks for.
inline constexpr std::size_t kLocalReadChunk = 65'536;

// root / first two hex digits / all 64 hex digits. Cannot fail.
[[nodiscard]] std::filesystem::path blob_file_path(const std::filesystem::path& root, const Bytes32& hash);

// A blob file opened to be hashed or served, and the length it had when it was opened.
struct OpenBlobFile {
  int fd = -1;  // the caller closes it
  std::uint64_t length = 0;
};

// Opens the blob file at `path` to hash or serve it: a regular file only, and without ever
// waiting (a FIFO planted under a blob's name would block a plain open, and with it a thread
// of the blocking pool, for good). Every failure is the storage error carrying the system's
// text; anything but a regular file is refused as EINVAL. Blocking (a file system call).
[[nodiscard]] Result<OpenBlobFile> open_blob_file(files::FileOps& ops, const std::filesystem::path& path);

// The verified bytes of the blob file under root, if there are at most max of them.
// Failures: an open that fails (a missing blob, or anything but a regular file) is the
// storage error carrying the system's text; a failed read the I/O error; more than max bytes the storage error "blob
// exceeds its read limit" (tested before the digest); then the hash mismatch. Blocking.
[[nodiscard]] Result<Bytes> read_blob_file_limited(const std::filesystem::path& root, const Bytes32& hash,
                                                   std::uint64_t max, files::FileOps& ops = files::system_file_ops());

class LocalBlobStore final : public BlobStore {
 public:
  // `ops` must outlive the store; tests script faults through it.
  explicit LocalBlobStore(std::filesystem::path root, files::FileOps& ops = files::system_file_ops());

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // Settles in one blocking step: the digest, the directories, an existing file (looked at
  // before it is opened: another length counts as wrong unread, something other than a
  // regular file as unreadable, else at most length + 1 bytes are read), the temporary
  // file and the rename. A wrong existing file is removed first.
  [[nodiscard]] async::awaitable<Result<void>> put(Bytes32 hash, ByteView bytes) override;
  [[nodiscard]] async::awaitable<Result<Bytes>> get_limited(Bytes32 hash, std::uint64_t max) override;
  // True for anything standing under the blob's name, even a directory.
  [[nodiscard]] async::awaitable<Result<bool>> contains(Bytes32 hash) override;

 private:
  std::filesystem::path root_;
  files::FileOps& ops_;
};

}  // namespace ruded::storage
