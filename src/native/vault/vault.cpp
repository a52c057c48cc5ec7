/*
 * Encrypts a byte payload under a passphrase into one self-describing buffer and opens such a
 * buffer again. Sealing draws a fresh salt and nonce, derives the key from passphrase and salt,
 * then lays out magic, version, salt, nonce, ciphertext and tag. Opening checks the header, reads
 * salt and nonce back out of it and repeats the derivation. Both directions build their associated
 * data in one function, so a change to it stops existing containers from opening.
 */
#include "native/vault/vault.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "native/crypto/random.hpp"
#include "native/crypto/sodium_init.hpp"
#include "native/vault/detail/vault_cipher.hpp"

namespace ruded::vault {

namespace {

// The offsets come out as 8 for the version, 9 for the salt and 25 for the nonce; the ciphertext
// starts at 49.
constexpr std::size_t kVersionOffset = kVaultMagicBytes;
constexpr std::size_t kSaltOffset = kVersionOffset + 1;
constexpr std::size_t kNonceOffset = kSaltOffset + kVaultSaltBytes;

static_assert(kVaultMagic.size() == kVaultMagicBytes);
// Pins the stored layout: a changed constant that moves a field fails to compile instead of
// producing unreadable containers.
static_assert(kVaultHeaderBytes == 49 && kVaultOverheadBytes == 65);
static_assert(crypto_pwhash_argon2id_SALTBYTES == kVaultSaltBytes);
static_assert(detail::kCipherNonceBytes == kVaultNonceBytes && detail::kCipherTagBytes == kVaultTagBytes);

NativeError invalid_header() { return NativeError::invalid_protocol_object("invalid vault header"); }

}  // namespace

Result<crypto::SecretKey32> derive_vault_key(std::string_view passphrase, VaultSalt salt) {
  if (auto ready = crypto::sodium_ready(); !ready) return fail(ready.error());
  crypto::SecretKey32 key;
  // crypto_pwhash with ARGON2ID13 is Argon2id version 0x13 with one lane; the memory limit is
  // given in bytes (65,536 KiB).
  if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(), kVaultKdfPasses,
                    kVaultKdfMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // libsodium reports failure here mostly when the working memory cannot be allocated.
    return fail(NativeError::cryptographic_operation_failed());
  }
  return key;
}

Result<Bytes> vault_associated_data(std::uint8_t version) {
  Bytes data(kVaultMagic.begin(), kVaultMagic.end());
  if (version == 1) return data;
  if (version == 2) {
    data.push_back(0x02);
    return data;
  }
  return fail(invalid_header());
}

Result<void> check_passphrase(std::string_view passphrase) {
  if (passphrase.size() < kMinVaultPassphraseBytes) {
    return fail_protocol("vault passphrase must be at least 12 bytes");
  }
  return {};
}

Result<VaultSealer> VaultSealer::create(std::string_view passphrase) {
  if (auto ok = check_passphrase(passphrase); !ok) return fail(ok.error());
  VaultSealer sealer;
  if (auto ok = crypto::random_bytes(sealer.salt_); !ok) return fail(ok.error());
  if (auto ok = crypto::random_bytes(sealer.nonce_); !ok) return fail(ok.error());
  // The salt must be filled before this call, since the key depends on it and the header will
  // carry it.
  auto key = derive_vault_key(passphrase, sealer.salt_);
  if (!key) return fail(key.error());
  sealer.key_ = std::move(*key);
  return sealer;
}

// The new sealer inherits the used flag, so a spent one stays spent, and the source is marked used
// because its salt and nonce now live in two objects.
VaultSealer::VaultSealer(VaultSealer&& other) noexcept
    : key_(std::move(other.key_)), salt_(other.salt_), nonce_(other.nonce_), used_(std::exchange(other.used_, true)) {}

VaultSealer& VaultSealer::operator=(VaultSealer&& other) noexcept {
  if (this != &other) {
    key_ = std::move(other.key_);
    salt_ = other.salt_;
    nonce_ = other.nonce_;
    used_ = std::exchange(other.used_, true);
  }
  return *this;
}

Result<Bytes> VaultSealer::seal(ByteView plaintext) && {
  // A second seal under the same salt and nonce would reuse the cipher's nonce.
  if (used_) return fail(NativeError::cryptographic_operation_failed());
  // Set before encryption is tried, so a failed attempt also uses up the nonce.
  used_ = true;
  // Dereferenced below without a check: the written version is 2, which the function accepts.
  const auto ad = vault_associated_data(kVaultVersionWritten);
  Bytes out(kVaultOverheadBytes + plaintext.size());
  std::copy(kVaultMagic.begin(), kVaultMagic.end(), out.begin());
  out[kVersionOffset] = kVaultVersionWritten;
  std::copy(salt_.begin(), salt_.end(), out.begin() + kSaltOffset);
  std::copy(nonce_.begin(), nonce_.end(), out.begin() + kNonceOffset);
  // For 100 plaintext bytes the buffer is 165 long: header 0 to 48, ciphertext 49 to 148, tag 149
  // to 164.
  const std::span<std::uint8_t> body(out.data() + kVaultHeaderBytes, plaintext.size());
  const std::span<std::uint8_t, kVaultTagBytes> tag(out.data() + kVaultHeaderBytes + plaintext.size(),
                                                     kVaultTagBytes);
  const bool sealed = detail::xchacha_seal(key_, nonce_, *ad, plaintext, body, tag);
  key_.wipe_now();
  if (!sealed) return fail(NativeError::cryptographic_operation_failed());
  return out;
}

Result<Bytes> seal_vault_container(ByteView plaintext, std::string_view passphrase) {
  auto sealer = VaultSealer::create(passphrase);
  if (!sealer) return fail(sealer.error());
  return std::move(*sealer).seal(plaintext);
}

bool has_vault_container_header(ByteView container) {
  // The size test comes first because the magic comparison and the version lookup read the first 9
  // bytes.
  return container.size() >= kVaultOverheadBytes &&
         std::equal(kVaultMagic.begin(), kVaultMagic.end(), container.begin()) &&
         (container[kVersionOffset] == 1 || container[kVersionOffset] == 2);
}

Result<crypto::SecureBuffer> open_vault_container(ByteView container, std::string_view passphrase) {
  if (!has_vault_container_header(container)) return fail(invalid_header());
  const auto ad = vault_associated_data(container[kVersionOffset]);
  if (!ad) return fail(ad.error());
  auto key = derive_vault_key(passphrase, container.subspan<kSaltOffset, kVaultSaltBytes>());
  if (!key) return fail(key.error());

  // Cannot wrap below zero, as the header check demands at least 65 bytes; exactly 65 means an
  // empty payload.
  const std::size_t length = container.size() - kVaultOverheadBytes;
  const ByteView body = container.subspan(kVaultHeaderBytes, length);
  const std::span<const std::uint8_t, kVaultTagBytes> tag(container.data() + kVaultHeaderBytes + length,
                                                           kVaultTagBytes);
  crypto::SecureBuffer plaintext(length);
  const bool opened =
      detail::xchacha_open(*key, container.subspan<kNonceOffset, kVaultNonceBytes>(), *ad, body, tag, plaintext.span());
  key->wipe_now();
  if (!opened) return fail(NativeError::cryptographic_operation_failed());
  return plaintext;
}

}  // namespace ruded::vault
