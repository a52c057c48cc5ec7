// HKDF with SHA-256 (RFC 5869) on OpenSSL 3: the one-shot form and Expand through EVP_KDF
// "HKDF", Extract through EVP_MAC "HMAC" (see hkdf.cpp for why). Stateless and thread-safe;
// each call builds and frees its own context, which OpenSSL wipes when it is freed (input
// key, PRK, HMAC states), so secret inputs leave no copy behind. Secret outputs are
// SecretKey32 or the caller's own buffer.
//
// Limits: the output is at most 255 × 32 bytes (RFC 5869) and the info at most 32 KiB (the
// largest OpenSSL 3.0's provider takes); beyond them a call fails. Every failure is
// CryptographicOperationFailed, and `out` is then wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::crypto {

inline constexpr std::size_t kHkdfSha256HashSize = 32;
inline constexpr std::size_t kHkdfSha256MaxOutputSize = 255 * kHkdfSha256HashSize;
inline constexpr std::size_t kHkdfSha256MaxInfoSize = 32 * 1024;

// Extract then expand: fills `out` with OKM. An empty salt is HashLen zero bytes (RFC 5869, 2.2).
// The salt must be public here: the HKDF provider frees its copy of the salt unwiped.
[[nodiscard]] Result<void> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

// HKDF-Extract: the 32-byte pseudorandom key. Salt and IKM may both be secret.
[[nodiscard]] Result<SecretKey32> hkdf_sha256_extract(ByteView salt, ByteView ikm);

// HKDF-Expand of a pseudorandom key (at least 32 bytes) into `out`.
[[nodiscard]] Result<void> hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);

}  // namespace ruded::crypto
