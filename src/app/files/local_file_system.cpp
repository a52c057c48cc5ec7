/*
 * Opens the local file that a picked address names and reads it through a POSIX descriptor.
 * Opening first resolves the address with local_path, then hands the descriptor to a LocalFile,
 * which owns it and closes it when destroyed. A failed system call comes back as the display text
 * of its errno value.
 */
#include "app/files/local_file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/files/picked_address.hpp"
#include "native/error/native_error.hpp"

namespace ruded::app {

namespace {

std::string errno_text(int error_number) { return NativeError::from_errno(error_number).display(); }

class LocalFile final : public PickedFile {
 public:
  explicit LocalFile(int fd) : fd_(fd) {}
  ~LocalFile() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  std::expected<std::uint64_t, std::string> metadata_length() override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(errno_text(errno));
    return static_cast<std::uint64_t>(info.st_size);
  }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    // A signal can interrupt the call before a byte arrives, so EINTR tries again. A count shorter
    // than the buffer is passed on as it is.
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> LocalFileSystem::local_path(std::string_view text) {
  const PickedAddress address = parse_picked_address(text);
  if (address.kind == PickedAddress::Kind::Path) return std::filesystem::path(address.text);
  if (address.scheme != "file") return std::unexpected(std::string(kUrlRefusedOnDesktop));
  return file_url_to_path(address.text);
}

std::expected<std::unique_ptr<PickedFile>, std::string> LocalFileSystem::open_for_reading(std::string_view text) {
  auto path = local_path(text);
  if (!path) return std::unexpected(path.error());
  for (;;) {
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return std::make_unique<LocalFile>(fd);
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

}  // namespace ruded::app
