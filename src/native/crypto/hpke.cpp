/*
 * Sealing and opening run the same chain: an X25519 result goes through kem_shared_secret, which
 * binds it to both public keys, then key_schedule turns it and the caller's info into the key and
 * nonce of one ChaCha20-Poly1305 call. The sender starts from an ephemeral secret and the
 * recipient's public key, the recipient from its own secret and the encapsulated key, and both
 * reach the same value. The first step that fails ends the chain and its error is returned.
 * sodium_ready comes before any libsodium call; sealing gets it through hpke_derive_key_pair.
 */
#include "native/crypto/hpke.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "native/crypto/hkdf.hpp"
#include "native/crypto/random.hpp"
#include "native/crypto/sodium_init.hpp"

namespace ruded::crypto {

namespace {

// RFC 9180 4, 5.1, 7.1: the suite identifiers that domain-separate every labelled step.
constexpr std::array<std::uint8_t, 5> kKemSuiteId{'K', 'E', 'M', 0x00, 0x20};
// The KEM, KDF and AEAD ids follow the text as big-endian pairs: 0x0020, 0x0001, 0x0003. They
// enter the derivation of the key and the nonce, so both sides must use the same bytes.
constexpr std::array<std::uint8_t, 10> kHpkeSuiteId{'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;
constexpr std::size_t kNonceSize = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
// libsodium takes these buffers as bare pointers without lengths, so the sizes are pinned at
// compile time.
static_assert(kNonceSize == 12 && crypto_aead_chacha20poly1305_IETF_KEYBYTES == 32);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kHpkeTagSize);
static_assert(crypto_scalarmult_BYTES == kHpkePublicKeySize && crypto_scalarmult_SCALARBYTES == kHpkeSecretKeySize);

using Suite = std::span<const std::uint8_t>;

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id || label || ikm).
// The labelled IKM carries secrets (the DH output), so it is built in a wiping buffer.
Result<SecretKey32> labeled_extract(Suite suite, ByteView salt, std::string_view label, ByteView ikm) {
  SecureBuffer labeled_ikm;
  // The exact total, so the appends never reallocate: for "eae_prk" with a 32-byte DH output it is
  // 7 + 5 + 7 + 32 = 51 bytes.
  labeled_ikm.reserve(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  labeled_ikm.append(as_bytes(kVersionLabel));
  labeled_ikm.append(suite);
  labeled_ikm.append(as_bytes(label));
  labeled_ikm.append(ikm);
  return hkdf_sha256_extract(salt, labeled_ikm.view());
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L).
Result<void> labeled_expand(Suite suite, const SecretKey32& prk, std::string_view label, ByteView info,
                            std::span<std::uint8_t> out) {
  // An ordinary buffer is enough here: callers pass public keys, hashes or nothing as info, and
  // the secret stays in prk.
  Bytes labeled_info;
  labeled_info.reserve(2 + kVersionLabel.size() + suite.size() + label.size() + info.size());
  // The length goes in as two big-endian bytes, 00 20 for a 32-byte key and 00 0c for the 12-byte
  // nonce. A size too large for two bytes would be cut here, but hkdf_sha256_expand refuses
  // anything above 8160.
  labeled_info.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  labeled_info.push_back(static_cast<std::uint8_t>(out.size()));
  labeled_info.insert(labeled_info.end(), kVersionLabel.begin(), kVersionLabel.end());
  labeled_info.insert(labeled_info.end(), suite.begin(), suite.end());
  labeled_info.insert(labeled_info.end(), label.begin(), label.end());
  labeled_info.insert(labeled_info.end(), info.begin(), info.end());
  return hkdf_sha256_expand(prk.view(), labeled_info, out);
}

// X25519; an all-zero result (a low-order peer key) is refused (RFC 9180 7.1.4).
Result<SecretKey32> diffie_hellman(const SecretKey32& secret_key, ByteView public_key) {
  // crypto_scalarmult reads 32 bytes whatever the view holds, so the length is checked first.
  if (public_key.size() != kHpkePublicKeySize) return fail(NativeError::cryptographic_operation_failed());
  SecretKey32 dh;
  // An all-zero output would not depend on the secret key, so anyone could derive the message key
  // from it.
  if (crypto_scalarmult(dh.data(), secret_key.data(), public_key.data()) != 0 ||
      sodium_is_zero(dh.data(), dh.size()) != 0) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  return dh;
}

// ExtractAndExpand(dh, kem_context) of DHKEM (RFC 9180 4.1), kem_context = enc || pkR.
Result<SecretKey32> kem_shared_secret(const SecretKey32& dh, ByteView encapsulated_key, ByteView recipient_public_key) {
  // The copies below do not check lengths: callers must pass two 32-byte keys, or the writes run
  // past the array. The encapsulated key fills bytes 0 to 31, the recipient's key 32 to 63.
  std::array<std::uint8_t, 2 * kHpkePublicKeySize> kem_context{};
  std::copy(encapsulated_key.begin(), encapsulated_key.end(), kem_context.begin());
  std::copy(recipient_public_key.begin(), recipient_public_key.end(), kem_context.begin() + kHpkePublicKeySize);
  auto eae_prk = labeled_extract(kKemSuiteId, {}, "eae_prk", dh.view());
  if (!eae_prk) return fail(eae_prk.error());
  SecretKey32 shared_secret;
  if (auto ok = labeled_expand(kKemSuiteId, *eae_prk, "shared_secret", kem_context, shared_secret.span()); !ok) {
    return fail(ok.error());
  }
  return shared_secret;
}

// Key and nonce for a single message; both members wipe themselves on destruction and when moved
// from.
struct AeadContext {
  SecretKey32 key;
  SecretArray<kNonceSize> base_nonce;
};

// KeySchedule(mode_base, shared_secret, info, psk = "", psk_id = "") (RFC 9180 5.1). Only
// sequence number 0 is ever used, so the nonce is base_nonce itself.
Result<AeadContext> key_schedule(const SecretKey32& shared_secret, ByteView info) {
  // Base mode has no PSK, yet the hash of the empty id still belongs in the context.
  auto psk_id_hash = labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {});
  if (!psk_id_hash) return fail(psk_id_hash.error());
  auto info_hash = labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
  if (!info_hash) return fail(info_hash.error());
  // 65 bytes: the mode at 0, psk_id_hash at 1 to 32, info_hash at 33 to 64.
  std::array<std::uint8_t, 1 + 2 * kHkdfSha256HashSize> context{};
  context[0] = kModeBase;
  std::copy(psk_id_hash->view().begin(), psk_id_hash->view().end(), context.begin() + 1);
  std::copy(info_hash->view().begin(), info_hash->view().end(), context.begin() + 1 + kHkdfSha256HashSize);

  // The shared secret is the salt here and the empty PSK the keying material; swapping them would
  // give other keys than the peer's.
  auto secret = labeled_extract(kHpkeSuiteId, shared_secret.view(), "secret", {});
  if (!secret) return fail(secret.error());
  AeadContext aead;
  // Key and nonce come from the same PRK and context; only the label and the length keep them
  // apart.
  if (auto ok = labeled_expand(kHpkeSuiteId, *secret, "key", context, aead.key.span()); !ok) return fail(ok.error());
  if (auto ok = labeled_expand(kHpkeSuiteId, *secret, "base_nonce", context, aead.base_nonce.span()); !ok) {
    return fail(ok.error());
  }
  return aead;
}

}  // namespace

