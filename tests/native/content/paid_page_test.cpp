/*
 * Pins down the paid-page format: the associated data byte by byte, the key derived for a page,
 * and the sealed blob. A page header feeds both the associated data and the page key; sealing
 * under them yields 5 fixed bytes, a 24-byte nonce, the ciphertext and a 16-byte tag, and the
 * SHA-256 of all that is the blob ID. Libsodium's one-shot AEAD serves as the reference for blobs
 * in both directions. Decryption checks the blob ID, then the fixed bytes and length, then the
 * tag, so a damaged blob needs a recomputed ID to reach the later checks.
 */
#include "native/content/paid_page.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::content {
namespace paid_page_test {

Bytes32 filled(std::uint8_t value) {
  Bytes32 bytes{};
  bytes.fill(value);
  return bytes;
}

// Runs from 0x00 to 0x1f and so crosses 24, where a CBOR integer grows from one byte to two.
Bytes32 counting() {
  Bytes32 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

std::string repeat(std::string_view hex, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += hex;
  return out;
}

PaidPageHeader first_page() {
  return {.variant = std::string(kPublishedPageVariant),
          .publisher_id = counting(),
          .comic_id = filled(0xab),
          .chapter_id = filled(0x05),
          .page_index = 0};
}

// Byte i is seed + 7 * i, so seed 1 starts 1, 8, 15. Two different seeds give keys that differ in
// every byte.
crypto::SecretKey32 chapter_key(std::uint8_t seed) {
  crypto::SecretKey32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

// The bytes start 3, 34, 65 and repeat after 256, since 31 is odd and the sum is cut to 8 bits.
// Size 0 gives an empty page.
Bytes page_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 3);
  return bytes;
}

bool is_crypto_failure(const NativeError& error) {
  return error.kind() == NativeError::Kind::CryptographicOperationFailed;
}

// The map keys stand in the order of their encoded bytes. The length comes first in that encoding,
// so the 7-letter variant leads and the 12-letter publisher_id ends the map; chapter_id and
// page_index, both 10 long, are ordered by their letters.
TEST(PaidPageAadTest, FirstOriginalPageMatchesTheByteTable) {
  // The rows of the format's table. The identifiers are chosen so that bytes below 24
  // appear as themselves and the others as 0x18 followed by the byte.
  const std::vector<std::pair<std::string_view, std::string>> table = {
      {"outer array", "83"},
      {"label", "9218721875186418651864182d1870186118691864182d1870186118671865182d18761831"},
      {"version", "01"},
      {"map", "a5"},
      {"key variant", "6776617269616e74"},
      {"variant name", "686f726967696e616c"},
      {"key comic_id", "68636f6d69635f6964"},
      {"comic id", "9820" + repeat("18ab", 32)},
      {"key chapter_id", "6a636861707465725f6964"},
      {"chapter id", "9820" + repeat("05", 32)},
      {"key page_index", "6a706167655f696e646578"},
      {"page index", "00"},
      {"key publisher_id", "6c7075626c69736865725f6964"},
      {"publisher id", "9820000102030405060708090a0b0c0d0e0f101112131415161718181819181a181b181c181d181e181f"},
  };
  auto aad = encode_paid_page_aad(first_page());
  ASSERT_TRUE(aad);
  const std::string actual = encoding::hex_encode(*aad);
  // Counts hex digits, two for each encoded byte, and moves on by the length of each row, so a
  // mismatch is reported under the name of its part.
  std::size_t at = 0;
  for (const auto& [part, bytes] : table) {
    EXPECT_EQ(actual.substr(at, bytes.size()), bytes) << part;
    at += bytes.size();
  }
  // Catches bytes after the last row, which the loop would not look at.
  EXPECT_EQ(at, actual.size());
}

TEST(PaidPageAadTest, PageIndexTakesItsShortestForm) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {23, "17"}, {24, "1818"}, {255, "18ff"}, {256, "190100"}, {65536, "1a00010000"}, {0xffffffff, "1affffffff"}};
  for (const auto& [index, encoded] : cases) {
    SCOPED_TRACE(index);
    PaidPageHeader header = first_page();
    header.page_index = index;
    auto aad = encode_paid_page_aad(header);
    ASSERT_TRUE(aad);
    // The match is held on both sides: the page_index key comes before the number, and 6c, the
    // head of the 12-letter key publisher_id, comes right after it. A longer form of the same
    // number would push 6c away and fail.
    EXPECT_NE(encoding::hex_encode(*aad).find("6a706167655f696e646578" + encoded + "6c"), std::string::npos);
  }
}

