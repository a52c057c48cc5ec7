#include "native/v1/signed_object.hpp"

#include <gtest/gtest.h>

#include "native/encoding/hex.hpp"
#include "native/records/catalog.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/records/offers.hpp"
#include "support/test_publisher.hpp"

namespace ruded::v1 {
namespace {

using records::Capability;
using testing::TestPublisher;

// 0x85, the label "ruded-signed-object-v1" as 22 integers (head 0x96, each byte 0x18 c),
// then the version 0x01.
Bytes common_prefix() {
  Bytes prefix{0x85, 0x96};
  for (const char c : kSignedObjectDomain) {
    prefix.push_back(0x18);
    prefix.push_back(static_cast<std::uint8_t>(c));
  }
  prefix.push_back(0x01);
  return prefix;
}

std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().display(); }

class SignedObjectTest : public ::testing::Test {
 protected:
  TestPublisher publisher_;
  SignedObject<records::Revocation> revocation_ = publisher_.revocation(testing::filled(0x07), 1234, "lost laptop");
};

TEST_F(SignedObjectTest, SigningInputHasItsFixedLayout) {
  const Bytes prefix = common_prefix();
  ASSERT_EQ(prefix.size(), 47u);
  auto bytes = signing_bytes(revocation_.signing_input());
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 47u);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 47), prefix);
  // Then the kind as text, the key as 32 integers and the payload as in the envelope.
  Bytes expected = prefix;
  expected.push_back(0x6a);
  for (const char c : std::string_view("revocation")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.insert(expected.end(), {0x98, 0x20});
  for (const std::uint8_t b : revocation_.signer_public_key) {
    if (b >= 24) expected.push_back(0x18);
    expected.push_back(b);
  }
  const Bytes payload = testing::canonical_bytes(revocation_.payload);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(encoding::hex_encode(*bytes), encoding::hex_encode(expected));
  // The payload is byte for byte the value under "payload" in the canonical envelope.
  const Bytes envelope = testing::canonical_bytes(revocation_);
  EXPECT_NE(std::search(envelope.begin(), envelope.end(), payload.begin(), payload.end()), envelope.end());
}

TEST_F(SignedObjectTest, KeysAndKindsTakeTheirShortestHeads) {
  // A key of zero bytes is 0x98 0x20 and 32 bytes 0x00; a kind of 24 bytes takes a two-byte head.
  const records::Revocation payload = revocation_.payload;
  const SigningInput<records::Revocation> zero_key{"", Bytes32{}, payload};
  auto bytes = signing_bytes(zero_key);
  ASSERT_TRUE(bytes);
  Bytes expected = common_prefix();
  expected.push_back(0x60);
  expected.insert(expected.end(), {0x98, 0x20});
  expected.insert(expected.end(), 32, 0x00);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

  const std::string long_kind(24, 'k');
  const SigningInput<records::Revocation> long_input{long_kind, Bytes32{}, payload};
  EXPECT_EQ((*signing_bytes(long_input))[47], 0x78);
  EXPECT_EQ((*signing_bytes(long_input))[48], 24);
}

TEST_F(SignedObjectTest, SignsDeterministicallyAndVerifies) {
  EXPECT_EQ(revocation_.version, 1);
  EXPECT_EQ(revocation_.kind, "revocation");
  EXPECT_EQ(revocation_.signer_public_key, publisher_.root_public_key());
  EXPECT_EQ(revocation_.signature.size(), 64u);
  EXPECT_TRUE(revocation_.verify_signature());
  EXPECT_EQ(testing::canonical_bytes(publisher_.revocation(testing::filled(0x07), 1234, "lost laptop")),
            testing::canonical_bytes(revocation_));
  // An empty kind signs and checks like any other.
  EXPECT_TRUE(testing::sign_with(publisher_.root(), "", revocation_.payload).verify_signature());
}

