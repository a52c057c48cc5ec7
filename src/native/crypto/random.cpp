/*
 * Fills buffers from getrandom; the fixed-size and hexadecimal forms both draw through
 * random_bytes and pass its error on.
 */
#include "native/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "native/encoding/hex.hpp"

namespace ruded::crypto {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, so each pass requests the rest.
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; ask again.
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

Result<SecureString> random_hex_secret() {
  SecretKey32 raw;
  if (auto ok = random_bytes(raw.span()); !ok) return fail(ok.error());
  // Two digits for each of 32 bytes fill this exactly.
  SecretArray<64> text;
  encoding::hex_encode_into(raw.view(), {reinterpret_cast<char*>(text.data()), text.size()});
  return SecureString(as_text(text.view()));
}

}  // namespace ruded::crypto