TEST(PaidPageAadTest, RefusesAVariantThatIsNotUtf8) {
  PaidPageHeader header = first_page();
  // The hex escape stops at the i, which is no hex digit, so the string holds the single byte
  // 0xff, a value that does not occur in UTF-8.
  header.variant = "orig\xffinal";
  const auto aad = encode_paid_page_aad(header);
  ASSERT_FALSE(aad);
  EXPECT_TRUE(aad.error().is_invalid_protocol_object());
  EXPECT_TRUE(aad.error().message().starts_with("CBOR encoding: ")) << aad.error().message();
  const auto key = chapter_key(1);
  // Encryption needs the associated data too, so it has to hand on the encoder's error unchanged.
  EXPECT_EQ(encrypt_paid_page(key.view(), header, page_bytes(10)).error(), aad.error());
}

TEST(PaidPageKeyTest, EveryVariantOfEveryPageHasItsOwnKey) {
  const auto key = chapter_key(1);
  // Header 0 stays as it is and each of the others changes one field, so two equal keys would
  // point to a field that the derivation ignores.
  std::vector<PaidPageHeader> headers(6, first_page());
  headers[1].page_index = 1;
  headers[2].variant = "reader";
  headers[3].publisher_id[0] ^= 1;
  headers[4].comic_id[31] ^= 1;
  headers[5].chapter_id[9] ^= 1;
  std::vector<Bytes> derived;
  for (const auto& header : headers) {
    auto page_key = derive_page_key(key.view(), header);
    ASSERT_TRUE(page_key);
    derived.emplace_back(page_key->view().begin(), page_key->view().end());
    // Deriving again must give the same key: the blob has no room for it, so decryption has to
    // work it out from the chapter key and the header.
    auto again = derive_page_key(key.view(), header);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *page_key);
  }
  auto other_chapter = derive_page_key(chapter_key(2).view(), headers[0]);
  ASSERT_TRUE(other_chapter);
  derived.emplace_back(other_chapter->view().begin(), other_chapter->view().end());
  // Compares each pair once: six headers and the second chapter key make 7 keys, hence 21 pairs.
  for (std::size_t i = 0; i < derived.size(); ++i) {
    for (std::size_t j = i + 1; j < derived.size(); ++j) EXPECT_NE(derived[i], derived[j]) << i << " " << j;
  }
}

TEST(PaidPageTest, RoundTripsPagesOfAnySizeWithFortyFiveBytesMore) {
  const auto key = chapter_key(3);
  for (std::size_t size : {0U, 1U, 4096U, 1000003U}) {
    SCOPED_TRACE(size);
    const Bytes page = page_bytes(size);
    auto encrypted = encrypt_paid_page(key.view(), first_page(), page);
    ASSERT_TRUE(encrypted);
    // An empty page still makes a blob of 45 bytes: 5 fixed, 24 of nonce and 16 of tag.
    ASSERT_EQ(encrypted->blob.size(), size + kPaidPageOverhead);
    EXPECT_EQ(as_text(ByteView(encrypted->blob).first(5)), std::string_view("ZAR\x01\x01", 5));
    EXPECT_EQ(encrypted->blob_id, crypto::sha256(encrypted->blob));
    auto decrypted = decrypt_paid_page(key.view(), first_page(), encrypted->blob_id, encrypted->blob);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, page);
  }
}

// libsodium's one-shot AEAD over the same page: the blob encrypt_paid_page would make with
// this nonce.
Bytes one_shot_blob(const crypto::SecretKey32& chapter, const PaidPageHeader& header, ByteView nonce, ByteView page) {
  auto aad = encode_paid_page_aad(header);
  auto page_key = derive_page_key(chapter.view(), header);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns a blob.
  EXPECT_TRUE(aad && page_key);
  Bytes blob{'Z', 'A', 'R', 0x01, 0x01};
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  // Makes room behind the 29 header bytes for the ciphertext and the 16-byte tag, which libsodium
  // writes directly after it.
  blob.resize(kPaidPageOverhead + page.size());
  unsigned long long length = 0;
  EXPECT_EQ(
      crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kPaidPageHeaderSize, &length, page.data(), page.size(),
                                                 aad->data(), aad->size(), nullptr, nonce.data(), page_key->data()),
      0);
  return blob;
}