TEST_F(SignedObjectTest, RefusesEnvelopesThatDoNotMatchTheirSignature) {
  struct Case {
    std::string what;
    SignedObject<records::Revocation> object;
  };
  auto changed = [&](auto change) {
    auto object = revocation_;
    change(object);
    return object;
  };
  // A signature over the signing input with the label as a text string (head 0x76).
  auto text_label = revocation_;
  {
    const Bytes rest = *signing_bytes(revocation_.signing_input());
    Bytes input;
    input.push_back(0x85);
    input.push_back(0x76);
    for (const char c : kSignedObjectDomain) input.push_back(static_cast<std::uint8_t>(c));
    for (std::size_t i = 46; i < rest.size(); ++i) input.push_back(rest[i]);
    const auto signature = crypto::ed25519_sign(publisher_.root().secret.view(), input);
    text_label.signature.assign(signature.begin(), signature.end());
  }
  const Case cases[] = {
      {"version 0", changed([](auto& o) { o.version = 0; })},
      {"version 2", changed([](auto& o) { o.version = 2; })},
      {"signature of 63 bytes", changed([](auto& o) { o.signature.pop_back(); })},
      {"signature of 65 bytes", changed([](auto& o) { o.signature.push_back(0); })},
      {"empty signature", changed([](auto& o) { o.signature.clear(); })},
      {"kind changed", changed([](auto& o) { o.kind = "key-delegation"; })},
      {"payload field changed", changed([](auto& o) { o.payload.effective_at += 1; })},
      {"reason changed", changed([](auto& o) { o.payload.reason += "."; })},
      {"signer changed", changed([](auto& o) { o.signer_public_key = testing::test_key(0x22).public_key; })},
      {"signer that is no point", changed([](auto& o) { o.signer_public_key = {2}; })},
      {"label written as text", text_label},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.object.verify_signature()), "signature verification failed") << c.what;
}

TEST_F(SignedObjectTest, EveryOneByteChangeOfTheStoredBytesIsRefused) {
  const auto delegation = publisher_.delegation(testing::test_key(0x22).public_key, {Capability::SignOffer}, 10, 20);
  const Bytes stored = testing::canonical_bytes(delegation);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes damaged = stored;
      damaged[i] ^= flip;
      auto read = records::from_canonical_cbor<SignedObject<records::Delegation>>(damaged);
      EXPECT_TRUE(!read || !read->verify_signature()) << "byte " << i << " ^ " << int(flip);
    }
  }
  Bytes extended = stored;
  extended.push_back(0x00);
  auto read = records::from_canonical_cbor<SignedObject<records::Delegation>>(extended);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "invalid protocol object: non-canonical CBOR");
}

TEST_F(SignedObjectTest, EnvelopeRecordHasItsCanonicalLayout) {
  const Bytes stored = testing::canonical_bytes(revocation_);
  // 0xA5, then the key "kind".
  EXPECT_EQ(encoding::hex_encode(ByteView(stored).first(6)), "a5646b696e64");
  EXPECT_EQ(testing::hash_of(revocation_), crypto::sha256(stored));
  // The envelope adds 151 bytes (key bytes all below 24) to 183 bytes (all 24 or more) to
  // the payload, plus the kind and its one-byte head.
  const std::size_t payload_size = testing::canonical_bytes(revocation_.payload).size();
  for (const auto& [key_byte, overhead] : {std::pair{0x00, 151u}, std::pair{0xff, 183u}}) {
    auto object = revocation_;
    object.signer_public_key.fill(static_cast<std::uint8_t>(key_byte));
    EXPECT_EQ(testing::canonical_bytes(object).size(), payload_size + overhead + 1 + object.kind.size());
  }
  // Envelopes that differ only in their signature differ in their hashes.
  auto resigned = revocation_;
  resigned.signature[10] ^= 1;
  EXPECT_NE(testing::hash_of(resigned), testing::hash_of(revocation_));
  // Read back, the envelope is equal and rebuilds the same signing bytes.
  auto read = records::from_canonical_cbor<SignedObject<records::Revocation>>(stored);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, revocation_);
  EXPECT_EQ(signing_bytes(read->signing_input()), signing_bytes(revocation_.signing_input()));
}