// Deterministic: the same ikm gives the same pair.
Result<HpkeKeyPair> hpke_derive_key_pair(ByteView ikm) {
  if (auto ready = sodium_ready(); !ready) return fail(ready.error());
  if (ikm.size() < kHpkeSecretKeySize) return fail(NativeError::cryptographic_operation_failed());
  auto dkp_prk = labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm);
  if (!dkp_prk) return fail(dkp_prk.error());
  HpkeKeyPair pair;
  if (auto ok = labeled_expand(kKemSuiteId, *dkp_prk, "sk", {}, pair.secret_key.span()); !ok) return fail(ok.error());
  // libsodium clamps the scalar itself; the stored secret stays the unclamped RFC value.
  if (crypto_scalarmult_base(pair.public_key.data(), pair.secret_key.data()) != 0) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  return pair;
}

Result<HpkeSealed> hpke_seal(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext) {
  // These bytes are keying material, not the scalar itself; hpke_derive_key_pair turns them into
  // the ephemeral secret.
  SecretKey32 seed;
  if (auto ok = random_bytes(seed.span()); !ok) return fail(ok.error());
  return hpke_seal_with_ephemeral_seed(seed.view(), recipient_public_key, info, aad, plaintext);
}

Result<HpkeSealed> hpke_seal_with_ephemeral_seed(std::span<const std::uint8_t, 32> ephemeral_seed,
                                                 ByteView recipient_public_key, ByteView info, ByteView aad,
                                                 ByteView plaintext) {
  // kem_shared_secret relies on this length, and a bad key is refused before any derivation.
  if (recipient_public_key.size() != kHpkePublicKeySize) return fail(NativeError::cryptographic_operation_failed());
  auto ephemeral = hpke_derive_key_pair(ephemeral_seed);
  if (!ephemeral) return fail(ephemeral.error());
  auto dh = diffie_hellman(ephemeral->secret_key, recipient_public_key);
  if (!dh) return fail(dh.error());
  auto shared_secret = kem_shared_secret(*dh, ephemeral->public_key, recipient_public_key);
  if (!shared_secret) return fail(shared_secret.error());
  auto aead = key_schedule(*shared_secret, info);
  if (!aead) return fail(aead.error());

  HpkeSealed sealed;
  sealed.encapsulated_key = ephemeral->public_key;
  // The tag follows the encrypted bytes: 100 bytes of plaintext give 116, an empty plaintext gives
  // 16.
  sealed.ciphertext.resize(plaintext.size() + kHpkeTagSize);
  unsigned long long length = 0;
  // The null argument is libsodium's unused secret nonce. The nonce is fixed for a given key, so a
  // second message under the same seed, recipient and info would repeat both.
  if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.ciphertext.data(), &length, plaintext.data(), plaintext.size(),
                                                aad.data(), aad.size(), nullptr, aead->base_nonce.data(),
                                                aead->key.data()) != 0 ||
      length != sealed.ciphertext.size()) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  return sealed;
}