TEST(PaidPageTest, BlobsAreLibsodiumsAeadAtEveryPieceBoundary) {
  const auto key = chapter_key(8);
  PaidPageHeader header = first_page();
  header.page_index = 3;
  constexpr std::size_t kMiB = 1024 * 1024;
  // The sizes lie on both sides of 64 bytes, one ChaCha20 block, and of 1 MiB; the last one ends
  // partway through a third MiB.
  for (const std::size_t size : std::vector<std::size_t>{63, 64, 65, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB + 12'345}) {
    SCOPED_TRACE(size);
    const Bytes page = page_bytes(size);
    auto encrypted = encrypt_paid_page(key.view(), header, page);
    ASSERT_TRUE(encrypted);
    // Encryption picked this nonce itself, so it is read back from behind the 5 fixed bytes; the
    // reference blob can match only under the same nonce.
    const ByteView nonce = ByteView(encrypted->blob).subspan(5, kPaidPageNonceSize);
    EXPECT_EQ(encrypted->blob, one_shot_blob(key, header, nonce, page));
    EXPECT_EQ(encrypted->blob_id, crypto::sha256(encrypted->blob));

    // Now the other way round: a blob that libsodium sealed under a nonce chosen here must open.
    Bytes other_nonce(kPaidPageNonceSize, 0x9c);
    const Bytes made_by_libsodium = one_shot_blob(key, header, other_nonce, page);
    auto decrypted = decrypt_paid_page(key.view(), header, crypto::sha256(made_by_libsodium), made_by_libsodium);
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(*decrypted, page);
  }
}

// A caller with many pages passes one buffer for all of them: each blob is the one libsodium
// makes, each page comes back whole, a buffer with room is written in place, and a failure
// leaves it empty.
TEST(PaidPageTest, OneBufferServesPagesOfEverySizeInTurn) {
  const auto key = chapter_key(6);
  const PaidPageHeader header = first_page();
  constexpr std::size_t kMiB = 1024 * 1024;
  EncryptedPaidPage blob;
  Bytes page_out;
  // The order matters: a large page first, then smaller ones that must not keep its old tail, then
  // a larger one that needs more room. The page of 100 bytes, for example, must leave a blob of
  // exactly 145.
  for (const std::size_t size : std::vector<std::size_t>{2 * kMiB + 5, 100, 0, kMiB, 3 * kMiB + 7, 10}) {
    SCOPED_TRACE(size);
    const Bytes page = page_bytes(size);
    // Noted before the call, since growing the buffer would move it. Null means the blob does not
    // fit yet, as in the first round, and then no address is compared.
    const std::uint8_t* room = blob.blob.capacity() >= size + kPaidPageOverhead ? blob.blob.data() : nullptr;
    ASSERT_TRUE(encrypt_paid_page_into(key.view(), header, page, blob));
    if (room != nullptr) {
      EXPECT_EQ(blob.blob.data(), room);
    }
    const ByteView nonce = ByteView(blob.blob).subspan(5, kPaidPageNonceSize);
    EXPECT_EQ(blob.blob, one_shot_blob(key, header, nonce, page));
    EXPECT_EQ(blob.blob_id, crypto::sha256(blob.blob));
    ASSERT_TRUE(decrypt_paid_page_into(key.view(), header, blob.blob_id, blob.blob, page_out));
    EXPECT_EQ(page_out, page);
  }
  Bytes damaged = blob.blob;
  damaged.back() ^= 1;
  // The ID is computed from the damaged blob, so the refusal comes from the tag. page_out still
  // held the 10 bytes of the last round, so being empty shows that it was cleared.
  EXPECT_FALSE(decrypt_paid_page_into(key.view(), header, crypto::sha256(damaged), damaged, page_out));
  EXPECT_TRUE(page_out.empty());
  EXPECT_FALSE(encrypt_paid_page_into(key.view(), header, Bytes(kMaxPaidPagePlaintextSize + 1), blob));
  EXPECT_TRUE(blob.blob.empty());
}

// A blob named before it is made: the ID computed from the nonce is the ID of the blob sealed
// under it, which is libsodium's AEAD with that nonce, at every piece boundary.
TEST(PaidPageTest, ABlobNamedFromItsNonceIsTheBlobSealedUnderIt) {
  const auto key = chapter_key(11);
  const PaidPageHeader header = first_page();
  constexpr std::size_t kMiB = 1024 * 1024;
  EncryptedPaidPage blob;
  for (const std::size_t size : std::vector<std::size_t>{0, 100, 256 * 1024, kMiB + 1, 3 * kMiB + 7}) {
    SCOPED_TRACE(size);
    const Bytes page = page_bytes(size);
    auto nonce = new_paid_page_nonce();
    ASSERT_TRUE(nonce);
    auto named = paid_page_blob_id(key.view(), header, page, *nonce);
    ASSERT_TRUE(named);
    // Must get the nonce that the ID was computed with; another one would change the blob and with
    // it the ID.
    ASSERT_TRUE(encrypt_paid_page_into(key.view(), header, page, *nonce, blob));
    EXPECT_EQ(blob.blob_id, *named);
    EXPECT_EQ(blob.blob, one_shot_blob(key, header, *nonce, page));
    EXPECT_EQ(crypto::sha256(blob.blob), *named);
  }
  auto other = new_paid_page_nonce();
  ASSERT_TRUE(other);
  EXPECT_NE(*paid_page_blob_id(key.view(), header, page_bytes(100), *other), blob.blob_id);
  EXPECT_FALSE(paid_page_blob_id(key.view(), header, Bytes(kMaxPaidPagePlaintextSize + 1), *other));
}

TEST(PaidPageTest, DamageBeyondTheFirstPieceIsFound) {
  const auto key = chapter_key(9);
  auto encrypted = encrypt_paid_page(key.view(), first_page(), page_bytes(3 * 1024 * 1024 + 5));
  ASSERT_TRUE(encrypted);
  // The first offset is the first ciphertext byte after 1 MiB. The tag fills the last 16 bytes, so
  // size - 20 falls in the 5 ciphertext bytes past 3 MiB, and size - 1 is the end of the tag.
  for (std::size_t at : {std::size_t{29 + 1024 * 1024}, encrypted->blob.size() - 20, encrypted->blob.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes blob = encrypted->blob;
    blob[at] ^= 0x80;
    EXPECT_EQ(decrypt_paid_page(key.view(), first_page(), encrypted->blob_id, blob).error(),
              NativeError::ciphertext_hash_mismatch());
    const auto refused = decrypt_paid_page(key.view(), first_page(), crypto::sha256(blob), blob);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_crypto_failure(refused.error()));
  }
}

TEST(PaidPageTest, EncryptingTwiceGivesDifferentBlobs) {
  const auto key = chapter_key(4);
  const Bytes page = page_bytes(100);
  // Key, header and page are the same in both calls, so only a fresh nonce can make the blobs
  // differ.
  auto first = encrypt_paid_page(key.view(), first_page(), page);
  auto second = encrypt_paid_page(key.view(), first_page(), page);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->blob, second->blob);
  EXPECT_NE(first->blob_id, second->blob_id);
}

