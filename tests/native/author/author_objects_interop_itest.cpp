// Every kind of object the author workflow signs, checked by independent implementations:
// python3-cbor2 decodes and re-encodes each canonically and rebuilds its signing input,
// python3-nacl verifies its signature (author_objects_peer.py); npm's @hpke opens an issued
// key envelope with associated data it builds itself (key_envelope_open.mjs).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "author_record_fixture.hpp"
#include "manifest_store_fixture.hpp"
#include "native/async/runtime.hpp"
#include "native/author/access.hpp"
#include "native/author/catalog_gate.hpp"
#include "native/author/discovery.hpp"
#include "native/author/offers.hpp"
#include "native/author/publication.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::author {
namespace {

using namespace testing;
using encoding::hex_encode;
using ruded::testing::hash_of;

// Common payment terms for the offers here. The large-amount case changes its own copy, so this
// constant keeps the small amount of 1,000,000.
const OfferTerms kSei{"sei-native", "1329", "SEI", 1'000'000, "0x00000000000000000000000000000000000000aa"};
// The label is 32 + 24 = 56 base32 characters, the length of a version 3 onion host name.
const std::string kOnion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";

// Collects objects on disk for the Python peer: write() saves each as a file and adds an entry to
// the index, then check() saves the index and runs the peer on the whole directory.
class AuthorObjectsInteropTest : public ::testing::Test {
 protected:
  template <class P>
  void write(const std::string& name, const v1::SignedObject<P>& object, bool is_signed = true) {
    // The name is both the file name and the key in the index, so it must be unique within a test;
    // two objects of one name would share a file.
    ruded::testing::write_file(dir_.path() / (name + ".cbor"), as_text(ruded::testing::canonical_bytes(object)));
    objects_.push_back({{"name", name}, {"kind", object.kind}, {"signed", is_signed}});
  }

  ruded::testing::ProcessResult check() {
    // The index reaches the disk only here, so an object written after check() would not be seen
    // by the peer.
    ruded::testing::write_file(dir_.path() / "objects.json", objects_.dump());
    return ruded::testing::run_process({"/usr/bin/python3",
                                        ruded::testing::test_dir() + "/native/author/author_objects_peer.py", "check",
                                        dir_.path().string()});
  }

