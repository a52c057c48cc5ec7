// XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha-03, section 2: HChaCha20 subkey from the
// first 16 nonce bytes, then the RFC 8439 AEAD with a nonce of four zero bytes and the last
// 8 nonce bytes) as the vault container and the streaming vault use it. Private to vault/.
//
// The ciphertext is exactly as long as the plaintext; the 16-byte tag is kept apart so
// that callers can place it where their format wants it. In-place use (ciphertext and
// plaintext the same memory) is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::vault::detail {

inline constexpr std::size_t kCipherKeyBytes = 32;
inline constexpr std::size_t kCipherNonceBytes = 24;
inline constexpr std::size_t kCipherTagBytes = 16;

using CipherNonce = std::span<const std::uint8_t, kCipherNonceBytes>;
using CipherTag = std::span<std::uint8_t, kCipherTagBytes>;
using ConstCipherTag = std::span<const std::uint8_t, kCipherTagBytes>;

// Encrypts plaintext into ciphertext (same length, may be the same memory) and writes the tag.
// False only if libsodium refuses (it has no failure for these sizes).
[[nodiscard]] bool xchacha_seal(const crypto::SecretKey32& key, CipherNonce nonce, ByteView associated_data,
                                ByteView plaintext, std::span<std::uint8_t> ciphertext, CipherTag tag);

// Verifies the tag over associated data and ciphertext, then decrypts into plaintext (same
// length, may be the same memory). False when the tag does not verify; nothing is decrypted then (libsodium zeroes plaintext).
[[nodiscard]] bool xchacha_open(const crypto::SecretKey32& key, CipherNonce nonce, ByteView associated_data,
                                ByteView ciphertext, ConstCipherTag tag, std::span<std::uint8_t> plaintext);

}  // namespace ruded::vault::detail
