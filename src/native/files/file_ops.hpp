// The file-system calls of the state-file writer, the file helpers and staged transfers,
// behind one small interface so tests can make any single call fail (FailingFileOps in the
// tests). system_file_ops() is the real, POSIX implementation; it is stateless and may be
// used from any thread. Every call is blocking: use it only inside run_blocking().
//
// Errors are NativeError::from_errno() values (Io variant, the system's own text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::files {

enum class OpenMode : std::uint8_t {
  CreateTruncate,  // write only; created or emptied, 0600 either way (even when it existed); a symbolic link is refused
  CreateNew,       // write only; created 0600; fails (EEXIST) when anything exists at the path
  WriteExisting,   // write only; must exist; nothing created or truncated
  AppendExisting,  // append only; must exist; nothing created or truncated
  Read,            // read only
  Directory,       // read only, must be a directory (to sync a rename into it)
  ReadRegular,     // read only; opening never blocks (a FIFO), and anything but a regular file fails (EINVAL)
};

// What a metadata query reports of the object at a path (symbolic links followed).
struct FileStatus {
  enum class Type : std::uint8_t { Regular, Directory, Other };
  Type type = Type::Other;
  std::uint64_t size = 0;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  [[nodiscard]] virtual Result<int> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // One write; may accept fewer bytes than given.
  [[nodiscard]] virtual Result<std::size_t> write(int fd, ByteView bytes) = 0;
  // One read; 0 at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) = 0;
  // Data and metadata to the storage device.
  [[nodiscard]] virtual Result<void> sync(int fd) = 0;
  [[nodiscard]] virtual Result<void> close(int fd) = 0;
  // The length that the file's metadata reports, looked up by path.
  [[nodiscard]] virtual Result<std::uint64_t> size(const std::filesystem::path& path) = 0;
  // Replaces `to` if it exists.
  [[nodiscard]] virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file (not a directory).
  [[nodiscard]] virtual Result<void> remove(const std::filesystem::path& path) = 0;
  // The type and length of what stands at the path, so a caller can refuse a directory or a
  // FIFO before opening it (an open of a FIFO blocks). The default asks the system.
  [[nodiscard]] virtual Result<FileStatus> status(const std::filesystem::path& path);
  // The length of the open file, from its descriptor. The default asks the system.
  [[nodiscard]] virtual Result<std::uint64_t> descriptor_size(int fd);
};

[[nodiscard]] FileOps& system_file_ops();

// Writes all of `bytes`; a write that accepts nothing fails with "failed to write whole buffer".
[[nodiscard]] Result<void> write_all(FileOps& ops, int fd, ByteView bytes);

// Syncs a directory (an empty path: the current one), so the renames and removals in it
// survive a power loss. Closing it afterwards cannot lose anything; that result is ignored.
[[nodiscard]] Result<void> sync_directory(FileOps& ops, const std::filesystem::path& directory);

// Reads until `buffer` is full or the file ends; returns the count read.
[[nodiscard]] Result<std::size_t> read_up_to(FileOps& ops, int fd, std::span<std::uint8_t> buffer);

// Closes a descriptor on every path out of a scope, ignoring the result; close() reports it.
class FileCloser {
 public:
  FileCloser(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() {
    if (fd_ >= 0) (void)ops_.close(fd_);
  }
  [[nodiscard]] Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    return ops_.close(fd);
  }

 private:
  FileOps& ops_;
  int fd_;
};

}  // namespace ruded::files
