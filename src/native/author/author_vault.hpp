// The author vault record: everything the publisher keeps secret or must remember to refuse a
// replay (records::PublisherVaultPayload, the plaintext of "author.vault") together with the
// payment rail the record was opened or created with. This module creates the record, gives
// it its payment wallet when it has none, derives the onion-service identity from it, holds
// it under the portable size limits, and begins a new chapter's encryption; the signed-object
// builders of the author workflow read and extend it.
//
// A command owns its own copy of the record for its duration and seals it again only when it
// changed (app/vaults/author_vault_access.hpp); nothing here touches a file. Every check runs
// before the record is touched, so no failure leaves it half changed. The root secret, the
// chapter keys and the wallet secret live in wiping types. Plain values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/manifests.hpp"
#include "native/records/reader_library.hpp"
#include "native/records/vault_payload.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::author {

// What check_portable_vault_limit last measured, for the record's generation. Off unless
// enabled (the author service enables it when it takes the record): the service measures
// the record on every request, and encoding up to 16 MiB each time would let anonymous
// readers keep it busy. While enabled, every change of the payload must go through
// mark_payload_changed (the author workflow's own changes do).
struct PortableSizeMemo {
  bool enabled = false;
  bool measured = false;
  std::uint64_t generation = 0;
  std::uint64_t encoded_bytes = 0;
};

struct AuthorVault {
  records::PublisherVaultPayload payload;
  payment::PaymentVerifierHandle payment_verifier;  // never serialised
  std::uint64_t generation = 0;                     // bumped by mark_payload_changed
  mutable PortableSizeMemo portable_size_memo{};    // never serialised
};

// Forgets what was measured of the payload; call after every change of it.
inline void mark_payload_changed(AuthorVault& vault) { ++vault.generation; }

// The two ceilings of check_portable_vault_limit: before a request is answered, taken for
// payment or the catalogue served with renewed offers; and before an envelope or a product
// grant is issued or a presented grant accepted (16 MiB less 16 KiB).
inline constexpr std::uint64_t kPortableVaultLimitBeforeRequest = 0xe00000;  // 14,680,064
inline constexpr std::uint64_t kPortableVaultLimitBeforeIssue = 0xffc000;    // 16,760,832

// A new record around the root secret and the rail, every collection empty, with a payment
// wallet drawn at once. Fails only when drawing the wallet secret fails (the root secret is
// wiped with the half-built record).
[[nodiscard]] Result<AuthorVault> create_author_vault(const crypto::SecretKey32& root_secret,
                                                      payment::PaymentVerifierHandle payment_verifier);

// The stored wallet secret, or a new one stored first (CryptographicOperationFailed when the
// system generator fails; the record is then unchanged). The record changes in memory only.
[[nodiscard]] Result<std::reference_wrapper<const wallet::PaymentWalletSecret>> ensure_author_payment_wallet(
    AuthorVault& vault);
// The same on the reader vault record.
[[nodiscard]] Result<std::reference_wrapper<const wallet::PaymentWalletSecret>> ensure_reader_payment_wallet(
    records::ReaderLibrary& library);

// The onion service's identity seed, derived from the root secret (network/onion_identity.hpp):
// the same publisher always has the same onion address.
[[nodiscard]] Result<crypto::SecretKey32> vault_onion_service_identity(const AuthorVault& vault);

// Succeeds when the record's canonical encoding is at most `limit_bytes` long; otherwise
// Storage "publisher replay history reached the portable vault limit".
[[nodiscard]] Result<void> check_portable_vault_limit(const AuthorVault& vault, std::uint64_t limit_bytes);

// One chapter version between the start of its encryption and its signed manifest: filled
// with one page descriptor per encrypted page by the publishing command, consumed by the
// manifest signer. The chapter key wipes itself.
struct ChapterEncryption {
  std::string title;  // trimmed
  std::string media_type;
  std::vector<std::string> locators;
  std::vector<records::PageBlobDescriptor> pages;  // room for page_count
  Bytes32 publisher_id{};
  Bytes32 comic_id{};
  Bytes32 chapter_id{};
  std::uint64_t page_count = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t sequence = 1;
  crypto::SecretKey32 chapter_key;
  std::optional<Bytes32> previous;  // none for sequence 1
  // A first version signed again under the key the record already holds, for a chapter of
  // which no manifest was ever stored (resume_chapter_encryption).
  bool resumes_unstored = false;
};

inline constexpr std::size_t kMaxChapterTitleBytes = 512;
inline constexpr std::uint64_t kMaxChapterPages = 500;
inline constexpr std::size_t kMaxMediaTypeBytes = 128;
inline constexpr std::size_t kMaxLocators = 8;
inline constexpr std::size_t kMaxLocatorBytes = 2048;

// Starts a new chapter: checks the content ("chapter content, metadata, or locators are
// invalid": trimmed title 1 to 512 bytes, 1 to 500 pages, a non-blank media type of at most
// 128 bytes, 1 to 8 non-blank locators of at most 2048 bytes each, lengths untrimmed), refuses
// a chapter the record already knows ("chapter already exists; revisions must use its signed
// manifest head") and draws a new chapter key. Reads the record, never changes it.
[[nodiscard]] Result<ChapterEncryption> begin_chapter_encryption(const AuthorVault& vault, const Bytes32& comic_id,
                                                                 const Bytes32& chapter_id, std::string_view title,
                                                                 std::uint64_t page_count, std::uint64_t issued_at,
                                                                 std::string_view media_type,
                                                                 std::span<const std::string> locators);

// Starts the first version of a chapter again whose key and head the record holds but of
// which no manifest was ever stored (the record was written and the manifests were not: a
// crash between the renames, or a failed rollback): the same content checks, the stored key
// (so whatever was handed out under it stays valid) and sequence 1. The caller has looked:
// no stored manifest of the chapter exists. A chapter without a stored key, or whose head
// is past its first version, is refused as begin_chapter_encryption refuses a known one.
// Reads the record, never changes it.
[[nodiscard]] Result<ChapterEncryption> resume_chapter_encryption(const AuthorVault& vault, const Bytes32& comic_id,
                                                                  const Bytes32& chapter_id, std::string_view title,
                                                                  std::uint64_t page_count, std::uint64_t issued_at,
                                                                  std::string_view media_type,
                                                                  std::span<const std::string> locators);

// The record's fixed errors, shared by the author workflow's builders.
[[nodiscard]] NativeError chapter_offer_version_overflow();  // "chapter offer version overflow"
[[nodiscard]] NativeError chapter_key_unavailable();         // "chapter key is not available"
[[nodiscard]] NativeError gift_ledger_unavailable();         // Storage "gift commitment ledger is unavailable"
[[nodiscard]] NativeError gift_intent_unavailable();         // "gift intent is unavailable"

}  // namespace ruded::author
