#include "native/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace ruded::crypto {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(NativeError::cryptographic_operation_failed());
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes32> random_bytes32() {
  Bytes32 out{};
  if (auto ok = random_bytes(out); !ok) return fail(ok.error());
  return out;
}

}  // namespace ruded::crypto