TEST_F(SignedObjectTest, DecoderToleratesWhatTheCanonicalReaderRefuses) {
  using records::CborEntry;
  using records::CborValue;
  const auto tree = *records::to_cbor_value(revocation_);
  const auto decode = [](const Bytes& bytes) -> std::string {
    auto r = records::decode_cbor<SignedObject<records::Revocation>>(bytes);
    return r ? "ok" : r.error().text();
  };
  const auto canonical = [](const Bytes& bytes) -> std::string {
    auto r = records::from_canonical_cbor<SignedObject<records::Revocation>>(bytes);
    return r ? "ok" : r.error().display();
  };
  const auto written = [](const CborValue& v) {
    Bytes out;
    records::write_cbor(v, out);
    return out;
  };
  const auto with_entries = [&](auto change) {
    std::vector<CborEntry> entries(tree.entries().begin(), tree.entries().end());
    change(entries);
    return written(CborValue::map(std::move(entries)));
  };
  // Declaration order instead of canonical order.
  const Bytes reordered = written(tree);
  EXPECT_EQ(decode(reordered), "ok");
  EXPECT_EQ(canonical(reordered), "invalid protocol object: non-canonical CBOR");
  // A signer key as a 32-byte string, and a signature as an array of integers.
  const Bytes key_as_bytes = with_entries([&](auto& e) { e[2].value = CborValue::bytes(revocation_.signer_public_key); });
  EXPECT_EQ(decode(key_as_bytes), "ok");
  EXPECT_EQ(canonical(key_as_bytes), "invalid protocol object: non-canonical CBOR");
  const Bytes signature_as_array = with_entries([&](auto& e) { e[4].value = CborValue::byte_array(revocation_.signature); });
  EXPECT_EQ(decode(signature_as_array), "ok");
  EXPECT_EQ(canonical(signature_as_array), "invalid protocol object: non-canonical CBOR");
  // The self-describing tag in front.
  const Bytes tagged = written(CborValue::tag(55799, tree));
  EXPECT_EQ(decode(tagged), "ok");
  EXPECT_EQ(canonical(tagged), "invalid protocol object: non-canonical CBOR");

  std::vector<CborValue> as_array;
  for (const CborEntry& e : tree.entries()) as_array.push_back(e.value);
  EXPECT_EQ(decode(written(CborValue::array(std::move(as_array)))),
            "Semantic(None, \"invalid type: sequence, expected map\")");
  EXPECT_EQ(decode(with_entries([](auto& e) { e.push_back({CborValue::text("extra"), CborValue::null()}); })),
            "Semantic(None, \"unknown field `extra`, expected one of `version`, `kind`, `signer_public_key`, "
            "`payload`, `signature`\")");
  EXPECT_EQ(decode(with_entries([](auto& e) { e.insert(e.begin() + 2, e[1]); })),
            "Semantic(None, \"duplicate field `kind`\")");
  EXPECT_EQ(decode(with_entries([](auto& e) { e.pop_back(); })), "Semantic(None, \"missing field `signature`\")");
  EXPECT_EQ(decode(with_entries([](auto& e) { e.clear(); })), "Semantic(None, \"missing field `version`\")");
  EXPECT_EQ(decode(with_entries([](auto& e) { e[0].value = CborValue::unsigned_integer(2); })), "ok");
  EXPECT_EQ(decode(with_entries([](auto& e) { e[0].value = CborValue::unsigned_integer(65536); })),
            "Semantic(None, \"invalid value: integer `65536`, expected u16\")");
  EXPECT_EQ(decode(with_entries([](auto& e) { e[2].value = CborValue::byte_array(ByteView(Bytes(31, 1))); })),
            "Semantic(None, \"invalid length 31, expected an array of length 32\")");
  // A list of signed objects given as a byte string names the element it expected.
  EXPECT_EQ(records::RecordCodec<SignedObject<records::Revocation>>::expecting(), "struct SignedObject");
}

TEST_F(SignedObjectTest, EveryKindSignsAndVerifies) {
  // The payload types whose records live here (delegations and revocations above).
  EXPECT_TRUE(testing::sign_with(publisher_.root(), kChapterOfferKind, records::ChapterOffer{}).verify_signature());
  EXPECT_TRUE(testing::sign_with(publisher_.root(), kProductOfferKind, records::ProductOffer{}).verify_signature());
  EXPECT_TRUE(testing::sign_with(publisher_.root(), kPublisherManifestKind, publisher_.publisher_payload(1, {}))
                  .verify_signature());
  EXPECT_TRUE(testing::sign_with(publisher_.root(), kComicManifestKind,
                                 publisher_.comic_payload(testing::filled(1), 1, {}, 5))
                  .verify_signature());
  EXPECT_TRUE(testing::sign_with(publisher_.root(), kChapterManifestKind, records::ChapterManifest{}).verify_signature());
  EXPECT_TRUE(testing::sign_with(publisher_.root(), kCatalogEntryKind, records::CatalogEntry{}).verify_signature());
}

