/*
 * Implements FileOps with POSIX calls and builds the small helpers on top of that interface.
 * Failures come back as errno values, captured before another call can overwrite them. The helpers
 * turn partial reads and writes into whole ones and take the FileOps to use as a parameter, so a
 * substitute sees their calls too.
 */
#include "native/files/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ruded::files {

namespace {

// Repeats a system call interrupted by a signal; a negative result is the errno failure.
template <class Call>
auto retrying(Call call) -> Result<decltype(call())> {
  // Call must return a signed value, negative on failure: int for open, ssize_t for read and
  // write. Zero counts as success, which lets end of file through.
  for (;;) {
    const auto result = call();
    if (result >= 0) return result;
    if (errno != EINTR) return fail(NativeError::from_errno(errno));
  }
}

class SystemFileOps final : public FileOps {
 public:
  Result<int> open(const std::filesystem::path& path, OpenMode mode) override {
    // Close-on-exec is set in the open itself, so a program started by another thread cannot
    // inherit the descriptor in between.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::CreateTruncate:
        // O_NOFOLLOW refuses a link only as the last component of the path; links among its parent
        // directories are still followed.
        flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
      case OpenMode::CreateNew:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
      case OpenMode::WriteExisting:
        flags |= O_WRONLY;
        break;
      case OpenMode::AppendExisting:
        flags |= O_WRONLY | O_APPEND;
        break;
      case OpenMode::Read:
        flags |= O_RDONLY;
        break;
      case OpenMode::Directory:
        flags |= O_RDONLY | O_DIRECTORY;
        break;
      case OpenMode::ReadRegular:
        // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before the type
        // check below could reject it.
        flags |= O_RDONLY | O_NONBLOCK;
        break;
    }
    auto fd = retrying([&] { return ::open(path.c_str(), flags, 0600); });
    if (fd && mode == OpenMode::ReadRegular) {
      struct stat info {};
      // Checks the opened descriptor rather than the path, so the object tested is the one later
      // read, even if the path is replaced meanwhile. The error is saved because close may change
      // errno.
      const int error = ::fstat(*fd, &info) != 0 ? errno : (S_ISREG(info.st_mode) ? 0 : EINVAL);
      if (error != 0) {
        ::close(*fd);
        return fail(NativeError::from_errno(error));
      }
    }
    if (!fd || mode != OpenMode::CreateTruncate) return fd;
    // The creation mode applies only to a new file: one left behind by an earlier process
    // keeps whatever mode it had, and a renamed temporary file passes it on to the target.
    if (::fchmod(*fd, 0600) != 0) {
      const int error = errno;
      ::close(*fd);
      return fail(NativeError::from_errno(error));
    }
    return fd;
  }

  Result<std::size_t> write(int fd, ByteView bytes) override {
    // May report fewer bytes than given; write_all loops over the rest.
    auto n = retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (!n) return fail(n.error());
    return static_cast<std::size_t>(*n);
  }

  Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    auto n = retrying([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (!n) return fail(n.error());
    return static_cast<std::size_t>(*n);
  }

  Result<void> sync(int fd) override {
    if (::fsync(fd) != 0) return fail(NativeError::from_errno(errno));
    return {};
  }

  Result<void> close(int fd) override {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR) return fail(NativeError::from_errno(errno));
    return {};
  }

  Result<std::uint64_t> size(const std::filesystem::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(NativeError::from_errno(errno));
    return static_cast<std::uint64_t>(info.st_size);
  }

  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // POSIX rename swaps the name in one step, so a reader opening the target finds the old file
    // or the new one. It fails with EXDEV across file systems, hence temporary files belong beside
    // their target.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(NativeError::from_errno(errno));
    return {};
  }

  Result<void> remove(const std::filesystem::path& path) override {
    // unlink removes a symbolic link itself, not what it points to.
    if (::unlink(path.c_str()) != 0) return fail(NativeError::from_errno(errno));
    return {};
  }
};

}  // namespace

Result<FileStatus> FileOps::status(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(NativeError::from_errno(errno));
  FileStatus status;
  // stat has followed links by now, so a link to a regular file is Regular, and a FIFO, socket or
  // device is Other.
  status.type = S_ISREG(info.st_mode)   ? FileStatus::Type::Regular
                : S_ISDIR(info.st_mode) ? FileStatus::Type::Directory
                                        : FileStatus::Type::Other;
  status.size = static_cast<std::uint64_t>(info.st_size);
  return status;
}

// Asks about the open file itself, so the answer holds for that file even after its path is
// renamed or removed.
Result<std::uint64_t> FileOps::descriptor_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(NativeError::from_errno(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

FileOps& system_file_ops() {
  // Built on the first call; C++ makes that initialization thread-safe.
  static SystemFileOps ops;
  return ops;
}

Result<void> write_all(FileOps& ops, int fd, ByteView bytes) {
  while (!bytes.empty()) {
    auto written = ops.write(fd, bytes);
    if (!written) return fail(written.error());
    // Zero progress would repeat this loop forever, so it is an error. A partial write goes on: 10
    // bytes with 4 accepted leaves 6 for the next round. Empty input makes no call at all.
    if (*written == 0) return fail(NativeError::io("failed to write whole buffer"));
    bytes = bytes.subspan(*written);
  }
  return {};
}

Result<void> sync_directory(FileOps& ops, const std::filesystem::path& directory) {
  // The parent_path() of a bare file name is empty, which open would reject, so it becomes ".".
  auto fd = ops.open(directory.empty() ? std::filesystem::path(".") : directory, OpenMode::Directory);
  if (!fd) return fail(fd.error());
  FileCloser closer(ops, *fd);
  return ops.sync(*fd);
}

// A count below the buffer's size means the file ended, since short reads are repeated. On an
// error the count is lost, though bytes already read remain in the buffer.
Result<std::size_t> read_up_to(FileOps& ops, int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = ops.read(fd, buffer.subspan(filled));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace ruded::files
