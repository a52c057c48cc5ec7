// Access requests and key envelopes: their canonical bytes, the canonical reader's
// refusals and the decoder's messages.
#include "native/records/access.hpp"

#include <gtest/gtest.h>

#include "native/records/cbor_test_support.hpp"
#include "native/records/record_fixtures.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// The 32-byte fields start their counting at different values, so no two are equal and a mix-up
// between them can be noticed.
AccessRequest request() {
  return {1, counting(1), counting(40), counting(80), "tx:0xabc", counting(120), counting(200), 1700000000};
}

// The encapsulated key and the ciphertext are byte strings of free length, unlike the fixed
// 32-byte fields, and are written in a different CBOR form.
AccessGrant grant() {
  return {1, counting(1), counting(40), counting(80), counting(100), counting(120), Bytes(32, 0x11), Bytes(48, 0x22),
          1700000001};
}

TEST(AccessRequestTest, CanonicalBytes) {
  const Bytes bytes = canonical_bytes(request());
  // Five keys have between 10 and 13 letters; chapter_id, created_at and offer_hash all have 10,
  // so their bytes decide the order among them.
  EXPECT_EQ(keys_in(bytes), (std::vector<std::string>{"nonce", "version", "chapter_id", "created_at", "offer_hash",
                                                        "publisher_id", "payment_proof", "reader_public_key"}));
  // a8, "nonce", then its 32-integer array.
  EXPECT_EQ(hex_of(bytes).substr(0, 18), "a8656e6f6e63659820");
  EXPECT_EQ(canonical_verdict<AccessRequest>(bytes), "ok");
  EXPECT_EQ(from_canonical_cbor<AccessRequest>(bytes).value(), request());
  // The request hash is the SHA-256 of those bytes, and one nonce byte changes it.
  AccessRequest other = request();
  other.nonce[31] ^= 1;
  EXPECT_EQ(request_hash(request()).value(), crypto::sha256(bytes));
  EXPECT_NE(request_hash(other).value(), request_hash(request()).value());
}

TEST(AccessRequestTest, CanonicalReaderRefusesOtherForms) {
  // The edited tree is written with canonical_cbor, which sorts the keys, so a refusal comes from
  // the edit and not from the key order.
  const auto verdict = [](auto edit) {
    CborValue tree = tree_of(request());
    edit(tree);
    return canonical_verdict<AccessRequest>(canonical_cbor(tree));
  };
  const std::string non_canonical = "invalid protocol object: non-canonical CBOR";
  // The same 32 bytes as a CBOR byte string are refused for their form, because the canonical form
  // of a nonce is an array of integers.
  EXPECT_EQ(verdict([](CborValue& t) { set_entry(t, "nonce", CborValue::bytes(counting(200))); }), non_canonical);
  EXPECT_EQ(canonical_verdict<AccessRequest>(bytes_of(tree_of(request()))), non_canonical);  // declaration order
  EXPECT_EQ(canonical_verdict<AccessRequest>(canonical_cbor(CborValue::tag(55, tree_of(request())))), non_canonical);
  Bytes trailing = canonical_bytes(request());
  // The record is complete before this zero byte; the canonical reader must also account for what
  // follows it.
  trailing.push_back(0);
  EXPECT_EQ(canonical_verdict<AccessRequest>(trailing), non_canonical);
  // An unknown field already fails in the decoder, so the error carries the decoder's text and not
  // the canonical complaint. A null value does not help, as this record has no grant field.
  EXPECT_EQ(verdict([](CborValue& t) { set_entry(t, "grant", CborValue::null()); }),
            "invalid protocol object: CBOR decoding: Semantic(None, \"unknown field `grant`, expected one of "
            "`version`, `publisher_id`, `chapter_id`, `offer_hash`, `payment_proof`, `reader_public_key`, `nonce`, "
            "`created_at`\")");
}