// An envelope read by the canonical reader is checked over its payload's bytes as read, one
// built in memory or copied over bytes rebuilt from its payload: the verdict is the same for
// every envelope the reader lets through (good ones and every kind of damage that stays
// canonical), and input that is not canonical never reaches a check.
template <class P>
void expect_same_verdict_on_both_paths(const Bytes& stored, const std::string& what) {
  auto read = records::from_canonical_cbor<SignedObject<P>>(stored);
  if (!read) return;  // refused before any check
  ASSERT_NE(read->read_payload.get(), nullptr) << what;
  EXPECT_EQ(*read->read_payload.get(), testing::canonical_bytes(read->payload)) << what;
  const SignedObject<P> rebuilt = *read;  // a copy rebuilds its signing bytes
  ASSERT_EQ(rebuilt.read_payload.get(), nullptr) << what;
  EXPECT_EQ(outcome(read->verify_signature()), outcome(rebuilt.verify_signature())) << what;
}

template <class P>
void expect_same_verdicts(const SignedObject<P>& good, const Bytes32& other_signer) {
  const auto changed = [&](auto change) {
    auto object = good;
    change(object);
    return testing::canonical_bytes(object);
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"good", testing::canonical_bytes(good)},
      {"signature byte", changed([](auto& o) { o.signature[40] ^= 0x10; })},
      {"signature of 63 bytes", changed([](auto& o) { o.signature.pop_back(); })},
      {"kind", changed([](auto& o) { o.kind += "x"; })},
      {"version 2", changed([](auto& o) { o.version = 2; })},
      {"signer", changed([&](auto& o) { o.signer_public_key = other_signer; })},
      {"signer that is no point", changed([](auto& o) { o.signer_public_key = {2}; })},
      {"payload", changed([](auto& o) { o.payload.publisher_id[0] ^= 1; })},
  };
  for (const auto& [what, stored] : cases) {
    ASSERT_TRUE(records::from_canonical_cbor<SignedObject<P>>(stored)) << what;
    expect_same_verdict_on_both_paths<P>(stored, what);
  }
  EXPECT_TRUE(records::from_canonical_cbor<SignedObject<P>>(cases[0].second)->verify_signature());
}

TEST_F(SignedObjectTest, AReadEnvelopeIsCheckedOverItsBytesAsReadWithTheSameVerdict) {
  const Bytes32 other = testing::test_key(0x22).public_key;
  expect_same_verdicts(revocation_, other);
  expect_same_verdicts(publisher_.delegation(other, {Capability::SignOffer}, 10, 20), other);
  expect_same_verdicts(testing::sign_with(publisher_.root(), kComicManifestKind,
                                          publisher_.comic_payload(testing::filled(1), 2, testing::filled(3), 5)),
                       other);
  records::ChapterManifest chapter;
  chapter.publisher_id = publisher_.publisher_id();
  chapter.title = "Arrival";
  for (std::uint32_t i = 0; i < 40; ++i) {
    chapter.pages.push_back({i, "original", "image/avif", 412'345 + i, 412'401 + i, testing::filled(static_cast<std::uint8_t>(i)),
                             {"ruded-author://blobs/" + std::to_string(i)}});
  }
  expect_same_verdicts(testing::sign_with(publisher_.root(), kChapterManifestKind, chapter), other);

  // Every one-byte change of a stored envelope: refused by the reader, or judged alike.
  const Bytes stored = testing::canonical_bytes(revocation_);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      Bytes damaged = stored;
      damaged[i] ^= flip;
      expect_same_verdict_on_both_paths<records::Revocation>(damaged, "byte " + std::to_string(i));
    }
  }
  // Not canonical: refused before any check, whatever the signature.
  Bytes extended = stored;
  extended.push_back(0x00);
  EXPECT_FALSE(records::from_canonical_cbor<SignedObject<records::Revocation>>(extended));
}

}  // namespace
}  // namespace ruded::v1