  ruded::testing::TempDir dir_;
  // Made an array from the start, because a default json value is null and would be dumped as such
  // if nothing were added.
  nlohmann::json objects_ = nlohmann::json::array();
};

TEST_F(AuthorObjectsInteropTest, Cbor2AndNaclAgreeWithEverySignedKind) {
  AuthorVault record = make_record();
  // The byte must match the one make_record uses. With another seed, the chapters signed by the
  // store would belong to a different publisher than the objects signed from the record.
  ruded::testing::TestPublisher publisher(0x11);  // the record's root secret
  ManifestStore store(publisher);
  const crypto::HpkeKeyPair reader = reader_keys();

  // The title is UTF-8 outside ASCII: six characters in seven bytes. CBOR text lengths count
  // bytes, so a peer that counted characters would disagree.
  const auto chapter = store.chapter(kComic, 0xc1, "D\xc3\xa9part", 2);
  write("chapter-manifest", chapter);
  ComicManifestInput comic_input;
  comic_input.comic_id = kComic;
  comic_input.title = "Night Ferry";
  comic_input.summary = "\xe6\xbc\xab\xe7\x94\xbb";
  comic_input.content_language = "zh-Hans";
  comic_input.publisher_is_author = false;
  comic_input.author_name = "Mika Sato";
  // Manifests name each other by hash, which fixes the order: the chapter is signed first, then
  // the comic that lists it, then the publisher manifest that lists both.
  comic_input.chapter_manifests = {hash_of(chapter)};
  comic_input.issued_at = kNow;
  const auto comic = *sign_comic_manifest(record, comic_input);
  write("comic-manifest", comic);
  const auto publisher_manifest = *sign_publisher_manifest(record, "Harbour Press", kOnion, 1, std::nullopt, kNow,
                                                           {hash_of(comic), hash_of(chapter)});
  write("publisher-manifest", publisher_manifest);
  write("discovery-announcement",
        *sign_discovery_announcement(record, publisher_manifest, comic, chapter, {"Ferry", "\xe6\xbc\xab"}, kNow));

  // A huge amount goes out as a tag-2 bignum.
  OfferTerms big = kSei;
  // All 128 bits set and shifted right once gives 2^127 - 1. Plain CBOR integers end at 2^64 - 1,
  // so this value cannot be written as one.
  big.amount_minor = ~records::UInt128{0} >> 1;
  const auto offer = *sign_chapter_offer(record, kChapter, big, kNow, kNow + kOfferWindowSeconds);
  write("offer", offer);
  const auto product_offer = *sign_product_offer(record, records::PrepaidBalance{kComic, {kChapter, kSecondChapter}, 1},
                                                 kSei, kNow, kNow + kOfferWindowSeconds);
  write("product-offer", product_offer);

  records::AccessRequest request;
  request.publisher_id = publisher_of(record);
  request.chapter_id = kChapter;
  request.offer_hash = hash_of(offer);
  request.payment_proof = "0xabc";
  request.reader_public_key = reader.public_key;
  request.nonce = filled(0x01);
  request.created_at = kNow + 10;
  // The settlement is written by hand, so no payment verifier runs. Its times fit together:
  // requested at kNow + 10, settled at kNow + 15, issued at kNow + 20, final and not refunded.
  const auto issued =
      issue_key_envelope(record, offer, request, kNow + 20, kNow + 20, {"0xabc", kNow + 15, true, false}, false);
  ASSERT_TRUE(issued.has_value()) << issued.error().display();
  write("key-envelope", issued->issued.envelope);

  records::ProductAccessRequest product_request;
  product_request.publisher_id = publisher_of(record);
  // The prepaid offer covers this chapter as well. The payment identifier and nonce differ from
  // those of the first request, since both are issued from one record that remembers used
  // payments.
  product_request.chapter_id = kSecondChapter;
  product_request.product_offer_hash = hash_of(product_offer);
  product_request.payment_proof = "0xdef";
  product_request.reader_public_key = reader.public_key;
  product_request.nonce = filled(0x02);
  product_request.created_at = kNow + 10;
  const auto sold = issue_access_grant(record, product_offer, product_request, kNow + 20, kNow + 20,
                                       {"0xdef", kNow + 15, true, false}, false);
  ASSERT_TRUE(sold.has_value()) << sold.error().display();
  // One sale yields two signed objects, the grant and the envelope with the key, and each is
  // checked as a kind of its own.
  write("access-grant", sold->issued.response.grant);
  write("product-key-envelope", sold->issued.response.envelope);

  // These placeholders serve for measuring size, so they go in as unsigned and the index tells the
  // peer not to expect a valid signature.
  write("worst-case-offer", worst_case_chapter_offer(kChapter), false);
  write("worst-case-product-offer", worst_case_product_offer(records::ComicBundle{kComic, {kChapter}}), false);
  const std::vector<std::string> locators = {"https://a.example/"};
  write("worst-case-chapter", worst_case_chapter_manifest(filled(1), filled(2), filled(3), 3, locators), false);
  write("worst-case-comic", worst_case_comic_manifest(filled(1), filled(2), {filled(4)}, 2, filled(5)), false);
  write("worst-case-publisher", worst_case_publisher_manifest(4), false);

  // The measured catalogue of a comic's second chapter.
  async::Runtime runtime;
  // The first chapter and its comic manifest must be stored before measuring, as the catalogue is
  // built from the stored manifests plus the two passed in. The second chapter and the second
  // comic version are passed in without being stored.
  store.store(manifests::kChapterManifestDir, chapter);
  const Bytes32 comic_v1 = store.store(manifests::kComicManifestDir, store.comic(kComic, {hash_of(chapter)}));
  const auto second = store.chapter(kComic, 0xc2);
  auto catalog = ruded::testing::run_sync(
      runtime, build_measured_catalog(store.dir(), record, second,
                                      store.comic(kComic, {hash_of(chapter), hash_of(second)}, 2, comic_v1)));
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  ruded::testing::write_file(dir_.path() / "catalog.cbor", as_text(ruded::testing::canonical_bytes(*catalog)));
  // The catalogue is no SignedObject and has no kind, so write() cannot take it. The counts follow
  // from two chapters: one offer for each, three product offers over both, and two versions of the
  // comic manifest.
  objects_.push_back({{"name", "catalog"},
                      {"kind", "catalog"},
                      {"signed", false},
                      {"counts", {{"offers", 2}, {"product_offers", 3}, {"chapters", 2}, {"comic_history", 2}}}});

  const auto peer = check();
  EXPECT_EQ(peer.exit_code, 0) << peer.err;

  // The envelope opens with @hpke.
  const records::AccessGrant& grant = issued->issued.envelope.payload;
  // Byte values travel as hex because JSON has no byte type. The identifiers and hashes let the
  // script build the associated data itself, and the chapter key is the plaintext the envelope
  // should yield.
  const nlohmann::json envelope = {
      {"readerSecretKey", hex_encode(reader.secret_key.view())},
      {"chapterKey", hex_encode(record.payload.chapter_keys.at(kChapter).view())},
      {"publisherId", hex_encode(grant.publisher_id)},
      {"chapterId", hex_encode(grant.chapter_id)},
      {"offerHash", hex_encode(grant.offer_hash)},
      {"accessRequestHash", hex_encode(grant.access_request_hash)},
      {"readerPublicKey", hex_encode(grant.reader_public_key)},
      {"encapsulatedKey", hex_encode(grant.encapsulated_key)},
      {"ciphertext", hex_encode(grant.ciphertext)},
  };
  ruded::testing::write_file(dir_.path() / "envelope.json", envelope.dump());
  const auto node = ruded::testing::run_process(
      {"node", ruded::testing::test_dir() + "/native/author/key_envelope_open.mjs", (dir_.path() / "envelope.json").string()});
  EXPECT_EQ(node.exit_code, 0) << node.err;
  // The exact output is checked besides the exit code, so a script that ended early with code 0
  // would still fail.
  EXPECT_EQ(node.out, "opened\n");
}

// Shows that the peer can fail, without which its exit code 0 in the test above would prove
// little.
TEST_F(AuthorObjectsInteropTest, ThePeerRefusesAnAlteredObject) {
  AuthorVault record = make_record();
  auto offer = *sign_chapter_offer(record, kChapter, kSei, kNow, kNow + 1);
  // Adding a character keeps the object well formed, and write() encodes it canonically again, so
  // the stale signature is what is left to object to.
  offer.payload.payee += "0";  // the signature no longer covers it
  write("offer", offer);
  EXPECT_NE(check().exit_code, 0);
}

}  // namespace
}  // namespace ruded::author
