// Ed25519 (RFC 8032, pure: no prehash, no context) on OpenSSL 3's EVP interface.
//
// Signing is deterministic. Verification follows the cofactorless rules every signed
// object relies on: S must be below the group order L; the public key is decoded
// leniently (y taken from the low 255 bits and used even when it is p or more, a set sign
// bit accepted for x = 0); k = SHA-512(R || A || M) uses R and A exactly as given; the
// encoding of [S]B - [k]A must equal R byte for byte; keys and R of small order are not
// refused. OpenSSL's verifier implements exactly these rules (libsodium's refuses
// small-order keys and so does not fit); the tests pin them with crafted vectors.
//
// Secrets: the 32-byte secret is copied only into OpenSSL's key object, which keeps it in
// its secure heap and clears it when freed; OpenSSL also clears the expanded secret
// (scalar and nonce prefix) after deriving the public key and after each signature.
//
// Pure functions and an immutable key object; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "native/encoding/bytes.hpp"

namespace ruded::crypto {

inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using Ed25519Secret = std::span<const std::uint8_t, 32>;

// A signing key made once from a 32-byte secret, for a public key and one or more
// signatures. Move-only; the secret is cleared when the key is destroyed.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(Ed25519Secret secret);
  ~Ed25519SigningKey();
  Ed25519SigningKey(Ed25519SigningKey&&) noexcept;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept;
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;

  // The compressed public key A = [a]B (RFC 8032 section 5.1.5).
  [[nodiscard]] const Bytes32& public_key() const { return public_key_; }
  // R || S over `message` (RFC 8032 section 5.1.6).
  [[nodiscard]] Ed25519Signature sign(ByteView message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  Bytes32 public_key_{};
};

[[nodiscard]] Bytes32 ed25519_public_key(Ed25519Secret secret);
[[nodiscard]] Ed25519Signature ed25519_sign(Ed25519Secret secret, ByteView message);

// True when the key decodes (by the lenient rules above) to one of the eight points of small
// order. Under these rules anyone can make signatures that such a key accepts (the identity
// key accepts R = identity, S = 0 for every message), so no one may be made to trust one.
[[nodiscard]] bool ed25519_has_small_order(const Bytes32& public_key);

// True when the key decodes by the lenient rules above to a point of the curve: the x²
// that the curve equation gives for its y is a square modulo p. About half of all 32-byte
// values are not points; no signature verifies under them.
[[nodiscard]] bool ed25519_is_curve_point(const Bytes32& public_key);

// True when `signature` (which must be 64 bytes) is valid for `message` under `public_key`
// by the rules above. Never fails otherwise: an undecodable key is simply not valid.
[[nodiscard]] bool ed25519_verify(const Bytes32& public_key, ByteView message, ByteView signature);

}  // namespace ruded::crypto