TEST(PaidPageTest, EnforcesTheSixtyFourMebibyteBlobLimit) {
  const auto key = chapter_key(5);
  Bytes page(kMaxPaidPagePlaintextSize + 1, 0x5a);
  const auto refused = encrypt_paid_page(key.view(), first_page(), page);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NativeError::invalid_protocol_object("page exceeds the page blob limit"));
  // Taking one byte away lands exactly on the limit: 67108819 + 45 = 67108864, which is 64 MiB.
  page.pop_back();
  auto largest = encrypt_paid_page(key.view(), first_page(), page);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->blob.size(), kMaxPaidPageBlobSize);
  EXPECT_EQ(kMaxPaidPageBlobSize, 67108864U);
  EXPECT_EQ(kMaxPaidPagePlaintextSize, 67108819U);
}

// Each damage trips exactly one of the decrypt checks, in their order: blob ID, header,
// authentication.
class DamagedPaidPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto encrypted = encrypt_paid_page(key_.view(), first_page(), page_bytes(300));
    ASSERT_TRUE(encrypted);
    page_ = std::move(*encrypted);
  }

  [[nodiscard]] Result<Bytes> decrypt(const Bytes& blob, const Bytes32& blob_id,
                                      const PaidPageHeader& header = first_page()) const {
    return decrypt_paid_page(key_.view(), header, blob_id, blob);
  }
  // The damaged blob checked against its own, recomputed blob ID.
  [[nodiscard]] Result<Bytes> decrypt_with_fixed_id(const Bytes& blob) const {
    return decrypt(blob, crypto::sha256(blob));
  }
  // The 300-byte page makes a blob of 345 bytes: fixed bytes at 0 to 4, nonce at 5 to 28,
  // ciphertext at 29 to 328, tag at 329 to 344. The offset must stay below 345.
  [[nodiscard]] Bytes flipped(std::size_t at) const {
    Bytes blob = page_.blob;
    blob[at] ^= 0x01;
    return blob;
  }

  crypto::SecretKey32 key_ = chapter_key(6);
  EncryptedPaidPage page_;
};

