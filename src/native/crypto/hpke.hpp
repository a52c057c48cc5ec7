// HPKE (RFC 9180), base mode, single shot, for the one suite this system uses:
// KEM 0x0020 DHKEM(X25519, HKDF-SHA256), KDF 0x0001 HKDF-SHA256, AEAD 0x0003 ChaCha20-Poly1305.
// X25519 and the AEAD are libsodium's, the labelled HKDF steps OpenSSL's (hkdf.hpp).
//
// Stateless and thread-safe. Every intermediate secret (ephemeral key and its seed, the DH
// output, the shared secret, the key-schedule secret, key and base nonce) lives in wiping
// types and is wiped before the call returns, on failure paths too.
//
// Every failure is CryptographicOperationFailed: a key of the wrong length, a recipient key
// whose X25519 result is all zero (a low-order point, RFC 9180 7.1.4), a random-generator
// failure, a ciphertext that does not authenticate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::crypto {

inline constexpr std::size_t kHpkePublicKeySize = 32;
inline constexpr std::size_t kHpkeSecretKeySize = 32;
inline constexpr std::size_t kHpkeEncapsulatedKeySize = 32;
inline constexpr std::size_t kHpkeTagSize = 16;

struct HpkeKeyPair {
  SecretKey32 secret_key;
  Bytes32 public_key{};
};

struct HpkeSealed {
  Bytes32 encapsulated_key{};  // the sender's ephemeral X25519 public key
  Bytes ciphertext;            // plaintext size + kHpkeTagSize bytes
};

// DeriveKeyPair of the KEM (RFC 9180 7.1.3) from input keying material of at least 32 bytes.
[[nodiscard]] Result<HpkeKeyPair> hpke_derive_key_pair(ByteView ikm);

// Seal(pkR, info, aad, pt) at sequence number 0, with a fresh ephemeral key drawn from the
// operating system's generator.
[[nodiscard]] Result<HpkeSealed> hpke_seal(ByteView recipient_public_key, ByteView info, ByteView aad,
                                           ByteView plaintext);

// The same with the ephemeral key derived from the given 32 bytes (ikmE) instead of fresh
// random ones. For known-answer tests only: reusing a seed reuses the ephemeral key.
[[nodiscard]] Result<HpkeSealed> hpke_seal_with_ephemeral_seed(std::span<const std::uint8_t, 32> ephemeral_seed,
                                                               ByteView recipient_public_key, ByteView info,
                                                               ByteView aad, ByteView plaintext);

// Open(enc, skR, info, aad, ct) at sequence number 0; the plaintext in a wiping buffer.
[[nodiscard]] Result<SecureBuffer> hpke_open(const SecretKey32& recipient_secret_key, ByteView encapsulated_key,
                                             ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace ruded::crypto
