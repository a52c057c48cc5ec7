#include "native/content/paid_page.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "native/crypto/hkdf.hpp"
#include "native/crypto/random.hpp"
#include "native/crypto/sha256.hpp"
#include "native/crypto/sodium_init.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/text/unicode.hpp"

namespace ruded::content {

namespace {

constexpr std::array<std::uint8_t, 5> kBlobMagic{'Z', 'A', 'R', 0x01, 0x01};
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kPaidPageNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kPaidPageTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

// A fresh 64 MiB buffer costs one page fault per 4 KiB page on first touch, more than the
// cipher and the digest together on some machines. Transparent huge pages on the buffer's
// aligned interior cut that to one fault per 2 MiB, and prefaulting the whole buffer in one
// call saves the traps. Both are advice: a kernel that refuses changes nothing but speed.
Bytes large_buffer(std::size_t size) {
  constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
  constexpr std::size_t kPageSize = 4096;
  Bytes bytes;
  bytes.reserve(size);
  if (size >= 2 * kHugePageSize) {
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
    const std::uintptr_t last = (begin + size) & ~(kHugePageSize - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    const std::uintptr_t page_begin = begin & ~(kPageSize - 1);
    const std::uintptr_t page_end = (begin + size + kPageSize - 1) & ~(kPageSize - 1);
    (void)::madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin, MADV_POPULATE_WRITE);
  }
  bytes.resize(size);
  return bytes;
}

Result<crypto::SecretKey32> page_key_from_aad(ChapterKeyView chapter_key, ByteView aad) {
  crypto::SecretKey32 page_key;
  if (auto ok = crypto::hkdf_sha256(as_bytes(kPageKeySalt), chapter_key, aad, page_key.span()); !ok) {
    return fail(ok.error());
  }
  return page_key;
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
  if (auto ready = crypto::sodium_ready(); !ready) return fail(ready.error());
  auto aad = encode_paid_page_aad(header);
  if (!aad) return fail(aad.error());
  auto page_key = page_key_from_aad(chapter_key, *aad);
  if (!page_key) return fail(page_key.error());

  // The ciphertext is written straight into the blob: the page is never copied.
  EncryptedPaidPage page;
  page.blob = large_buffer(plaintext.size() + kPaidPageOverhead);
  std::copy(kBlobMagic.begin(), kBlobMagic.end(), page.blob.begin());
  const std::span<std::uint8_t> nonce(page.blob.data() + kBlobMagic.size(), kPaidPageNonceSize);
  if (auto ok = crypto::random_bytes(nonce); !ok) return fail(ok.error());
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(page.blob.data() + kPaidPageHeaderSize, &length, plaintext.data(),
                                                 plaintext.size(), aad->data(), aad->size(), nullptr, nonce.data(),
                                                 page_key->data()) != 0 ||
      length != plaintext.size() + kPaidPageTagSize) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  page.blob_id = crypto::sha256(page.blob);
  return page;
}

Result<Bytes> decrypt_paid_page(ChapterKeyView chapter_key, const PaidPageHeader& header, const Bytes32& blob_id,
                                ByteView blob) {
  if (crypto::sha256(blob) != blob_id) return fail(NativeError::ciphertext_hash_mismatch());
  if (blob.size() < kPaidPageOverhead || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin())) {
    return fail_protocol("invalid encrypted page header");
  }
  if (auto ready = crypto::sodium_ready(); !ready) return fail(ready.error());
  auto aad = encode_paid_page_aad(header);
  if (!aad) return fail(aad.error());
  auto page_key = page_key_from_aad(chapter_key, *aad);
  if (!page_key) return fail(page_key.error());

  Bytes plaintext = large_buffer(blob.size() - kPaidPageOverhead);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, blob.data() + kPaidPageHeaderSize,
                                                 blob.size() - kPaidPageHeaderSize, aad->data(), aad->size(),
                                                 blob.data() + kBlobMagic.size(), page_key->data()) != 0 ||
      length != plaintext.size()) {
    return fail(NativeError::cryptographic_operation_failed());
  }
  return plaintext;
}

}  // namespace ruded::content