Result<SecureBuffer> hpke_open(const SecretKey32& recipient_secret_key, ByteView encapsulated_key, ByteView info,
                               ByteView aad, ByteView ciphertext) {
  if (auto ready = sodium_ready(); !ready) return fail(ready.error());
  // Without the lower bound the subtraction that sizes the plaintext would wrap around. Exactly 16
  // bytes is allowed and opens to an empty plaintext.
  if (encapsulated_key.size() != kHpkeEncapsulatedKeySize || ciphertext.size() < kHpkeTagSize) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  // The KEM context needs the recipient's public key, so it is recomputed from the secret rather
  // than asked of the caller.
  Bytes32 recipient_public_key{};
  if (crypto_scalarmult_base(recipient_public_key.data(), recipient_secret_key.data()) != 0) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  auto dh = diffie_hellman(recipient_secret_key, encapsulated_key);
  if (!dh) return fail(dh.error());
  auto shared_secret = kem_shared_secret(*dh, encapsulated_key, recipient_public_key);
  if (!shared_secret) return fail(shared_secret.error());
  auto aead = key_schedule(*shared_secret, info);
  if (!aead) return fail(aead.error());

  SecureBuffer plaintext(ciphertext.size() - kHpkeTagSize);
  unsigned long long length = 0;
  // A wrong key, info or aad and an altered ciphertext all show up here as the same failed tag.
  // The plaintext buffer is then wiped by its destructor and never reaches the caller.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, ciphertext.data(),
                                                ciphertext.size(), aad.data(), aad.size(), aead->base_nonce.data(),
                                                aead->key.data()) != 0 ||
      length != plaintext.size()) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  return plaintext;
}

}  // namespace ruded::crypto
