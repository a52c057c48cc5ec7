/*
 * Wraps libsodium's detached XChaCha20-Poly1305 calls behind fixed-size spans, so key, nonce and
 * tag lengths are settled at compile time. Sealing writes the ciphertext and a separate tag;
 * opening needs the same key, nonce and associated data. No state is kept, so a fresh nonce for
 * each message under a key is the caller's duty.
 */
#include "native/vault/detail/vault_cipher.hpp"

#include <sodium.h>

#include <cassert>

namespace ruded::vault::detail {

// A size that differs from the library's stops the build instead of letting it run past a span.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kCipherKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kCipherNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kCipherTagBytes);

namespace {
// libsodium declares the ciphertext pointers non-null even for empty messages (the terminator
// of a stream, an empty container); an empty span may carry a null pointer.
std::uint8_t empty_message_byte = 0;
template <class Byte>
Byte* non_null(Byte* data) {
  // The shared byte goes only with length zero, so it is neither read nor written.
  return data != nullptr ? data : &empty_message_byte;
}
}  // namespace

bool xchacha_seal(const crypto::SecretKey32& key, CipherNonce nonce, ByteView associated_data, ByteView plaintext,
                  std::span<std::uint8_t> ciphertext, CipherTag tag) {
  // The library is told only the plaintext's length, so a shorter ciphertext span would be
  // overrun.
  assert(ciphertext.size() == plaintext.size());
  unsigned long long tag_length = 0;
  const int result = crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      non_null(ciphertext.data()), tag.data(), &tag_length, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), key.data());
  return result == 0 && tag_length == kCipherTagBytes;
}

bool xchacha_open(const crypto::SecretKey32& key, CipherNonce nonce, ByteView associated_data, ByteView ciphertext,
                  ConstCipherTag tag, std::span<std::uint8_t> plaintext) {
  assert(ciphertext.size() == plaintext.size());
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plaintext.data(), nullptr, non_null(ciphertext.data()),
                                                             ciphertext.size(), tag.data(), associated_data.data(),
                                                             associated_data.size(), nonce.data(), key.data()) == 0;
}

}  // namespace ruded::vault::detail
