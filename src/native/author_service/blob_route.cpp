// GET /v1/blob/{hash}: one page blob of the local blob directory, served only after its
// whole content was hashed and found equal to the name (every GET reads the file twice:
// once to verify, once to send). Takes no lock and writes nothing.
//
// Memory: the hash reads 1 MiB at a time into a buffer of the blocking thread's own, so the
// hash buffers are bounded by the blocking pool (one per thread), not by the connections;
// the body goes from the page cache to the socket with sendfile(2) and has no buffer here.
// What a connection holds besides is its socket's send buffer in the kernel.

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "native/author_service/author_router.hpp"
#include "native/author_service/detail/blob_body.hpp"
#include "native/author_service/detail/route_support.hpp"
#include "native/crypto/sha256.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/file_ops.hpp"
#include "native/storage/local_blob_store.hpp"

namespace ruded::author_service {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kBlobContentType = "application/octet-stream";

// What one read of the hash asks for: a 64 MiB blob takes 65 reads rather than 1,025.
constexpr std::size_t kHashReadBytes = 1 << 20;

// The kernel copies file pages into it; on some processors (AMD Zen 3 measured) that copy
// runs four to six times slower when the buffer starts 1 to about 31 bytes past a page
// boundary, as a block malloc takes straight from mmap does (16 bytes past), so the buffer
// starts on one, wherever the allocator would have put it.
constexpr std::align_val_t kHashBufferAlignment{4096};

struct AlignedDelete {
  void operator()(std::uint8_t* bytes) const { ::operator delete[](bytes, kHashBufferAlignment); }
};

// The hash buffer of the calling (blocking-pool) thread, made on its first blob and kept
// while the thread lives: no GET touches fresh memory, and the pool's bound is theirs.
std::span<std::uint8_t> hash_buffer() {
  thread_local const std::unique_ptr<std::uint8_t[], AlignedDelete> buffer(
      static_cast<std::uint8_t*>(::operator new[](kHashReadBytes, kHashBufferAlignment)));
  return {buffer.get(), kHashReadBytes};
}

// Closes the descriptor on every early return.
class FdOwner {
 public:
  explicit FdOwner(int fd) : fd_(fd) {}
  ~FdOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---- the body -------------------------------------------------------------------------------

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A body larger than this, about the default socket buffer (net.core.wmem_default, 208 KiB),
// is sent through a socket buffer of kLargeBodySendBuffer (the kernel doubles what it is asked
// for, within net.core.wmem_max): each wake-up of a connection costs a reactor turn that every
// connection shares with the others, and a larger buffer makes fewer of them (a 1 MiB page
// then goes in one call). A body that fits the default buffer gains nothing from a larger one.
constexpr std::uint64_t kLargeBodyBytes = 256 << 10;
constexpr int kLargeBodySendBuffer = 1 << 20;

// A sendfile(2) call moves what fits in the socket buffer and returns, so one step may ask
// for everything left.
std::size_t step_of(std::uint64_t remaining) {
  constexpr std::uint64_t kMostPerCall = 0x7fff'f000;  // what Linux moves in one call at most
  return static_cast<std::size_t>(std::min(remaining, kMostPerCall));
}

enum class Progress : std::uint8_t { Done, WouldBlock, Failed };

// sendfile(2) cannot be told MSG_NOSIGNAL, and SIGPIPE's default action ends the process: the
// signal that a peer gone away raises is held back on this thread while it sends, and
// dropped before it is let through again. Only a send that failed with EPIPE raised one.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~SigpipeHeld() {
    if (sigismember(&before_, SIGPIPE) == 1) return;  // held by the thread anyway
    if (raised_) {
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t before_{};
  bool raised_ = false;
};

// As much of the head as the socket takes now, written here rather than through Asio, whose
// completion of even a write that is already done is posted, and often runs on the other
// runtime thread: one more hand-over per GET. On a failure `error` holds errno.
Progress write_now(int socket, std::string_view& head, int& error) {
  while (!head.empty()) {
    const ssize_t written = ::send(socket, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) {
      head.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::WouldBlock;
    error = errno;
    return Progress::Failed;
  }
  return Progress::Done;
}

// As much of the rest as the socket takes now; on a failure `error` holds errno, or 0 when
// the file ended before its verified length.
Progress send_now(int socket, int file, off_t& offset, std::uint64_t& remaining, int& error) {
  SigpipeHeld held;
  while (remaining > 0) {
    const ssize_t sent = ::sendfile(socket, file, &offset, step_of(remaining));
    if (sent > 0) {
      remaining -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) {
      error = 0;
      return Progress::Failed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::WouldBlock;
    error = errno;
    if (error == EPIPE) held.raised();
    return Progress::Failed;
  }
  return Progress::Done;
}

std::string connection_error(int error) {
  return "connection error: " + boost::system::error_code(error, boost::system::system_category()).message();
}
std::string connection_error(const boost::system::error_code& error) { return "connection error: " + error.message(); }

}  // namespace

asio::awaitable<std::optional<std::string>> send_blob_response(Socket& socket, std::string_view head,
                                                               const BlobFile& file) {
  if (!socket.native_non_blocking()) {
    boost::system::error_code error;
    socket.native_non_blocking(true, error);
    if (error) co_return connection_error(error);
  }
  if (file.length() > kLargeBodyBytes) {
    // Only a speed-up: the default buffer serves the same bytes.
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &kLargeBodySendBuffer,
                       sizeof kLargeBodySendBuffer);
  }
  off_t offset = 0;
  std::uint64_t remaining = file.length();
  for (;;) {
    int failure = 0;
    Progress progress = write_now(socket.native_handle(), head, failure);
    if (progress == Progress::Done) progress = send_now(socket.native_handle(), file.fd(), offset, remaining, failure);
    if (progress == Progress::Done) co_return std::nullopt;
    if (progress == Progress::Failed) {
      if (failure == 0) co_return "blob file ended before its length";
      co_return connection_error(failure);
    }
    auto [waited] = co_await socket.async_wait(Socket::wait_write, kAsTuple);
    if (waited) co_return connection_error(waited);
  }
}

Result<Bytes32> parse_ciphertext_hash(std::string_view text) {
  if (text.size() % 2 != 0) return fail_protocol("invalid ciphertext hash");
  Bytes decoded;
  decoded.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return fail_protocol("invalid ciphertext hash");
    decoded.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  if (decoded.size() != 32) return fail_protocol("ciphertext hash must be 32 bytes");
  Bytes32 hash{};
  std::ranges::copy(decoded, hash.begin());
  return hash;
}

Result<std::shared_ptr<const BlobFile>> open_verified_blob(const std::filesystem::path& blob_dir, const Bytes32& hash) {
  // Anything but a regular file (a FIFO planted in the directory) counts as absent. The length
  // is what the hash reads, so the file is not measured apart.
  auto opened = files::system_file_ops().open(storage::blob_file_path(blob_dir, hash), files::OpenMode::ReadRegular);
  if (!opened) return fail(NativeError::storage(opened.error().message()));
  const int fd = *opened;
  FdOwner owner(fd);
  crypto::Sha256 digest;
  const std::span<std::uint8_t> buffer = hash_buffer();
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(NativeError::from_errno(errno));
    }
    if (n == 0) break;
    digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  if (digest.finish() != hash) return fail(NativeError::ciphertext_hash_mismatch());
  // pread(2) leaves the descriptor's offset where the open put it, at 0: nothing to rewind.
  return std::make_shared<const BlobFile>(owner.release(), total);
}

async::awaitable<AuthorResponse> serve_blob(const AuthorServiceState& state, std::string_view hash_text) {
  auto hash = parse_ciphertext_hash(hash_text);
  if (!hash) co_return error_response(hash.error());
  const std::shared_ptr<const std::filesystem::path> blob_dir = state.blob_dir;
  const Bytes32 id = *hash;
  // One blocking step: the open, the length, the whole hash.
  auto step = [&blob_dir, &id] { return open_verified_blob(*blob_dir, id); };
  auto file = co_await files::run_blocking_io(std::move(step));
  if (!file) {
    // Whatever kept the file from opening, the blob is not here.
    if (file.error().kind() == NativeError::Kind::Storage) co_return AuthorResponse::status_only(404);
    co_return error_response(file.error());
  }
  if ((*file)->length() > kMaxServedBlobBytes) co_return AuthorResponse::status_only(413);
  AuthorResponse response;
  response.content_type = kBlobContentType;
  response.body = std::move(*file);
  co_return response;
}

}  // namespace ruded::author_service
