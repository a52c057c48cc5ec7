/*
 * Checks that a record has exactly one accepted CBOR form, and that writing, strict reading,
 * hashing and writing into a secret buffer agree on it. The refusal tests start from the writer's
 * form, change how a value is written but not the value, and expect "non-canonical CBOR"; input
 * that does not decode gives a different message, which keeps the two kinds of refusal apart. A
 * small record with a codec that can fail drives the writer's error path through the same
 * functions.
 */
#include "native/records/canonical.hpp"

#include <gtest/gtest.h>

#include "native/crypto/sha256.hpp"
#include "native/records/cbor_test_support.hpp"
#include "native/records/test_records.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// The version stays at its default, which the tests read as 1. A sequence of 5 fits in a one-byte
// head, so a test can widen it, and 64 signature bytes give the head 58 40 that another test
// searches for.
Envelope envelope() {
  Envelope e;
  e.kind = "comic-manifest";
  for (std::size_t i = 0; i < 32; ++i) e.signer_public_key[i] = static_cast<std::uint8_t>(i * 9);
  e.payload = {5, "Title"};
  e.signature = Bytes(64, 0x5a);
  return e;
}

// message() lacks the "invalid protocol object: " prefix that display() puts in front.
std::string message_of(const Result<Envelope>& r) { return r ? "ok" : r.error().message(); }

TEST(CanonicalTest, EncodesDecodesAndHashes) {
  const Envelope e = envelope();
  auto bytes = to_canonical_cbor(e);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_canonical_cbor(e).value(), *bytes);
  // Keys in canonical order: kind, payload, version, signature, signer_public_key.
  EXPECT_EQ(hex_of(ByteView(*bytes).first(6)), "a5646b696e64");
  auto back = from_canonical_cbor<Envelope>(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, e);
  auto hash = object_hash(e);
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, crypto::sha256(*bytes));
  Envelope other = e;
  other.signature[0] ^= 1;
  EXPECT_NE(object_hash(other).value(), *hash);
}

// The canonical tree of the envelope with one entry's value replaced.
CborValue envelope_tree_with(std::string_view key, CborValue value) {
  CborValue tree = *to_cbor_value(envelope());
  for (CborEntry& e : tree.mutable_entries()) {
    if (e.key.as_text() == key) e.value = value;
  }
  return tree;
}

TEST(CanonicalTest, RefusesEveryOtherEncodingOfTheSameValue) {
  const Bytes canonical = to_canonical_cbor(envelope()).value();
  // Swaps the first match in the hex text. The patterns start with a whole encoded key so that the
  // match falls on the intended entry. When a pattern is absent, the expectation fails and replace
  // then throws std::out_of_range.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string h = hex_of(canonical);
    const auto at = h.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    h.replace(at, from.size(), to);
    return hex(h);
  };
  const std::string version = hex_of(canonical_cbor(CborValue::text("version")));
  const std::string kind = hex_of(canonical_cbor(CborValue::text("kind")));
  const std::string sequence = hex_of(canonical_cbor(CborValue::text("sequence")));
  const std::string manifest = hex_of(canonical_cbor(CborValue::text("comic-manifest")));
  Bytes trailing = canonical;
  trailing.push_back(0x00);
  // Held in a local because begin and end must come from one array; two calls to envelope() would
  // give iterators into different temporaries.
  const Bytes32 signer = envelope().signer_public_key;
  const Bytes key_bytes(signer.begin(), signer.end());
  Bytes unsorted;
  {
    const CborValue tree = *to_cbor_value(envelope());
    write_cbor(tree, unsorted);  // declaration order
  }
  // These spell the same envelope in other ways. 1805 is 5 with its value in an extra byte, 7f and
  // ff wrap the text as a single chunk, 47 in place of 67 turns a seven-letter text into seven
  // bytes, and tag 2 over the byte 1 is the bignum 1.
  const std::vector<std::pair<std::string, Bytes>> variants = {
      {"a byte after the item", trailing},
      {"an integer in a longer head", replaced(sequence + "05", sequence + "1805")},
      {"a text in indefinite form", replaced(kind + manifest, kind + "7f" + manifest + "ff")},
      {"a tag in front", hex("d9d9f7" + hex_of(canonical))},
      {"a key as a byte string", replaced(version + "01", "47" + version.substr(2) + "01")},
      {"keys out of canonical order", unsorted},
      {"the signer key as a byte string", canonical_cbor(envelope_tree_with("signer_public_key", CborValue::bytes(key_bytes)))},
      {"the signature as an array", canonical_cbor(envelope_tree_with("signature", CborValue::byte_array(Bytes(64, 0x5a))))},
      {"the version as a bignum", canonical_cbor(envelope_tree_with("version", CborValue::tag(2, CborValue::bytes(Bytes{1}))))},
  };
  for (const auto& [what, bytes] : variants) {
    auto decoded = from_canonical_cbor<Envelope>(bytes);
    // A decoding failure would carry "CBOR decoding:" in its message, so this exact text shows
    // that the value was read and then refused for its form.
    EXPECT_EQ(message_of(decoded), "non-canonical CBOR") << what;
  }
}

