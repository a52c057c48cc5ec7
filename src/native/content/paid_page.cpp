#include "native/content/paid_page.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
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

// The output of one call, written front to back in pieces. A buffer that already has room for
// all of it (one reused from an earlier page) is sized once: only what lies beyond its old size
// is zeroed, and after a page as large nothing is. Otherwise its room is reserved afresh and
// it grows piece by piece: the zeroing (and the page faults of fresh memory) happen just
// before each piece is written, while the piece is in cache.
class PieceOutput {
 public:
  PieceOutput(Bytes& out, std::size_t size) : out_(out), in_place_(out.capacity() >= size) {
    if (in_place_) {
      out_.resize(size);
    } else {
      Bytes().swap(out_);
      reserve_large(out_, size);
    }
  }
  std::span<std::uint8_t> next(std::size_t size) {
    const std::size_t at = written_;
    written_ += size;
    if (!in_place_) out_.resize(written_);
    return std::span(out_).subspan(at, size);
  }

 private:
  Bytes& out_;
  bool in_place_;
  std::size_t written_ = 0;
};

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

namespace {

// Seals the page under `nonce` and returns the blob's ID; the blob goes into `out`, or, with
// none, each piece of it is hashed and dropped.
Result<Bytes32> seal_page(ChapterKeyView chapter_key, const PaidPageHeader& header, ByteView plaintext,
                          const PaidPageNonce& nonce, Bytes* out) {
  if (plaintext.size() > kMaxPaidPagePlaintextSize) return fail_protocol("page exceeds the page blob limit");
  auto inputs = page_cipher_inputs(chapter_key, header);
  if (!inputs) return fail(inputs.error());

  // With an output the ciphertext is written straight into the blob: the page is never copied.
  Bytes scratch;
  std::optional<PieceOutput> blob;
  if (out != nullptr) blob.emplace(*out, plaintext.size() + kPaidPageOverhead);
  auto next = [&](std::size_t size) -> std::span<std::uint8_t> {
    if (blob) return blob->next(size);
    scratch.resize(size);
    return scratch;
  };
  crypto::Sha256 blob_hash;
  const auto head = next(kPaidPageHeaderSize);
  std::copy(kBlobMagic.begin(), kBlobMagic.end(), head.begin());
  std::copy(nonce.begin(), nonce.end(), head.begin() + kBlobMagic.size());
  blob_hash.update(head);
  crypto::PiecewiseXChaCha20Poly1305 cipher(inputs->page_key.view(), nonce, inputs->aad);
  for (std::size_t at = 0; at < plaintext.size(); at += kPieceBytes) {
    const ByteView piece = plaintext.subspan(at, std::min(kPieceBytes, plaintext.size() - at));
    const auto sealed = next(piece.size());
    cipher.seal(piece, sealed);
    blob_hash.update(sealed);
  }
  const auto tag = cipher.finish();
  const auto tail = next(tag.size());
  std::copy(tag.begin(), tag.end(), tail.begin());
  blob_hash.update(tail);
  return blob_hash.finish();
}

}  // namespace

Result<PaidPageNonce> new_paid_page_nonce() {
  PaidPageNonce nonce{};
  if (auto ok = crypto::random_bytes(nonce); !ok) return fail(ok.error());
  return nonce;
}

Result<Bytes32> paid_page_blob_id(ChapterKeyView chapter_key, const PaidPageHeader& header, ByteView plaintext,
                                  const PaidPageNonce& nonce) {
  return seal_page(chapter_key, header, plaintext, nonce, nullptr);
}

Result<void> encrypt_paid_page_into(ChapterKeyView chapter_key, const PaidPageHeader& header, ByteView plaintext,
                                    const PaidPageNonce& nonce, EncryptedPaidPage& out) {
  auto id = seal_page(chapter_key, header, plaintext, nonce, &out.blob);
  // Cleared only on a failure: a reused buffer keeps its size until it is written over.
  if (!id) {
    out.blob.clear();
    return fail(id.error());
  }
  out.blob_id = *id;
  return {};
}

Result<void> encrypt_paid_page_into(ChapterKeyView chapter_key, const PaidPageHeader& header, ByteView plaintext,
                                    EncryptedPaidPage& out) {
  auto nonce = new_paid_page_nonce();
  if (!nonce) {
    out.blob.clear();
    return fail(nonce.error());
  }
  return encrypt_paid_page_into(chapter_key, header, plaintext, *nonce, out);
}

Result<EncryptedPaidPage> encrypt_paid_page(ChapterKeyView chapter_key, const PaidPageHeader& header,
                                            ByteView plaintext) {
  EncryptedPaidPage page;
  if (auto done = encrypt_paid_page_into(chapter_key, header, plaintext, page); !done) return fail(done.error());
  return page;
}

Result<void> decrypt_paid_page_into(ChapterKeyView chapter_key, const PaidPageHeader& header, const Bytes32& blob_id,
                                    ByteView blob, Bytes& plaintext) {
  // The blob's hash is checked before anything else, whatever the blob holds. Once the header
  // and the page key are known to be sound, the hash is taken in the same pass as the
  // decryption, and its verdict still comes first.
  auto inputs = open_inputs(chapter_key, header, blob);
  if (!inputs) {
    plaintext.clear();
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
  PieceOutput page(plaintext, ciphertext.size());
  for (std::size_t at = 0; at < ciphertext.size(); at += kPieceBytes) {
    const ByteView piece = ciphertext.subspan(at, std::min(kPieceBytes, ciphertext.size() - at));
    blob_hash.update(piece);
    cipher.open(piece, page.next(piece.size()));
  }
  blob_hash.update(tag);
  const bool hash_matches = blob_hash.finish() == blob_id;
  const bool authentic = cipher.verify(tag);
  if (!hash_matches || !authentic) {
    // Decrypted but not to be believed: no byte of it leaves this function.
    crypto::wipe(plaintext);
    plaintext.clear();
    if (!hash_matches) return fail(NativeError::ciphertext_hash_mismatch());
    return fail(NativeError::cryptographic_operation_failed());
  }
  return {};
}

Result<Bytes> decrypt_paid_page(ChapterKeyView chapter_key, const PaidPageHeader& header, const Bytes32& blob_id,
                                ByteView blob) {
  Bytes plaintext;
  if (auto done = decrypt_paid_page_into(chapter_key, header, blob_id, blob, plaintext); !done) {
    return fail(done.error());
  }
  return plaintext;
}

}  // namespace ruded::content