TEST_F(DamagedPaidPageTest, ABlobThatDoesNotHashToItsIdIsRefusedFirst) {
  const auto mismatch = NativeError::ciphertext_hash_mismatch();
  EXPECT_EQ(decrypt(flipped(3), page_.blob_id).error(), mismatch);    // would also fail the header
  EXPECT_EQ(decrypt(flipped(100), page_.blob_id).error(), mismatch);  // would also fail the tag
  EXPECT_EQ(decrypt(Bytes(44, 0), page_.blob_id).error(), mismatch);  // would also be too short
  Bytes32 other_id = page_.blob_id;
  other_id[0] ^= 1;
  EXPECT_EQ(decrypt(page_.blob, other_id).error(), mismatch);
  EXPECT_EQ(decrypt(page_.blob, other_id, PaidPageHeader{}).error(), mismatch);  // header never consulted
  EXPECT_EQ(mismatch.display(), "ciphertext hash does not match its blob id");
}

TEST_F(DamagedPaidPageTest, AShortOrForeignHeaderIsRefusedSecond) {
  const auto invalid = NativeError::invalid_protocol_object("invalid encrypted page header");
  // One byte below the 45-byte minimum but with the right first bytes, so only the length can be
  // the reason for refusal.
  const Bytes valid_prefix(page_.blob.begin(), page_.blob.begin() + 44);
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"44 bytes", valid_prefix}, {"empty", {}}, {"3 bytes", Bytes(page_.blob.begin(), page_.blob.begin() + 3)}};
  for (std::size_t at = 0; at < 5; ++at) cases.emplace_back("byte " + std::to_string(at), flipped(at));
  // Flipping the low bit of byte 3 turns 0x01 into 0x00, so the value 2 needs a case of its own.
  Bytes version_two = page_.blob;
  version_two[3] = 0x02;
  cases.emplace_back("format version 2", version_two);
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decrypt_with_fixed_id(blob).error(), invalid);
  }
  EXPECT_EQ(invalid.display(), "invalid protocol object: invalid encrypted page header");
}

TEST_F(DamagedPaidPageTest, AnythingElseFailsAuthentication) {
  std::vector<std::pair<std::string, Result<Bytes>>> cases;
  // First and last byte of the nonce, two bytes of ciphertext, then first and last byte of the
  // tag.
  for (std::size_t at : {5U, 28U, 29U, 200U, 300U + 29U, 300U + 44U}) {
    cases.emplace_back("byte " + std::to_string(at), decrypt_with_fixed_id(flipped(at)));
  }
  Bytes truncated = page_.blob;
  truncated.pop_back();
  cases.emplace_back("truncated", decrypt_with_fixed_id(truncated));
  Bytes extended = page_.blob;
  extended.push_back(0);
  cases.emplace_back("extended", decrypt_with_fixed_id(extended));
  // Just long enough to pass the length check: the 16 bytes behind the nonce, really ciphertext,
  // are then taken as the tag of an empty page.
  const Bytes bare_header(page_.blob.begin(), page_.blob.begin() + kPaidPageOverhead);
  cases.emplace_back("45 bytes", decrypt_with_fixed_id(bare_header));

  const std::vector<std::pair<std::string, std::function<void(PaidPageHeader&)>>> header_changes = {
      {"page index", [](PaidPageHeader& h) { h.page_index = 1; }},
      {"variant", [](PaidPageHeader& h) { h.variant = "reader"; }},
      {"publisher", [](PaidPageHeader& h) { h.publisher_id[31] ^= 1; }},
      {"comic", [](PaidPageHeader& h) { h.comic_id[0] ^= 1; }},
      {"chapter", [](PaidPageHeader& h) { h.chapter_id[16] ^= 1; }},
  };
  // Blob and ID stay intact here, so the first two checks pass and only the header given for
  // decryption is wrong.
  for (const auto& [name, change] : header_changes) {
    PaidPageHeader header = first_page();
    change(header);
    cases.emplace_back("another " + name, decrypt(page_.blob, page_.blob_id, header));
  }
  cases.emplace_back("another chapter key",
                     decrypt_paid_page(chapter_key(7).view(), first_page(), page_.blob_id, page_.blob));

  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_crypto_failure(result.error())) << result.error().display();
  }
}

}  // namespace paid_page_test
}  // namespace ruded::content