TEST(CanonicalTest, RefusesFormsThatTheWriterWouldNotProduce) {
  const std::string version = hex_of(canonical_cbor(CborValue::text("version"))) + "01";
  const std::string previous = hex_of(canonical_cbor(CborValue::text("previous")));
  const std::string tags = hex_of(canonical_cbor(CborValue::text("tags"))) + "80";
  const std::string limit = hex_of(canonical_cbor(CborValue::text("limit"))) + "0a";
  const std::string language = hex_of(canonical_cbor(CborValue::text("content_language")));
  // Sample's default record by hand, keys by length: tags 4, limit 5, version 7, previous 8. a4
  // counts the four entries; the variants below use a3 or a5 to match theirs, or they would fail
  // on the count instead.
  const std::string base = "a4" + tags + limit + version + previous + "f6";
  EXPECT_EQ(from_canonical_cbor<Sample>(hex(base)).value(), Sample{});
  const auto refused = [](const std::string& h) {
    auto r = from_canonical_cbor<Sample>(hex(h));
    return r ? "ok" : r.error().message();
  };
  // `previous` left out (the writer writes null); a default written out; a skipped key in
  // a tolerant record.
  EXPECT_EQ(refused("a3" + tags + limit + version), "non-canonical CBOR");
  EXPECT_EQ(refused("a5" + tags + limit + version + previous + "f6" + language + "62656e"), "non-canonical CBOR");
  const std::string ref = hex_of(canonical_cbor(*to_cbor_value(Tolerant{3, {}})));
  EXPECT_TRUE(from_canonical_cbor<Tolerant>(hex(ref)));
  // ref.substr(2) drops the old map head, since a3 already counts the extra entry. The decoder
  // skips x, so it is gone when the value is written again and the bytes differ.
  std::string extra = "a3" + hex_of(canonical_cbor(CborValue::text("x"))) + "01" + ref.substr(2);
  EXPECT_EQ(from_canonical_cbor<Tolerant>(hex(extra)).error().message(), "non-canonical CBOR");
  // A unit variant as a one-entry map, a struct variant as an array, a bare variant name.
  const std::string offer = hex_of(canonical_cbor(CborValue::text("SignOffer")));
  EXPECT_TRUE(from_canonical_cbor<Capability>(hex(offer)));
  EXPECT_EQ(from_canonical_cbor<Capability>(hex("a1" + offer + "f6")).error().message(), "non-canonical CBOR");
  const Bytes product = to_canonical_cbor(AccessProduct{ComicBundle{}}).value();
  EXPECT_TRUE(from_canonical_cbor<AccessProduct>(product));
  const std::string name = hex_of(canonical_cbor(CborValue::text("ComicBundle")));
  // 82 opens an array of the two fields, 9820 an array of 0x20 = 32 elements, the 64 zero digits
  // are 32 one-byte integers, and 80 is an empty list.
  const std::string as_array = "a1" + name + "82" + "9820" + std::string(64, '0') + "80";
  EXPECT_EQ(from_canonical_cbor<AccessProduct>(hex(as_array)).error().message(), "non-canonical CBOR");
  EXPECT_EQ(from_canonical_cbor<AccessProduct>(ByteView(product).subspan(1)).error().message(), "non-canonical CBOR");
}

