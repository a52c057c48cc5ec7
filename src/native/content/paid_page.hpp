// Encrypted page blobs: the byte format every producer and consumer of a paid page shares
// (format.md beside this file gives it in full).
//
// Each page variant of a chapter is encrypted under a page key of its own: HKDF-SHA256 of the
// chapter key (salt "ruded-page-key-v1") with the page AAD as info, where the page AAD is the
// canonical CBOR of ["ruded-paid-page-v1" as 18 integers, 1, {publisher_id, comic_id,
// chapter_id (each 32 integers), page_index, variant}]. The blob is "ZAR" 0x01 0x01, a fresh
// 24-byte nonce, then the XChaCha20-Poly1305 ciphertext of the page with its 16-byte tag
// (the page AAD as associated data): 45 bytes more than the page. Its blob ID is the
// SHA-256 of the whole blob; the chapter manifest's page descriptor records it.
//
// Publishing: the publish command encrypts every staged page under the variant name
// kPublishedPageVariant ("original"), although the converter made it as "reader"; the
// descriptor it records names "original" too, and readers rebuild the header from it.
// It checks kMaxPaidPagePlaintextSize before it encrypts (encrypt_paid_page refuses larger
// pages as well).
//
// Stateless and thread-safe. The page key lives in a wiping SecretKey32; every temporary
// copy of it is wiped before a call returns. The chapter key is only read. A failed call
// returns no partial blob, key or plaintext.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "native/content/page_blob_limit.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::content {

inline constexpr std::string_view kPaidPageLabel = "ruded-paid-page-v1";
inline constexpr std::string_view kPageKeySalt = "ruded-page-key-v1";
inline constexpr std::uint64_t kPaidPageFormatVersion = 1;
// The variant name under which publication encrypts and describes every page.
inline constexpr std::string_view kPublishedPageVariant = "original";

inline constexpr std::size_t kPaidPageNonceSize = 24;
inline constexpr std::size_t kPaidPageTagSize = 16;
inline constexpr std::size_t kPaidPageHeaderSize = 5 + kPaidPageNonceSize;                // "ZAR" 01 01, nonce
inline constexpr std::size_t kPaidPageOverhead = kPaidPageHeaderSize + kPaidPageTagSize;  // 45
inline constexpr std::size_t kMaxPaidPageBlobSize = kMaxPageBlobBytes;
inline constexpr std::size_t kMaxPaidPagePlaintextSize = kMaxPaidPageBlobSize - kPaidPageOverhead;  // 67,108,819

// Not stored: each side builds it from the chapter's identifiers and the page descriptor.
struct PaidPageHeader {
  std::string variant;
  Bytes32 publisher_id{};
  Bytes32 comic_id{};
  Bytes32 chapter_id{};
  std::uint32_t page_index = 0;
};

struct EncryptedPaidPage {
  Bytes blob;
  Bytes32 blob_id{};  // SHA-256 of blob
};

using ChapterKeyView = std::span<const std::uint8_t, 32>;

// The page AAD. Fails with invalid protocol object "CBOR encoding: ..." when the variant is
// not valid UTF-8.
[[nodiscard]] Result<Bytes> encode_paid_page_aad(const PaidPageHeader& header);

// The 32-byte page key. Fails as encode_paid_page_aad, or "cryptographic operation failed".
[[nodiscard]] Result<crypto::SecretKey32> derive_page_key(ChapterKeyView chapter_key, const PaidPageHeader& header);

using PaidPageNonce = std::array<std::uint8_t, kPaidPageNonceSize>;

// A fresh nonce from the random generator ("cryptographic operation failed" when it fails).
[[nodiscard]] Result<PaidPageNonce> new_paid_page_nonce();

// Naming a page's blob before it is stored: paid_page_blob_id is the blob ID that
// encrypt_paid_page_into with the same nonce gives, computed without keeping the blob (the
// ciphertext passes through one piece buffer), and encrypt_paid_page_into with a nonce seals
// under that nonce. The same key, header, page and nonce always give the same blob, so a
// publication can record its blob IDs before it writes the first blob. A nonce seals one page
// only: the caller draws a fresh one per page and publication, and checks that the blob it
// stores has the ID it named (a different page under the same nonce would give another).
// Fail as encrypt_paid_page_into below.
[[nodiscard]] Result<Bytes32> paid_page_blob_id(ChapterKeyView chapter_key, const PaidPageHeader& header,
                                                ByteView plaintext, const PaidPageNonce& nonce);
[[nodiscard]] Result<void> encrypt_paid_page_into(ChapterKeyView chapter_key, const PaidPageHeader& header,
                                                  ByteView plaintext, const PaidPageNonce& nonce,
                                                  EncryptedPaidPage& out);

// The blob and its ID. Fails as derive_page_key; "cryptographic operation failed" when the
// random generator or the AEAD fails; invalid protocol object "page exceeds the page blob
// limit" for a plaintext over kMaxPaidPagePlaintextSize.
[[nodiscard]] Result<EncryptedPaidPage> encrypt_paid_page(ChapterKeyView chapter_key, const PaidPageHeader& header,
                                                          ByteView plaintext);
// The same into `out`, whose blob buffer is reused: a caller with several pages to encrypt
// passes the same one each time, so that once it has held the largest page no page writes
// fresh memory, and a page's cost does not depend on how fast the kernel hands out zeroed
// pages (a fault per 4 KiB page, unless it has huge pages free). On a failure `out` holds an
// empty blob (its capacity kept).
[[nodiscard]] Result<void> encrypt_paid_page_into(ChapterKeyView chapter_key, const PaidPageHeader& header,
                                                  ByteView plaintext, EncryptedPaidPage& out);

// The page, after these checks in this order: the blob's SHA-256 equals blob_id (else
// "ciphertext hash does not match its blob id", whatever the blob holds); the blob is at
// least 45 bytes and begins "ZAR" 0x01 0x01 (else invalid protocol object "invalid encrypted
// page header"); the page key and AAD (failing as derive_page_key); the AEAD opens (else
// "cryptographic operation failed").
[[nodiscard]] Result<Bytes> decrypt_paid_page(ChapterKeyView chapter_key, const PaidPageHeader& header,
                                              const Bytes32& blob_id, ByteView blob);
// The same into `plaintext`, whose buffer is reused as encrypt_paid_page_into's is. On a
// failure it holds nothing (its capacity kept, every byte written wiped).
[[nodiscard]] Result<void> decrypt_paid_page_into(ChapterKeyView chapter_key, const PaidPageHeader& header,
                                                  const Bytes32& blob_id, ByteView blob, Bytes& plaintext);

}  // namespace ruded::content
