// The one source of randomness: the kernel's generator through getrandom(2).
// A failure is reported, never papered over; callers surface it as
// "cryptographic operation failed".
#pragma once

#include <cstdint>
#include <span>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::crypto {

[[nodiscard]] Result<void> random_bytes(std::span<std::uint8_t> out);
[[nodiscard]] Result<Bytes32> random_bytes32();
// 32 random bytes written as 64 lower-case hexadecimal digits, in a wiping string: the form
// of device secrets and backup recovery keys. The raw bytes are wiped once written.
[[nodiscard]] Result<SecureString> random_hex_secret();

}  // namespace ruded::crypto
