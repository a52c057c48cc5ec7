// XChaCha20-Poly1305 taken apart into its steps, so that a long message is sealed or opened in
// pieces while each piece is still in cache, and an opened message can be decrypted in slices.
// The result is libsodium's crypto_aead_xchacha20poly1305_ietf to the byte
// (draft-irtf-cfrg-xchacha-03, section 2, over RFC 8439, section 2.8): the ChaCha20 key is
// HChaCha20 of the key and nonce bytes 0..15, the ChaCha20 nonce four zero bytes and nonce bytes
// 16..23; block 0 of the key stream is the one-time Poly1305 key, the message is encrypted from
// block 1; the tag covers the associated data padded to 16 bytes, the ciphertext padded to 16
// bytes, and both lengths as 64-bit little-endian numbers.
//
// Pieces may have any length and follow one another in message order. One object serves one
// message (under 256 GiB: the block counter is 32 bits) and one thread. The subkey and the
// Poly1305 state live in wiping memory and are wiped when the object is destroyed; the caller's
// key is only read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "native/encoding/bytes.hpp"

namespace ruded::crypto {

inline constexpr std::size_t kXChaChaKeyBytes = 32;
inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kXChaChaTagBytes = 16;

using XChaChaTag = std::array<std::uint8_t, kXChaChaTagBytes>;

class PiecewiseXChaCha20Poly1305 {
 public:
  // Derives the subkey and the one-time key and authenticates the associated data. Requires
  // sodium_ready() to have succeeded.
  PiecewiseXChaCha20Poly1305(std::span<const std::uint8_t, kXChaChaKeyBytes> key,
                             std::span<const std::uint8_t, kXChaChaNonceBytes> nonce, ByteView associated_data);
  ~PiecewiseXChaCha20Poly1305();
  PiecewiseXChaCha20Poly1305(PiecewiseXChaCha20Poly1305&&) noexcept;
  PiecewiseXChaCha20Poly1305& operator=(PiecewiseXChaCha20Poly1305&&) noexcept;
  PiecewiseXChaCha20Poly1305(const PiecewiseXChaCha20Poly1305&) = delete;
  PiecewiseXChaCha20Poly1305& operator=(const PiecewiseXChaCha20Poly1305&) = delete;

  // The next piece of the message: encrypted into ciphertext (as long as plaintext; may be the
  // same memory), then authenticated.
  void seal(ByteView plaintext, std::span<std::uint8_t> ciphertext);
  // The next piece of ciphertext: authenticated, then decrypted into plaintext (may be the same
  // memory). The plaintext is not authentic until verify() has said so.
  void open(ByteView ciphertext, std::span<std::uint8_t> plaintext);
  // The next piece of ciphertext, authenticated only (decrypt it later with decrypt_at).
  void authenticate(ByteView ciphertext);

  // The tag over the associated data and every piece so far. Call once, after the last piece.
  [[nodiscard]] XChaChaTag finish();
  // finish() compared in constant time with `tag`.
  [[nodiscard]] bool verify(std::span<const std::uint8_t, kXChaChaTagBytes> tag);

  // Decrypts ciphertext that starts `offset` bytes into the message, into plaintext (as long;
  // may be the same memory), without authenticating anything: any offset, any length.
  void decrypt_at(std::uint64_t offset, ByteView ciphertext, std::span<std::uint8_t> plaintext) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ruded::crypto
