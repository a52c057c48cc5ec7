// The publishing records: canonical layouts (key orders, entry counts, fixed byte runs),
// what the readers accept and the texts with which they refuse, and round trips.
#include <gtest/gtest.h>

#include <limits>

#include "native/encoding/hex.hpp"
#include "native/records/catalog.hpp"
#include "native/records/content_descriptor.hpp"
#include "native/records/delegation.hpp"
#include "native/records/manifest_ref.hpp"
#include "native/records/manifests.hpp"
#include "native/records/offers.hpp"
#include "native/records/reader_library_records.hpp"
#include "record_edit.hpp"
#include "support/test_publisher.hpp"

namespace ruded::records {
namespace publishing_records_test {

using ruded::testing::filled;
using testing::canonical_outcome;
using testing::decode_outcome;
using testing::canonical_keys_in;
using testing::semantic;
using testing::text;
using testing::Tree;
using testing::uint;
using Keys = std::vector<std::string>;

const std::string kNonCanonical = "invalid protocol object: non-canonical CBOR";

template <class T>
Bytes canonical(const T& record) {
  return ruded::testing::canonical_bytes(record);
}

PageBlobDescriptor page(std::uint32_t index) {
  return {index, "original", "image/avif", 1000 + index, 1040 + index, filled(static_cast<std::uint8_t>(index)),
          {"ruded-author://blobs/x"}};
}

ChapterManifest chapter() {
  ChapterManifest m;
  m.publisher_id = filled(1);
  m.comic_id = filled(2);
  m.chapter_id = filled(3);
  m.title = "Chapter One";
  m.pages = {page(2), page(0), page(1)};
  m.sequence = 1;
  m.issued_at = 1'700'000'000;
  return m;
}

// The terms both offers share.
template <class Offer>
Offer with_terms(Offer o) {
  o.publisher_id = filled(1);
  o.rail = "free";
  o.network = "sei-pacific-1";
  o.asset = "SEI";
  o.payee = "0x0000000000000000000000000000000000000000";
  o.nonce = filled(9);
  o.issued_at = 100;
  o.expires_at = 86'500;
  return o;
}

ChapterOffer chapter_offer() {
  ChapterOffer o = with_terms(ChapterOffer{});
  o.chapter_id = filled(3);
  o.offer_version = 1;
  return o;
}

ProductOffer product_offer(AccessProduct product) {
  ProductOffer o = with_terms(ProductOffer{});
  o.product = std::move(product);
  return o;
}

TEST(PublishingRecordsTest, CanonicalKeyOrders) {
  const ruded::testing::TestPublisher publisher;
  ComicManifest full_comic = publisher.comic_payload(filled(2), 2, filled(5), 7);
  full_comic.content_language = "ja";
  full_comic.publisher_is_author = false;
  full_comic.author_name = "Mai";
  PublisherManifest with_objects = publisher.publisher_payload(1, std::nullopt);
  with_objects.authorized_objects = {filled(4)};
  CatalogEntry entry;
  entry.content_language = "ja";
  entry.author_name = "Mai";
  entry.tags = {"sea", "night"};
  PublisherCatalog catalog;
  AuthoritySet authority;
  ChapterKeyEnvelope key_envelope;
  struct Case {
    std::string what;
    Bytes bytes;
    Keys keys;
  };
  const Case cases[] = {
      {"publisher manifest", canonical(with_objects),
       {"version", "previous", "sequence", "issued_at", "author_onion", "display_name", "publisher_id",
        "root_public_key", "authorized_objects"}},
      {"comic manifest", canonical(full_comic),
       {"title", "summary", "version", "comic_id", "previous", "sequence", "issued_at", "author_name", "publisher_id",
        "content_language", "chapter_manifests", "publisher_is_author"}},
      {"chapter manifest", canonical(chapter()),
       {"offer", "pages", "title", "version", "comic_id", "previous", "sequence", "issued_at", "chapter_id",
        "publisher_id"}},
      {"page blob descriptor", canonical(page(0)),
       {"blob_id", "variant", "locators", "media_type", "page_index", "plaintext_size", "ciphertext_size"}},
      {"delegation", canonical(publisher.delegation_payload(filled(8), {Capability::SignOffer}, 1, 2)),
       {"version", "expires_at", "not_before", "capabilities", "publisher_id", "delegation_id",
        "delegate_public_key"}},
      {"revocation", canonical(publisher.revocation_payload(filled(8), 1)),
       {"reason", "version", "target_hash", "effective_at", "publisher_id"}},
      {"manifest ref", canonical(ManifestRef{1, {}}), {"sequence", "manifest_hash"}},
      {"publisher catalog", canonical(catalog),
       {"comics", "offers", "chapters", "publisher", "delegations", "revocations", "comic_history", "product_offers",
        "publisher_history"}},
      {"catalog entry", canonical(entry),
       {"tags", "version", "comic_id", "issued_at", "chapter_id", "author_name", "comic_title", "author_onion",
        "publisher_id", "chapter_title", "publisher_name", "content_language", "publisher_sequence",
        "comic_manifest_hash", "chapter_manifest_hash", "publisher_manifest_hash"}},
      {"authority set", canonical(authority), {"delegations", "revocations", "root_public_key", "authorized_objects"}},
      {"chapter key envelope", canonical(key_envelope), {"chapter_id", "chapter_key", "envelope_hash"}},
      {"content descriptor", canonical(ContentDescriptor{}),
       {"blob_id", "chunk_size", "size_bytes", "chunk_hashes", "content_root"}},
      {"chapter offer", canonical(chapter_offer()),
       {"rail", "asset", "nonce", "payee", "network", "version", "issued_at", "chapter_id", "expires_at",
        "amount_minor", "publisher_id", "offer_version"}},
      {"product offer", canonical(product_offer(ComicBundle{})),
       {"rail", "asset", "nonce", "payee", "network", "product", "version", "issued_at", "expires_at", "amount_minor",
        "publisher_id"}},
      {"prepaid balance fields", canonical(PrepaidBalance{}), {"comic_id", "chapter_ids", "unlock_count"}},
      {"subscription fields", canonical(MonthlySubscription{}), {"comic_id", "chapter_ids", "duration_secs"}},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_keys_in(c.bytes), c.keys) << c.what;
}

TEST(PublishingRecordsTest, PresenceRulesSetTheEntryCounts) {
  const ruded::testing::TestPublisher publisher;
  const auto head = [](const auto& record) { return canonical(record)[0]; };
  PublisherManifest pm = publisher.publisher_payload(1, std::nullopt, 0);
  EXPECT_EQ(head(pm), 0xa8);
  pm.authorized_objects = {filled(4)};
  EXPECT_EQ(head(pm), 0xa9);

  ComicManifest cm = publisher.comic_payload(filled(2), 1, std::nullopt, std::nullopt);
  EXPECT_EQ(head(cm), 0xa8);
  cm.issued_at = 5;
  EXPECT_EQ(head(cm), 0xa9);
  for (const char* language : {"EN", "en-GB", " en", "zh-Hans"}) {
    ComicManifest other = cm;
    other.content_language = language;
    EXPECT_EQ(head(other), 0xaa) << language;
  }
  cm.content_language = "vi";
  cm.publisher_is_author = false;
  cm.author_name = "An";
  EXPECT_EQ(head(cm), 0xac);
  EXPECT_EQ(canonical_keys_in(canonical(cm)).back(), "publisher_is_author");

  ChapterManifest ch = chapter();
  EXPECT_EQ(head(ch), 0xaa);
  ch.issued_at.reset();
  EXPECT_EQ(head(ch), 0xa9);

  CatalogEntry entry;
  EXPECT_EQ(head(entry), 0xad);
  entry.content_language = "EN";
  entry.author_name = "Mai";
  entry.tags = {"b", "a"};
  EXPECT_EQ(head(entry), 0xb0);

  ChapterOffer offer = chapter_offer();
  EXPECT_EQ(head(offer), 0xac);
  offer.issued_at.reset();
  offer.offer_version.reset();
  EXPECT_EQ(head(offer), 0xaa);
}

TEST(PublishingRecordsTest, FixedByteRuns) {
  const ruded::testing::TestPublisher publisher;
  const auto hex = [](const auto& record) { return encoding::hex_encode(canonical(record)); };
  // Capabilities keep the author's order: 0x82, 0x69 "SignOffer", 0x6B "SignCatalog".
  const auto delegation = publisher.delegation_payload(Bytes32{}, {Capability::SignOffer, Capability::SignCatalog}, 1, 2);
  EXPECT_TRUE(hex(delegation).starts_with("a767" "76657273696f6e" "01" "6a" "657870697265735f6174"));
  EXPECT_NE(hex(delegation).find("82" "69" "5369676e4f66666572" "6b" "5369676e436174616c6f67"), std::string::npos);
  const auto revocation = publisher.revocation_payload(filled(1), 1, "lost");
  EXPECT_TRUE(hex(revocation).starts_with("a566" "726561736f6e" "64" "6c6f7374"));
  // ManifestRef of sequence 1 and a zero hash: 59 bytes.
  const Bytes ref = canonical(ManifestRef{1, {}});
  EXPECT_EQ(encoding::hex_encode(ref),
            "a2" "6873657175656e6365" "01" "6d6d616e69666573745f68617368" "9820" + std::string(64, '0'));
  EXPECT_EQ(ref.size(), 59u);
  EXPECT_TRUE(hex(ManifestRef{std::numeric_limits<std::uint64_t>::max(), {}}).find("1bffffffffffffffff") !=
              std::string::npos);
  // A bundle with one chapter: A1, "ComicBundle", A2, "comic_id" 32 integers, "chapter_ids" [32 integers].
  const auto repeat = [](std::string_view digits, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += digits;
    return out;
  };
  const AccessProduct bundle = ComicBundle{filled(1), {filled(2)}};
  EXPECT_EQ(encoding::hex_encode(canonical(bundle)), "a1" "6b436f6d696342756e646c65" "a2" "68636f6d69635f6964" "9820" +
                                                         repeat("01", 32) + "6b636861707465725f696473" "81" "9820" +
                                                         repeat("02", 32));
  EXPECT_TRUE(encoding::hex_encode(canonical(AccessProduct{MonthlySubscription{}})).starts_with("a173"));
  EXPECT_TRUE(encoding::hex_encode(canonical(AccessProduct{PrepaidBalance{}})).starts_with("a16e"));
  // Amounts: 2^64 - 1 plain, 2^64 as tag 2 over nine bytes.
  ChapterOffer offer = chapter_offer();
  offer.amount_minor = std::numeric_limits<std::uint64_t>::max();
  EXPECT_NE(hex(offer).find("6c616d6f756e745f6d696e6f72" "1bffffffffffffffff"), std::string::npos);
  offer.amount_minor = UInt128{1} << 64;
  EXPECT_NE(hex(offer).find("6c616d6f756e745f6d696e6f72" "c249010000000000000000"), std::string::npos);
  // Pages keep their list order; an empty page list and empty texts are single bytes.
  ChapterManifest ch = chapter();
  auto read = decode_cbor<ChapterManifest>(canonical(ch));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pages[0].page_index, 2u);
  ch.pages.clear();
  EXPECT_NE(hex(ch).find("657061676573" "80"), std::string::npos);
  EXPECT_EQ(hex(ch).substr(2, 14), "656f66666572f6");  // "offer", then null
}

TEST(PublishingRecordsTest, EveryRecordRoundTrips) {
  const ruded::testing::TestPublisher publisher;
  const auto delegation = publisher.delegation(filled(8), {Capability::SignChapter}, 1, 2);
  const auto revocation = publisher.revocation(filled(8), 3);
  PublisherCatalog catalog;
  catalog.publisher = ruded::testing::sign_with(publisher.root(), v1::kPublisherManifestKind,
                                                publisher.publisher_payload(1, std::nullopt));
  catalog.delegations = {delegation};
  catalog.revocations = {revocation};
  catalog.comics = {ruded::testing::sign_with(publisher.root(), v1::kComicManifestKind,
                                              publisher.comic_payload(filled(2), 1, std::nullopt, 5))};
  catalog.comic_history = catalog.comics;
  catalog.chapters = {ruded::testing::sign_with(publisher.root(), v1::kChapterManifestKind, chapter())};
  catalog.offers = {ruded::testing::sign_with(publisher.root(), v1::kChapterOfferKind, chapter_offer())};
  catalog.product_offers = {ruded::testing::sign_with(
      publisher.root(), v1::kProductOfferKind,
      product_offer(PrepaidBalance{filled(2), {filled(3), filled(3)}, std::numeric_limits<std::uint32_t>::max()}))};
  const Bytes catalog_bytes = canonical(catalog);
  auto read_catalog = from_canonical_cbor<PublisherCatalog>(catalog_bytes);
  ASSERT_TRUE(read_catalog) << read_catalog.error().display();
  EXPECT_EQ(*read_catalog, catalog);
  // The same list under two keys gives two identical arrays.
  EXPECT_EQ(canonical(catalog.comics), canonical(catalog.comic_history));

  AuthoritySet authority{publisher.root_public_key(), {delegation}, {revocation}, {filled(4), filled(4)}};
  EXPECT_EQ(decode_cbor<AuthoritySet>(canonical(authority)).value(), authority);
  ChapterKeyEnvelope key_envelope{filled(3), crypto::SecretKey32(filled(0x5e)), filled(6)};
  EXPECT_EQ(decode_cbor<ChapterKeyEnvelope>(canonical(key_envelope)).value(), key_envelope);
  const ContentDescriptor descriptor{filled(1), filled(2), 1ull << 40, 65536, {filled(3), filled(4)}};
  EXPECT_EQ(from_canonical_cbor<ContentDescriptor>(canonical(descriptor)).value(), descriptor);
  for (const AccessProduct& product :
       {AccessProduct{ComicBundle{filled(1), {}}}, AccessProduct{MonthlySubscription{filled(1), {filled(2)}, ~0ull}},
        AccessProduct{PrepaidBalance{filled(1), {filled(2)}, 3}}}) {
    const ProductOffer offer = product_offer(product);
    EXPECT_EQ(from_canonical_cbor<ProductOffer>(canonical(offer)).value(), offer);
  }
  ChapterOffer sparse = chapter_offer();
  sparse.issued_at.reset();
  sparse.offer_version.reset();
  sparse.version = 1;
  EXPECT_EQ(from_canonical_cbor<ChapterOffer>(canonical(sparse)).value(), sparse);
  const ManifestRef ref{std::numeric_limits<std::uint64_t>::max(), filled(0xff)};
  EXPECT_EQ(decode_cbor<ManifestRef>(canonical(ref)).value(), ref);
}

TEST(PublishingRecordsTest, ManifestReadersSettleAbsentKeysAndRefuseTheRest) {
  const ruded::testing::TestPublisher publisher;
  const Tree publisher_manifest = Tree::of(publisher.publisher_payload(1, std::nullopt));
  const Tree comic = Tree::of(publisher.comic_payload(filled(2), 1, std::nullopt, 5));
  const Tree chapter_tree = Tree::of(chapter());
  const Tree descriptor = Tree::of(page(0));
  struct Case {
    std::string what;
    std::string outcome;
    std::string expected;
  };
  const Case cases[] = {
      {"publisher manifest without authorized_objects",
       decode_outcome<PublisherManifest>(publisher_manifest.without("authorized_objects")), "ok"},
      {"publisher manifest without issued_at", decode_outcome<PublisherManifest>(publisher_manifest.without("issued_at")),
       semantic("missing field `issued_at`")},
      {"publisher manifest without author_onion",
       decode_outcome<PublisherManifest>(publisher_manifest.without("author_onion")),
       semantic("missing field `author_onion`")},
      {"publisher manifest with an empty author_onion",
       decode_outcome<PublisherManifest>(publisher_manifest.with("author_onion", text(""))), "ok"},
      {"publisher manifest key Display_name",
       decode_outcome<PublisherManifest>(publisher_manifest.plus("Display_name", text("x"))),
       semantic("unknown field `Display_name`, expected one of `version`, `publisher_id`, `root_public_key`, "
                "`display_name`, `author_onion`, `sequence`, `previous`, `issued_at`, `authorized_objects`")},
      {"publisher manifest key as a byte string",
       decode_outcome<PublisherManifest>(publisher_manifest.without("display_name")
                                             .plus(testing::byte_string(as_bytes("display_name")), text("x"))),
       "ok"},
      {"comic manifest of required keys only",
       decode_outcome<ComicManifest>(comic.without("issued_at").without("previous")), "ok"},
      {"comic manifest without chapter_manifests", decode_outcome<ComicManifest>(comic.without("chapter_manifests")),
       semantic("missing field `chapter_manifests`")},
      {"author_name null", decode_outcome<ComicManifest>(comic.with("author_name", CborValue::null())), "ok"},
      {"chapter manifest key Title", decode_outcome<ChapterManifest>(chapter_tree.plus("Title", text("x"))),
       semantic("unknown field `Title`, expected one of `version`, `publisher_id`, `comic_id`, `chapter_id`, "
                "`title`, `pages`, `offer`, `sequence`, `previous`, `issued_at`")},
      {"chapter manifest without pages", decode_outcome<ChapterManifest>(chapter_tree.without("pages")),
       semantic("missing field `pages`")},
      {"pages as an empty byte string",
       decode_outcome<ChapterManifest>(chapter_tree.with("pages", testing::byte_string({}))), "ok"},
      {"pages as the byte string 0x07",
       decode_outcome<ChapterManifest>(chapter_tree.with("pages", testing::byte_string(Bytes{7}))),
       semantic("invalid type: integer `7`, expected struct PageBlobDescriptor")},
      {"chapter manifest without offer and previous",
       decode_outcome<ChapterManifest>(chapter_tree.without("offer").without("previous")), "ok"},
      {"previous given as false", decode_outcome<ChapterManifest>(chapter_tree.with("previous", CborValue::boolean(false))),
       semantic("invalid type: boolean `false`, expected array")},
      {"second sequence", decode_outcome<ChapterManifest>(chapter_tree.plus("sequence", text("bad"))),
       semantic("duplicate field `sequence`")},
      {"page_index above 32 bits", decode_outcome<PageBlobDescriptor>(descriptor.with("page_index", uint(1ull << 32))),
       semantic("invalid value: integer `4294967296`, expected u32")},
      {"page_index of 32 bits", decode_outcome<PageBlobDescriptor>(descriptor.with("page_index", uint(4294967295u))),
       "ok"},
      {"descriptor without locators", decode_outcome<PageBlobDescriptor>(descriptor.without("locators")),
       semantic("missing field `locators`")},
      {"blob_id of 31 bytes", decode_outcome<PageBlobDescriptor>(descriptor.with("blob_id", testing::byte_string(Bytes(31, 1)))),
       semantic("invalid length 31, expected an array of length 32")},
      {"record as an array", decode_outcome<PageBlobDescriptor>(Tree(CborValue::array({}))),
       semantic("invalid type: sequence, expected map")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.what;
  // A boolean given as an integer or as null: "expected bool", at the item's offset.
  for (const CborValue& not_bool : {uint(1), CborValue::null()}) {
    const std::string outcome = decode_outcome<ComicManifest>(comic.with("publisher_is_author", not_bool));
    EXPECT_TRUE(outcome.starts_with("Semantic(Some(") && outcome.ends_with("), \"expected bool\")")) << outcome;
  }

  // What the decoder settles is refused by the canonical reader when the bytes differ.
  const auto read = decode_cbor<ComicManifest>(comic.without("issued_at").without("previous").bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content_language, "en");
  EXPECT_TRUE(read->publisher_is_author);
  EXPECT_FALSE(read->author_name || read->previous || read->issued_at);
  EXPECT_EQ(canonical_outcome<ComicManifest>(comic.with("content_language", text("en")).canonical()), kNonCanonical);
  EXPECT_EQ(canonical_outcome<ComicManifest>(comic.with("publisher_is_author", CborValue::boolean(true)).canonical()),
            kNonCanonical);
  EXPECT_EQ(canonical_outcome<ChapterManifest>(chapter_tree.without("offer").canonical()), kNonCanonical);
  EXPECT_EQ(canonical_outcome<PublisherManifest>(publisher_manifest.with("authorized_objects", CborValue::array({}))
                                                     .canonical()),
            kNonCanonical);
  EXPECT_EQ(canonical_outcome<ChapterManifest>(chapter_tree.with("pages", testing::byte_string({})).canonical()),
            kNonCanonical);
}

TEST(PublishingRecordsTest, AuthorityRecordReaders) {
  const ruded::testing::TestPublisher publisher;
  const Tree delegation = Tree::of(publisher.delegation_payload(filled(8), {Capability::SignOffer}, 1, 2));
  const Tree revocation = Tree::of(publisher.revocation_payload(filled(8), 1));
  const Tree authority = Tree::of(AuthoritySet{publisher.root_public_key(), {}, {}, {filled(1)}});
  const auto caps = [&](CborValue value) { return decode_outcome<Delegation>(delegation.with("capabilities", std::move(value))); };
  const auto nested = CborValue::map({{text("a"), CborValue::array({CborValue::map({})})}});
  struct Case {
    std::string what;
    std::string outcome;
    std::string expected;
  };
  const Case cases[] = {
      {"capability signOffer", caps(CborValue::array({text("signOffer")})),
       semantic("unknown variant `signOffer`, expected one of `SignCatalog`, `SignChapter`, `SignOffer`, "
                "`IssueAccess`")},
      {"capability as integer 2", caps(CborValue::array({uint(2)})), semantic("invalid type: integer `2`, expected enum")},
      {"capabilities as an empty byte string", caps(testing::byte_string({})), "ok"},
      {"capabilities as the byte string 0x02", caps(testing::byte_string(Bytes{2})),
       semantic("invalid type: integer `2`, expected enum Capability")},
      {"capabilities as text", caps(text("SignOffer")), semantic("invalid type: string, expected array")},
      {"capability twice", caps(CborValue::array({text("SignOffer"), text("SignOffer")})), "ok"},
      {"delegation without expires_at", decode_outcome<Delegation>(delegation.without("expires_at")),
       semantic("missing field `expires_at`")},
      {"delegation without version and expires_at",
       decode_outcome<Delegation>(delegation.without("expires_at").without("version")),
       semantic("missing field `version`")},
      {"delegation key Capabilities", decode_outcome<Delegation>(delegation.plus("Capabilities", CborValue::array({}))),
       semantic("unknown field `Capabilities`, expected one of `version`, `publisher_id`, `delegation_id`, "
                "`delegate_public_key`, `capabilities`, `not_before`, `expires_at`")},
      {"expires_at twice", decode_outcome<Delegation>(delegation.plus("expires_at", uint(3))),
       semantic("duplicate field `expires_at`")},
      {"not_before negative", decode_outcome<Delegation>(delegation.with("not_before", CborValue::integer(-1))),
       semantic("unexpected negative integer")},
      {"version 65536", decode_outcome<Delegation>(delegation.with("version", uint(65536))),
       semantic("invalid value: integer `65536`, expected u16")},
      {"revocation key note", decode_outcome<Revocation>(revocation.plus("note", text("x"))),
       semantic("unknown field `note`, expected one of `version`, `publisher_id`, `target_hash`, `effective_at`, "
                "`reason`")},
      {"revocation with an empty reason", decode_outcome<Revocation>(revocation.with("reason", text(""))), "ok"},
      {"authority set with a nested unknown key", decode_outcome<AuthoritySet>(authority.plus("note", nested)), "ok"},
      {"authority set without authorized_objects", decode_outcome<AuthoritySet>(authority.without("authorized_objects")),
       "ok"},
      {"authority set without revocations", decode_outcome<AuthoritySet>(authority.without("revocations")),
       semantic("missing field `revocations`")},
      {"authority set without delegations and revocations",
       decode_outcome<AuthoritySet>(authority.without("revocations").without("delegations")),
       semantic("missing field `delegations`")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.what;

  // An indefinite array of the same capabilities decodes like the definite one.
  Bytes indefinite = delegation.without("capabilities").bytes();
  indefinite[0] = 0xa7;
  for (const std::uint8_t b : Bytes{0x6c}) indefinite.push_back(b);
  indefinite.insert(indefinite.end(), {'c', 'a', 'p', 'a', 'b', 'i', 'l', 'i', 't', 'i', 'e', 's', 0x9f, 0x69, 'S',
                                       'i', 'g', 'n', 'O', 'f', 'f', 'e', 'r', 0xff});
  auto read = decode_cbor<Delegation>(indefinite);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->capabilities, std::vector{Capability::SignOffer});
}

TEST(PublishingRecordsTest, CatalogueAndVaultRecordReaders) {
  const ruded::testing::TestPublisher publisher;
  PublisherCatalog catalog;
  catalog.publisher = ruded::testing::sign_with(publisher.root(), v1::kPublisherManifestKind,
                                                publisher.publisher_payload(1, std::nullopt));
  catalog.chapters = {ruded::testing::sign_with(publisher.root(), v1::kChapterManifestKind, chapter())};
  const Tree tree = Tree::of(catalog);
  const Tree ref = Tree::of(ManifestRef{1, filled(1)});
  const Tree key_envelope = Tree::of(ChapterKeyEnvelope{filled(3), crypto::SecretKey32(filled(4)), filled(5)});
  const Tree descriptor = Tree::of(ContentDescriptor{filled(1), filled(2), 3, 4, {}});
  Tree bad_chapter = Tree::of(catalog.chapters[0]).plus("extra", uint(1));
  struct Case {
    std::string what;
    std::string outcome;
    std::string expected;
  };
  const std::string catalog_keys =
      "`publisher`, `publisher_history`, `delegations`, `revocations`, `comics`, `comic_history`, `chapters`, "
      "`offers`, `product_offers`";
  const Case cases[] = {
      {"catalogue with empty lists", canonical_outcome<PublisherCatalog>(tree.canonical()), "ok"},
      {"catalogue without the optional lists",
       decode_outcome<PublisherCatalog>(tree.without("publisher_history").without("comic_history").without("product_offers")),
       "ok"},
      {"catalogue without product_offers, canonically",
       canonical_outcome<PublisherCatalog>(tree.without("product_offers").canonical()), kNonCanonical},
      {"catalogue without offers", decode_outcome<PublisherCatalog>(tree.without("offers")),
       semantic("missing field `offers`")},
      {"catalogue without publisher and chapters",
       decode_outcome<PublisherCatalog>(tree.without("publisher").without("chapters")),
       semantic("missing field `publisher`")},
      {"catalogue with an extra key", decode_outcome<PublisherCatalog>(tree.plus("extra", uint(1))),
       semantic("unknown field `extra`, expected one of " + catalog_keys)},
      {"publisher as an array", decode_outcome<PublisherCatalog>(tree.with("publisher", CborValue::array({}))),
       semantic("invalid type: sequence, expected map")},
      {"chapter envelope with an extra key",
       decode_outcome<PublisherCatalog>(tree.with("chapters", CborValue::array({bad_chapter.value()}))),
       semantic("unknown field `extra`, expected one of `version`, `kind`, `signer_public_key`, `payload`, "
                "`signature`")},
      {"chapters as a non-empty byte string",
       decode_outcome<PublisherCatalog>(tree.with("chapters", testing::byte_string(Bytes{5}))),
       semantic("invalid type: integer `5`, expected struct SignedObject")},
      {"manifest ref with a third entry",
       decode_outcome<ManifestRef>(ref.plus("chapter_id", CborValue::byte_array(filled(1)))), "ok"},
      {"empty manifest ref", decode_outcome<ManifestRef>(Tree(CborValue::map({}))), semantic("missing field `sequence`")},
      {"manifest ref of sequence alone", decode_outcome<ManifestRef>(ref.without("manifest_hash")),
       semantic("missing field `manifest_hash`")},
      {"manifest ref with sequence twice", decode_outcome<ManifestRef>(ref.plus("sequence", uint(2))),
       semantic("duplicate field `sequence`")},
      {"manifest ref with Sequence", decode_outcome<ManifestRef>(ref.without("sequence").plus("Sequence", uint(1))),
       semantic("missing field `sequence`")},
      {"manifest ref as an array", decode_outcome<ManifestRef>(Tree(CborValue::array({uint(1)}))),
       semantic("invalid type: sequence, expected map")},
      {"key envelope with a note", decode_outcome<ChapterKeyEnvelope>(key_envelope.plus("note", text("x"))), "ok"},
      {"key envelope without chapter_key", decode_outcome<ChapterKeyEnvelope>(key_envelope.without("chapter_key")),
       semantic("missing field `chapter_key`")},
      {"key envelope of no keys", decode_outcome<ChapterKeyEnvelope>(Tree(CborValue::map({}))),
       semantic("missing field `chapter_id`")},
      {"chapter key of 16 bytes",
       decode_outcome<ChapterKeyEnvelope>(key_envelope.with("chapter_key", CborValue::byte_array(ByteView(Bytes(16, 1))))),
       semantic("invalid length 16, expected an array of length 32")},
      {"chunk_size above 32 bits", decode_outcome<ContentDescriptor>(descriptor.with("chunk_size", uint(1ull << 32))),
       semantic("invalid value: integer `4294967296`, expected u32")},
      {"size_bytes above 32 bits", decode_outcome<ContentDescriptor>(descriptor.with("size_bytes", uint(1ull << 32))),
       "ok"},
      {"descriptor key chunk_hash", decode_outcome<ContentDescriptor>(descriptor.plus("chunk_hash", CborValue::array({}))),
       semantic("unknown field `chunk_hash`, expected one of `content_root`, `blob_id`, `size_bytes`, `chunk_size`, "
                "`chunk_hashes`")},
      {"descriptor key chunk_hashes as bytes",
       decode_outcome<ContentDescriptor>(descriptor.without("chunk_hashes")
                                             .plus(testing::byte_string(as_bytes("chunk_hashes")), CborValue::array({}))),
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.what;
}

TEST(PublishingRecordsTest, OfferAndProductReaders) {
  const Tree offer = Tree::of(chapter_offer());
  const Tree product = Tree::of(product_offer(ComicBundle{filled(1), {filled(2)}}));
  const auto with_product = [&](CborValue value) { return decode_outcome<ProductOffer>(product.with("product", std::move(value))); };
  const auto content = [&](std::string_view variant, CborValue value) {
    return with_product(CborValue::map({{text(variant), std::move(value)}}));
  };
  const CborValue comic_id = CborValue::byte_array(filled(1));
  const auto fields = [&](std::initializer_list<std::pair<std::string_view, CborValue>> entries) {
    std::vector<CborEntry> list;
    for (const auto& [k, v] : entries) list.push_back({text(k), v});
    return CborValue::map(std::move(list));
  };
  const std::string chapter_offer_keys =
      "`version`, `publisher_id`, `chapter_id`, `rail`, `network`, `asset`, `amount_minor`, `payee`, `nonce`, "
      "`issued_at`, `expires_at`, `offer_version`";
  const std::string product_offer_keys =
      "`version`, `publisher_id`, `product`, `rail`, `network`, `asset`, `amount_minor`, `payee`, `nonce`, "
      "`issued_at`, `expires_at`";
  struct Case {
    std::string what;
    std::string outcome;
    std::string expected;
  };
  const Case cases[] = {
      {"chapter offer with issued_at null", decode_outcome<ChapterOffer>(offer.with("issued_at", CborValue::null())), "ok"},
      {"chapter offer without issued_at and offer_version",
       decode_outcome<ChapterOffer>(offer.without("issued_at").without("offer_version")), "ok"},
      {"negative amount", decode_outcome<ChapterOffer>(offer.with("amount_minor", CborValue::integer(-1))),
       semantic("unexpected negative integer")},
      {"expires_at of 2^64",
       decode_outcome<ChapterOffer>(offer.with("expires_at", CborValue::integer(Int128{1} << 64))),
       semantic("integer too large")},
      {"chapter offer key price", decode_outcome<ChapterOffer>(offer.plus("price", uint(1))),
       semantic("unknown field `price`, expected one of " + chapter_offer_keys)},
      {"nonce twice", decode_outcome<ChapterOffer>(offer.plus("nonce", uint(1))), semantic("duplicate field `nonce`")},
      {"issued_at twice after a null",
       decode_outcome<ChapterOffer>(offer.with("issued_at", CborValue::null()).plus("issued_at", uint(1))),
       semantic("duplicate field `issued_at`")},
      {"chapter offer without payee", decode_outcome<ChapterOffer>(offer.without("payee")), semantic("missing field `payee`")},
      {"chapter offer without rail and payee", decode_outcome<ChapterOffer>(offer.without("payee").without("rail")),
       semantic("missing field `rail`")},
      {"rail as integer 1", decode_outcome<ChapterOffer>(offer.with("rail", uint(1))),
       semantic("invalid type: integer `1`, expected string")},
      {"publisher_id as 32 bytes", decode_outcome<ChapterOffer>(offer.with("publisher_id", testing::byte_string(filled(1)))),
       "ok"},
      {"product offer without issued_at", decode_outcome<ProductOffer>(product.without("issued_at")),
       semantic("missing field `issued_at`")},
      {"product offer issued_at null", decode_outcome<ProductOffer>(product.with("issued_at", CborValue::null())),
       semantic("invalid type: null, expected integer")},
      {"product offer key offer_version", decode_outcome<ProductOffer>(product.plus("offer_version", uint(1))),
       semantic("unknown field `offer_version`, expected one of " + product_offer_keys)},
      {"product offer without product and nonce",
       decode_outcome<ProductOffer>(product.without("nonce").without("product")), semantic("missing field `product`")},
      {"bundle fields out of order",
       content("ComicBundle", fields({{"chapter_ids", CborValue::array({})}, {"comic_id", comic_id}})), "ok"},
      {"bundle with an unknown nested key",
       content("ComicBundle", fields({{"comic_id", comic_id},
                                      {"chapter_ids", CborValue::array({})},
                                      {"unlock_count", CborValue::map({{uint(1), CborValue::array({})}})}})),
       "ok"},
      {"comic_id twice",
       content("ComicBundle", fields({{"comic_id", comic_id}, {"comic_id", comic_id}, {"chapter_ids", CborValue::array({})}})),
       semantic("duplicate field `comic_id`")},
      {"subscription of comic_id only", content("MonthlySubscription", fields({{"comic_id", comic_id}})),
       semantic("missing field `chapter_ids`")},
      {"balance without unlock_count",
       content("PrepaidBalance", fields({{"comic_id", comic_id}, {"chapter_ids", CborValue::array({})}})),
       semantic("missing field `unlock_count`")},
      {"bundle as an array", content("ComicBundle", CborValue::array({comic_id, CborValue::array({})})), "ok"},
      {"balance as an array of one", content("PrepaidBalance", CborValue::array({comic_id})),
       semantic("invalid length 1, expected struct variant AccessProduct::PrepaidBalance with 3 elements")},
      {"subscription as an array of two", content("MonthlySubscription", CborValue::array({comic_id, CborValue::array({})})),
       semantic("invalid length 2, expected struct variant AccessProduct::MonthlySubscription with 3 elements")},
      {"subscription as an array of three",
       content("MonthlySubscription", CborValue::array({comic_id, CborValue::array({}), uint(30)})), "ok"},
      {"variant key 0", with_product(CborValue::map({{uint(0), CborValue::map({})}})),
       semantic("invalid type: integer `0`, expected str or bytes")},
      {"variant comicbundle", content("comicbundle", CborValue::map({})),
       semantic("unknown variant `comicbundle`, expected one of `ComicBundle`, `MonthlySubscription`, `PrepaidBalance`")},
      {"variant name with a space", content("ComicBundle ", CborValue::map({})),
       semantic("unknown variant `ComicBundle `, expected one of `ComicBundle`, `MonthlySubscription`, `PrepaidBalance`")},
      {"variant name as bytes",
       with_product(CborValue::map({{testing::byte_string(as_bytes("PrepaidBalance")), CborValue::array({comic_id, CborValue::array({}), uint(1)})}})),
       "ok"},
      {"envelope of two entries",
       with_product(CborValue::map({{text("ComicBundle"), CborValue::map({})}, {text("PrepaidBalance"), CborValue::map({})}})),
       semantic("invalid type: map, expected enum")},
      {"empty envelope", with_product(CborValue::map({})), semantic("invalid type: map, expected enum")},
      {"envelope as an array", with_product(CborValue::array({})), semantic("invalid type: sequence, expected enum")},
      {"null content", content("ComicBundle", CborValue::null()),
       semantic("invalid type: Option value, expected struct variant AccessProduct::ComicBundle")},
      {"tag in front of the content", content("ComicBundle", CborValue::tag(55799, CborValue::map({}))),
       semantic("invalid type: enum, expected struct variant AccessProduct::ComicBundle")},
      {"tag in front of the product",
       with_product(CborValue::tag(55799, CborValue::map({{text("ComicBundle"), CborValue::array({comic_id, CborValue::array({})})}}))),
       "ok"},
      {"unlock_count of 32 bits",
       content("PrepaidBalance", CborValue::array({comic_id, CborValue::array({}), uint(4294967295u)})), "ok"},
      {"unlock_count above 32 bits",
       content("PrepaidBalance", CborValue::array({comic_id, CborValue::array({}), uint(1ull << 32)})),
       semantic("invalid value: integer `4294967296`, expected u32")},
      {"largest duration",
       content("MonthlySubscription", CborValue::array({comic_id, CborValue::array({}), uint(~0ull)})), "ok"},
      {"negative duration",
       content("MonthlySubscription", CborValue::array({comic_id, CborValue::array({}), CborValue::integer(-1)})),
       semantic("unexpected negative integer")},
      {"comic_id of 31 integers",
       content("ComicBundle", CborValue::array({CborValue::byte_array(ByteView(Bytes(31, 1))), CborValue::array({})})),
       semantic("invalid length 31, expected an array of length 32")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.what;

  // What the readers tolerate, the canonical reader refuses.
  EXPECT_EQ(canonical_outcome<ChapterOffer>(offer.with("issued_at", CborValue::null()).canonical()), kNonCanonical);
  // 40,000 chapter identifiers read completely though fewer places are reserved ahead.
  std::vector<Bytes32> many(40'000, filled(7));
  const ProductOffer big = product_offer(ComicBundle{filled(1), many});
  auto read = from_canonical_cbor<ProductOffer>(canonical(big));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<ComicBundle>(read->product).chapter_ids.size(), 40'000u);
}

}  // namespace publishing_records_test
}  // namespace ruded::records
