// Chapter key envelopes: a chapter's 32-byte key sealed to one reader's X25519 public key
// with HPKE base mode (RFC 9180; suite DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305; info "ruded-chapter-key-envelope-v1"), single shot at sequence 0.
//
// The publisher seals when it issues a key envelope or an access grant; the caller passes
// the key-envelope associated data (encode_key_envelope_aad, with the label
// "ruded-key-envelope-aad-v1") and stores the two fields of SealedChapterKey in the grant
// under the same names. The reader opens with its X25519 secret key and the same bytes.
//
// Stateless and thread-safe. The ephemeral key, its 32 random bytes and every key-schedule
// secret are wiped before a call returns. Every failure is CryptographicOperationFailed:
// a recipient key that is not 32 bytes or gives an all-zero X25519 result, a failure of the
// operating system's random generator, sizes other than 32 and 48, or an envelope that does
// not authenticate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::content {

inline constexpr std::string_view kChapterKeyEnvelopeInfo = "ruded-chapter-key-envelope-v1";
inline constexpr std::size_t kChapterKeySize = 32;
inline constexpr std::size_t kSealedChapterKeyCiphertextSize = kChapterKeySize + 16;

struct SealedChapterKey {
  Bytes32 encapsulated_key{};                                              // the sender's ephemeral X25519 public key
  std::array<std::uint8_t, kSealedChapterKeyCiphertextSize> ciphertext{};  // sealed key, then its tag
};

[[nodiscard]] Result<SealedChapterKey> seal_chapter_key_envelope(ByteView recipient_public_key,
                                                                 std::span<const std::uint8_t, 32> chapter_key,
                                                                 ByteView aad);

// The reader's side: the chapter key, given the grant's two fields and the same aad.
[[nodiscard]] Result<crypto::SecretKey32> open_chapter_key_envelope(const crypto::SecretKey32& recipient_secret_key,
                                                                    ByteView encapsulated_key, ByteView ciphertext,
                                                                    ByteView aad);

}  // namespace ruded::content