TEST(AccessRequestTest, DecoderMessages) {
  auto with = [](auto edit) {
    CborValue t = tree_of(request());
    edit(t);
    return decode_error<AccessRequest>(t);
  };
  struct Case {
    std::string message;
    std::string_view expected;
  };
  // The messages are computed while the table is built and compared in the loop below. The numeric
  // cases sit just outside their ranges: 2^64 is one past the largest 64-bit value, 65536 one past
  // the largest u16, and -1 one below zero.
  const Case cases[] = {
      {with([](CborValue& t) { set_entry(t, "product_offer_hash", CborValue::byte_array(filled(1))); }),
       "unknown field `product_offer_hash`, expected one of `version`, `publisher_id`, `chapter_id`, `offer_hash`, "
       "`payment_proof`, `reader_public_key`, `nonce`, `created_at`"},
      {with([](CborValue& t) { remove_entry(t, "created_at"); }), "missing field `created_at`"},
      {with([](CborValue& t) {
         // With both gone, version is reported because it is declared first, although nonce comes
         // first in the canonical bytes.
         remove_entry(t, "nonce");
         remove_entry(t, "version");
       }),
       "missing field `version`"},
      {with([](CborValue& t) { set_entry(t, "nonce", CborValue::byte_array(Bytes(31, 1))); }),
       "invalid length 31, expected an array of length 32"},
      {with([](CborValue& t) { set_entry(t, "created_at", integer(static_cast<Int128>(1) << 64)); }),
       "integer too large"},
      {with([](CborValue& t) { set_entry(t, "created_at", integer(-1)); }), "unexpected negative integer"},
      {with([](CborValue& t) { set_entry(t, "version", uint(65536)); }), "invalid value: integer `65536`, expected u16"},
      {with([](CborValue& t) { set_entry(t, "payment_proof", CborValue::bytes(hex("00"))); }),
       "invalid type: bytes, expected string"},
      {with([](CborValue& t) { add_entry(t, text("nonce"), CborValue::byte_array(filled(1))); }),
       "duplicate field `nonce`"},
      {decode_error<AccessRequest>(CborValue::array({uint(1)})), "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
  AccessRequest empty_proof = request();
  // An empty payment proof is valid for the record; only its type is checked, as the byte string
  // case above shows.
  empty_proof.payment_proof.clear();
  EXPECT_EQ(from_canonical_cbor<AccessRequest>(canonical_bytes(empty_proof)).value(), empty_proof);
}

TEST(AccessGrantTest, CanonicalBytes) {
  const std::string bytes = hex_of(canonical_bytes(grant()));
  // a9, "version" 1, "issued_at" and its integer, "chapter_id" and its array, "ciphertext"
  // and its 48 bytes, and so on.
  const std::string version = "67" + hex_of(as_bytes("version")) + "01";
  // 1a announces a four-byte integer, and 6553f101 is 1700000001.
  const std::string issued_at = "69" + hex_of(as_bytes("issued_at")) + "1a6553f101";
  const std::string chapter_id = "6a" + hex_of(as_bytes("chapter_id")) + hex_of(canonical_cbor(CborValue::byte_array(counting(40))));
  std::string sealed;
  for (int i = 0; i < 48; ++i) sealed += "22";
  // 58 30 is a byte string whose length, 48, follows in one byte. The chapter_id before it is
  // written as an array of integers instead.
  const std::string ciphertext = "6a" + hex_of(as_bytes("ciphertext")) + "5830" + sealed;
  // Only the start of the record is compared byte for byte; the leading 2 counts the hex digits of
  // the map head a9. The key order below covers the remaining fields.
  EXPECT_EQ(bytes.substr(0, 2 + version.size() + issued_at.size() + chapter_id.size() + ciphertext.size()),
            "a9" + version + issued_at + chapter_id + ciphertext);
  EXPECT_EQ(keys_in(canonical_bytes(grant())),
            (std::vector<std::string>{"version", "issued_at", "chapter_id", "ciphertext", "offer_hash", "publisher_id",
                                      "encapsulated_key", "reader_public_key", "access_request_hash"}));
}

TEST(AccessGrantTest, DecoderRules) {
  // Returns the edited tree and not a message, because some of the edits are expected to decode.
  auto with = [](auto edit) {
    CborValue t = tree_of(grant());
    edit(t);
    return t;
  };
  // A byte field given as an array of integers reads the same bytes; empty is allowed.
  const AccessGrant from_array =
      decode_cbor<AccessGrant>(bytes_of(with([](CborValue& t) {
        set_entry(t, "encapsulated_key", CborValue::byte_array(Bytes(32, 0x11)));
      }))).value();
  EXPECT_EQ(from_array, grant());
  // The decoder sets no minimum length for the encapsulated key, so code that uses it cannot
  // assume 32 bytes.
  EXPECT_TRUE(decode_cbor<AccessGrant>(bytes_of(with([](CborValue& t) {
                set_entry(t, "encapsulated_key", CborValue::bytes(Bytes{}));
              }))).value().encapsulated_key.empty());
  // The key declared first is reported, although ciphertext precedes encapsulated_key in canonical
  // order.
  EXPECT_EQ(decode_error<AccessGrant>(with([](CborValue& t) {
              remove_entry(t, "ciphertext");
              remove_entry(t, "encapsulated_key");
            })),
            "missing field `encapsulated_key`");
  EXPECT_EQ(decode_error<AccessGrant>(with([](CborValue& t) { set_entry(t, "version", uint(70000)); })),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(decode_error<AccessGrant>(with([](CborValue& t) { set_entry(t, "note", uint(0)); })),
            "unknown field `note`, expected one of `version`, `publisher_id`, `chapter_id`, `offer_hash`, "
            "`access_request_hash`, `reader_public_key`, `encapsulated_key`, `ciphertext`, `issued_at`");
  // A byte string is accepted as a form for this fixed-size field, so the refusal is about the
  // length 31; the message speaks of an array either way.
  EXPECT_EQ(decode_error<AccessGrant>(with([](CborValue& t) { set_entry(t, "chapter_id", CborValue::bytes(Bytes(31, 0))); })),
            "invalid length 31, expected an array of length 32");
  // Even an empty array is refused by its type, before any field is found missing.
  EXPECT_EQ(decode_error<AccessGrant>(CborValue::array({})), "invalid type: sequence, expected map");
  // Version 2 reads: judging it is the workflow's.
  EXPECT_EQ(decode_cbor<AccessGrant>(bytes_of(with([](CborValue& t) { set_entry(t, "version", uint(2)); })))
                .value()
                .version,
            2u);
}

}  // namespace
}  // namespace ruded::records
