/*
 * Wraps a chapter key for one reader with single-shot HPKE and unwraps it again. Both directions
 * bind the same info string and the caller's aad, so an envelope opens only with the aad it was
 * sealed under. Sizes are checked on both sides of the cipher call.
 */
#include "native/content/chapter_key_envelope.hpp"

#include <algorithm>

#include "native/crypto/hpke.hpp"

namespace ruded::content {

static_assert(crypto::kHpkeEncapsulatedKeySize == sizeof(SealedChapterKey::encapsulated_key));
static_assert(kSealedChapterKeyCiphertextSize == kChapterKeySize + crypto::kHpkeTagSize);

Result<SealedChapterKey> seal_chapter_key_envelope(ByteView recipient_public_key,
                                                   std::span<const std::uint8_t, 32> chapter_key, ByteView aad) {
  auto sealed = crypto::hpke_seal(recipient_public_key, as_bytes(kChapterKeyEnvelopeInfo), aad, chapter_key);
  if (!sealed) return fail(sealed.error());
  // The copy below fills a fixed 48-byte array: a longer ciphertext would run past its end, a
  // shorter one would leave zeros in place of tag bytes.
  if (sealed->ciphertext.size() != kSealedChapterKeyCiphertextSize) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  SealedChapterKey result;
  result.encapsulated_key = sealed->encapsulated_key;
  std::copy(sealed->ciphertext.begin(), sealed->ciphertext.end(), result.ciphertext.begin());
  return result;
}

Result<crypto::SecretKey32> open_chapter_key_envelope(const crypto::SecretKey32& recipient_secret_key,
                                                      ByteView encapsulated_key, ByteView ciphertext, ByteView aad) {
  if (ciphertext.size() != kSealedChapterKeyCiphertextSize) return fail(NativeError::cryptographic_operation_failed());
  auto opened =
      crypto::hpke_open(recipient_secret_key, encapsulated_key, as_bytes(kChapterKeyEnvelopeInfo), aad, ciphertext);
  if (!opened) return fail(opened.error());
  // The fixed-extent span below needs exactly 32 bytes; building it over any other size is
  // undefined behaviour.
  if (opened->size() != kChapterKeySize) return fail(NativeError::cryptographic_operation_failed());
  return crypto::SecretKey32(std::span<const std::uint8_t, kChapterKeySize>(opened->data(), kChapterKeySize));
}

}  // namespace ruded::content
