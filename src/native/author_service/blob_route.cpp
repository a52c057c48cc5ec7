// GET /v1/blob/{hash}: one page blob of the local blob directory, served only after its
// whole content was hashed and found equal to the name (every GET reads the file twice:
// once to verify, once to send). Takes no lock and writes nothing.
// GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
// delete, and then reports the pair as mismatched: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "native/author_service/author_router.hpp"
#include "native/author_service/detail/route_support.hpp"
#include "native/crypto/sha256.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/file_ops.hpp"
#include "native/storage/local_blob_store.hpp"

namespace ruded::author_service {

namespace {

constexpr std::size_t kBlobBufferBytes = 65'536;
constexpr std::string_view kBlobContentType = "application/octet-stream";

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

}  // namespace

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
  // Anything but a regular file (a FIFO planted in the directory) counts as absent.
  auto opened = storage::open_blob_file(files::system_file_ops(), storage::blob_file_path(blob_dir, hash));
  if (!opened) return fail(opened.error());
  const int fd = opened->fd;
  FdOwner owner(fd);
  crypto::Sha256 digest;
  std::uint64_t total = 0;
  std::array<std::uint8_t, kBlobBufferBytes> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(NativeError::from_errno(errno));
    }
    if (n == 0) break;
    digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  if (digest.finish() != hash) return fail(NativeError::ciphertext_hash_mismatch());
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(NativeError::from_errno(errno));
  return std::make_shared<const BlobFile>(owner.release(), total);
}

async::awaitable<AuthorResponse> serve_blob(const AuthorServiceState& state, std::string_view hash_text) {
  auto hash = parse_ciphertext_hash(hash_text);
  if (!hash) co_return error_response(hash.error());
  const std::shared_ptr<const std::filesystem::path> blob_dir = state.blob_dir;
  const Bytes32 id = *hash;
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
