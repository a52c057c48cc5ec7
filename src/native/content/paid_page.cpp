#include "native/content/paid_page.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "native/crypto/hkdf.hpp"
#include "native/crypto/random.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/crypto/sha256.hpp"
#include "native/crypto/sodium_init.hpp"
#include "native/crypto/xchacha20poly1305.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/text/unicode.hpp"

namespace ruded::content {

namespace {

constexpr std::array<std::uint8_t, 5> kBlobMagic{'Z', 'A', 'R', 0x01, 0x01};
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kPaidPageNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kPaidPageTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// Pages are sealed and opened in pieces of this size: a piece and what it becomes stay in a
// core's second-level cache while the cipher, the tag and the blob's hash each take it, so
// memory is crossed once whatever the page's size (1 MiB pieces measured slower at 2 MiB).
constexpr std::size_t kPieceBytes = 256 * 1024;

// Reserves room for a blob or page. Memory this large is fresh from the kernel, and a fault per
// 4 KiB page costs more than the cryptography on some machines: transparent huge pages on the
// buffer's aligned interior make it one fault per 2 MiB. Advice only; a kernel that refuses
// changes nothing but speed.
void reserve_large(Bytes& bytes, std::size_t size) {
  constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
  bytes.reserve(size);
  if (size < 2 * kHugePageSize) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePageSize - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Grows `bytes` by `size` zero bytes, within the capacity reserved for it: the zeroing (and on
// fresh memory, the page faults) happen piece by piece, just before the piece is written.
std::span<std::uint8_t> grow(Bytes& bytes, std::size_t size) {
  const std::size_t at = bytes.size();
  bytes.resize(at + size);
  return std::span(bytes).subspan(at, size);
}

Result<crypto::SecretKey32> page_key_from_aad(ChapterKeyView chapter_key, ByteView aad) {
  crypto::SecretKey32 page_key;
  if (auto ok = crypto::hkdf_sha256(as_bytes(kPageKeySalt), chapter_key, aad, page_key.span()); !ok) {
    return fail(ok.error());
  }
  return page_key;
}

struct PageCipherInputs {
  Bytes aad;
  crypto::SecretKey32 page_key;
};

Result<PageCipherInputs> page_cipher_inputs(ChapterKeyView chapter_key, const PaidPageHeader& header) {
  if (auto ready = crypto::sodium_ready(); !ready) return fail(ready.error());
  auto aad = encode_paid_page_aad(header);
  if (!aad) return fail(aad.error());
  auto page_key = page_key_from_aad(chapter_key, *aad);
  if (!page_key) return fail(page_key.error());
  return PageCipherInputs{std::move(*aad), std::move(*page_key)};
}

// The checks of a blob that come before its decryption, in their order.
Result<PageCipherInputs> open_inputs(ChapterKeyView chapter_key, const PaidPageHeader& header, ByteView blob) {
  if (blob.size() < kPaidPageOverhead || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin())) {
    return fail_protocol("invalid encrypted page header");
  }
  return page_cipher_inputs(chapter_key, header);
}

}  // namespace

Result<Bytes> encode_paid_page_aad(const PaidPageHeader& header) {
  if (!text::is_valid_utf8(header.variant)) return fail_protocol("CBOR encoding: variant is not valid UTF-8");
  std::vector<records::CborEntry> fields;
  fields.reserve(5);
  records::push_key_field(fields, "publisher_id", header.publisher_id);
  records::push_key_field(fields, "comic_id", header.comic_id);
  records::push_key_field(fields, "chapter_id", header.chapter_id);
  records::push_u64_field(fields, "page_index", header.page_index);
  records::push_text_field(fields, "variant", header.variant);
  std::vector<records::CborValue> items;
  items.reserve(3);
  items.push_back(records::CborValue::byte_array(as_bytes(kPaidPageLabel)));
  items.push_back(records::CborValue::unsigned_integer(kPaidPageFormatVersion));
  items.push_back(records::CborValue::map(std::move(fields)));
  return records::canonical_cbor(records::CborValue::array(std::move(items)));
}

Result<crypto::SecretKey32> derive_page_key(ChapterKeyView chapter_key, const PaidPageHeader& header) {
  auto aad = encode_paid_page_aad(header);
  if (!aad) return fail(aad.error());
  return page_key_from_aad(chapter_key, *aad);
}

Result<EncryptedPaidPage> encrypt_paid_page(ChapterKeyView chapter_key, const PaidPageHeader& header,
                                            ByteView plaintext) {
  if (plaintext.size() > kMaxPaidPagePlaintextSize) return fail_protocol("page exceeds the page blob limit");
  auto inputs = page_cipher_inputs(chapter_key, header);
  if (!inputs) return fail(inputs.error());

  // The ciphertext is written straight into the blob: the page is never copied.
  EncryptedPaidPage page;
  reserve_large(page.blob, plaintext.size() + kPaidPageOverhead);
  const auto head = grow(page.blob, kPaidPageHeaderSize);
  std::copy(kBlobMagic.begin(), kBlobMagic.end(), head.begin());
  const auto nonce = head.subspan<kBlobMagic.size(), kPaidPageNonceSize>();
  if (auto ok = crypto::random_bytes(nonce); !ok) return fail(ok.error());
  crypto::PiecewiseXChaCha20Poly1305 cipher(inputs->page_key.view(), nonce, inputs->aad);
  crypto::Sha256 blob_hash;
  blob_hash.update(head);
  for (std::size_t at = 0; at < plaintext.size(); at += kPieceBytes) {
    const ByteView piece = plaintext.subspan(at, std::min(kPieceBytes, plaintext.size() - at));
    const auto sealed = grow(page.blob, piece.size());
    cipher.seal(piece, sealed);
    blob_hash.update(sealed);
  }
  const auto tag = cipher.finish();
  page.blob.insert(page.blob.end(), tag.begin(), tag.end());
  blob_hash.update(tag);
  page.blob_id = blob_hash.finish();
  return page;
}

Result<Bytes> decrypt_paid_page(ChapterKeyView chapter_key, const PaidPageHeader& header, const Bytes32& blob_id,
                                ByteView blob) {
  // The blob's hash is checked before anything else, whatever the blob holds. Once the header
  // and the page key are known to be sound, the hash is taken in the same pass as the
  // decryption, and its verdict still comes first.
  auto inputs = open_inputs(chapter_key, header, blob);
  if (!inputs) {
    if (crypto::sha256(blob) != blob_id) return fail(NativeError::ciphertext_hash_mismatch());
    return fail(inputs.error());
  }

  const ByteView head = blob.first(kPaidPageHeaderSize);
  const ByteView ciphertext = blob.subspan(kPaidPageHeaderSize, blob.size() - kPaidPageOverhead);
  const auto tag = blob.last<kPaidPageTagSize>();
  crypto::PiecewiseXChaCha20Poly1305 cipher(inputs->page_key.view(),
                                            head.subspan<kBlobMagic.size(), kPaidPageNonceSize>(), inputs->aad);
  crypto::Sha256 blob_hash;
  blob_hash.update(head);
  Bytes plaintext;
  reserve_large(plaintext, ciphertext.size());
  for (std::size_t at = 0; at < ciphertext.size(); at += kPieceBytes) {
    const ByteView piece = ciphertext.subspan(at, std::min(kPieceBytes, ciphertext.size() - at));
    blob_hash.update(piece);
    cipher.open(piece, grow(plaintext, piece.size()));
  }
  blob_hash.update(tag);
  const bool hash_matches = blob_hash.finish() == blob_id;
  const bool authentic = cipher.verify(tag);
  if (!hash_matches || !authentic) {
    // Decrypted but not to be believed: no byte of it leaves this function.
    crypto::wipe(plaintext);
    if (!hash_matches) return fail(NativeError::ciphertext_hash_mismatch());
    return fail(NativeError::cryptographic_operation_failed());
  }
  return plaintext;
}

}  // namespace ruded::content