TEST(CanonicalTest, ReportsDecodeErrorsWithTheirText) {
  const auto display = [](std::string_view h) {
    auto r = from_canonical_cbor<Envelope>(hex(h));
    return r ? "ok" : r.error().display();
  };
  // An empty map lacks all the fields; version is the one reported, although kind comes first in
  // the canonical bytes.
  EXPECT_EQ(display("a0"), "invalid protocol object: CBOR decoding: Semantic(None, \"missing field `version`\")");
  EXPECT_EQ(display("85"), "invalid protocol object: CBOR decoding: Semantic(None, \"invalid type: sequence, expected map\")");
  EXPECT_EQ(display(""),
            "invalid protocol object: CBOR decoding: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
  EXPECT_EQ(display("1c"), "invalid protocol object: CBOR decoding: Syntax(0)");
  const Bytes bytes = to_canonical_cbor(envelope()).value();
  // A changed head (the map's count) is refused before any signature could be looked at;
  // a changed signature byte is still canonical.
  Bytes head = bytes;
  head[0] = 0xa4;
  EXPECT_FALSE(from_canonical_cbor<Envelope>(head));
  // 58 40 is the head of a 64-byte string. Dividing by 2 turns the hex position into a byte index,
  // and 2 more steps over the head to the first signature byte.
  const std::size_t at = hex_of(bytes).find("5840") / 2 + 2;
  Bytes signature = bytes;
  signature[at] ^= 0x01;
  auto changed = from_canonical_cbor<Envelope>(signature);
  // Strict reading compares form and verifies no signature, so a caller still has to do that.
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->signature, envelope().signature);
}

// A custom codec whose writer can fail.
struct Refusing {
  int value = 0;
  friend bool operator==(const Refusing&, const Refusing&) = default;
};
struct RefusingCodec {
  using value_type = Refusing;
  static ValueResult to_value(const Refusing& r) {
    if (r.value < 0) return std::unexpected(CborWriteError{"negative value"});
    return CborValue::unsigned_integer(static_cast<std::uint64_t>(r.value));
  }
  static DecodeStatus decode(RecordDecoder& d, Refusing& out) {
    auto v = decode_cbor_u32(d);
    if (!v) return decode_failure(std::move(v.error()));
    out.value = static_cast<int>(*v);
    return {};
  }
  static std::string expecting() { return "refusing"; }
};
struct Holder {
  Refusing inner;
  std::vector<Refusing> list;
  friend bool operator==(const Holder&, const Holder&) = default;
};
// The failing codec is used directly and inside ListCodec, so an error can start at either depth.
constexpr auto describe(For<Holder>) {
  return record<Holder>("Holder", UnknownKeys::Refuse, field("inner", &Holder::inner, codec<RefusingCodec>),
                        field("list", &Holder::list, codec<ListCodec<Refusing, RefusingCodec>>));
}

TEST(CanonicalTest, WriterFailuresPassUpUnchanged) {
  Holder ok{{1}, {{2}}};
  auto bytes = to_canonical_cbor(ok);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(from_canonical_cbor<Holder>(*bytes).value(), ok);
  // The second list element alone is bad, so the failure comes from inside the list while the
  // other values are fine, and the message comes back without a field name or index.
  Holder bad{{1}, {{2}, {-1}}};
  auto refused = to_canonical_cbor(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid protocol object: CBOR serialization: negative value");
  EXPECT_EQ(object_hash(bad).error().message(), "CBOR serialization: negative value");
}

TEST(CanonicalTest, SecretRecordsGiveTheSameBytesInAWipingBuffer) {
  const Everything e = [] {
    Everything x;
    x.id.fill(0x42);
    x.vault = Bytes(5000, 0x17);  // beyond the first block
    return x;
  }();
  auto secret = to_canonical_cbor_secret(e);
  ASSERT_TRUE(secret);
  const Bytes plain = to_canonical_cbor(e).value();
  EXPECT_EQ(Bytes(secret->view().begin(), secret->view().end()), plain);
  // Through the tree, for a record whose writer needs one.
  const Holder holder{{3}, {}};
  auto via_tree = to_canonical_cbor_secret(holder);
  ASSERT_TRUE(via_tree);
  EXPECT_EQ(Bytes(via_tree->view().begin(), via_tree->view().end()), to_canonical_cbor(holder).value());
  // A writer failure comes back as an error with the same text as from the plain writer, not as a
  // partly filled buffer.
  EXPECT_EQ(to_canonical_cbor_secret(Holder{{-1}, {}}).error().message(), "CBOR serialization: negative value");
}

}  // namespace
}  // namespace ruded::records
