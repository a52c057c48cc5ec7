// The vault container "ZARVAULT": a passphrase-encrypted byte payload in one buffer, the
// file format of author.vault, reader.vault and the older single-blob backups. The
// payload is opaque here; the record codecs above encode and decode it. Byte layout,
// key derivation and associated data: format.md beside this file.
//
// Pure and synchronous apart from the system random generator; safe to call from any
// thread at once, but every call runs one Argon2id derivation with 64 MiB of working
// memory (roughly a tenth of a second of CPU), so keep it off the main thread and off
// the async runtime's threads. Nothing here touches a file.
//
// Secrets: derived keys live in SecretKey32, opened payloads in SecureBuffer; both wipe
// themselves. A plaintext handed to the sealer stays the caller's to wipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::vault {

inline constexpr std::string_view kVaultMagic = "ZARVAULT";
inline constexpr std::size_t kVaultMagicBytes = 8;
inline constexpr std::size_t kVaultSaltBytes = 16;
inline constexpr std::size_t kVaultNonceBytes = 24;
inline constexpr std::size_t kVaultTagBytes = 16;
inline constexpr std::size_t kVaultKeyBytes = 32;
// magic, version, salt, nonce
inline constexpr std::size_t kVaultHeaderBytes = kVaultMagicBytes + 1 + kVaultSaltBytes + kVaultNonceBytes;
inline constexpr std::size_t kVaultOverheadBytes = kVaultHeaderBytes + kVaultTagBytes;  // 65
inline constexpr std::uint8_t kVaultVersionWritten = 2;
// Passphrases are counted in bytes of UTF-8, not in characters.
inline constexpr std::size_t kMinVaultPassphraseBytes = 12;

// Argon2id (RFC 9106, version 0x13) with 64 MiB, 3 passes, 1 lane: the one key derivation
// of every passphrase-protected file. The passphrase bytes are used unchanged (no
// normalisation, no trimming) and their length is not checked here.
inline constexpr std::uint64_t kVaultKdfMemoryBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kVaultKdfPasses = 3;
using VaultSalt = std::span<const std::uint8_t, kVaultSaltBytes>;
[[nodiscard]] Result<crypto::SecretKey32> derive_vault_key(std::string_view passphrase, VaultSalt salt);

// The associated data of a container version: the magic alone for version 1, the magic
// and the byte 0x02 for version 2. Any other version: "invalid vault header".
[[nodiscard]] Result<Bytes> vault_associated_data(std::uint8_t version);

// The passphrase rule of every vault writer, the streaming vault's too: "vault passphrase must
// be at least 12 bytes" below kMinVaultPassphraseBytes. The commands check it before any other
// work and answer with their own sentence.
[[nodiscard]] Result<void> check_passphrase(std::string_view passphrase);

// Sealing in two steps, so a caller can encode its payload after the passphrase check
// and the key derivation, as the container's sealing order requires:
//   auto sealer = VaultSealer::create(passphrase);   // check, salt + nonce, derive
//   ... encode the payload into a SecureBuffer ...
//   auto bytes = std::move(*sealer).seal(plaintext);  // encrypt, assemble version 2
// A sealer seals once: its salt and nonce are never reused.
class VaultSealer {
 public:
  // Fails with "vault passphrase must be at least 12 bytes" (nothing else is done then),
  // or CryptographicOperationFailed when the random generator or the derivation fails.
  [[nodiscard]] static Result<VaultSealer> create(std::string_view passphrase);

  // The complete version-2 container: 65 bytes longer than the plaintext. The key is
  // wiped whether or not encryption succeeds; a failure returns no bytes.
  [[nodiscard]] Result<Bytes> seal(ByteView plaintext) &&;

  // Move-only; a moved-from sealer refuses to seal.
  VaultSealer(VaultSealer&& other) noexcept;
  VaultSealer& operator=(VaultSealer&& other) noexcept;
  VaultSealer(const VaultSealer&) = delete;
  VaultSealer& operator=(const VaultSealer&) = delete;
  ~VaultSealer() = default;

 private:
  VaultSealer() = default;
  crypto::SecretKey32 key_;
  std::array<std::uint8_t, kVaultSaltBytes> salt_{};
  std::array<std::uint8_t, kVaultNonceBytes> nonce_{};
  bool used_ = false;
};

// create() then seal(), for a payload already at hand.
[[nodiscard]] Result<Bytes> seal_vault_container(ByteView plaintext, std::string_view passphrase);

// True when the bytes can be a container at all: more than 64 bytes, the magic, version 1 or 2.
[[nodiscard]] bool has_vault_container_header(ByteView container);

// Opens a container of version 1 or 2 and returns its plaintext (container size − 65 bytes).
// "invalid vault header" for 64 bytes or fewer, another magic or another version (no key is
// derived then); CryptographicOperationFailed for a wrong passphrase, any altered byte or a
// version byte changed between 1 and 2. The passphrase length is never checked here.
[[nodiscard]] Result<crypto::SecureBuffer> open_vault_container(ByteView container, std::string_view passphrase);

}  // namespace ruded::vault
