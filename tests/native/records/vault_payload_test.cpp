// The publisher vault payload: its written form, the tolerant one-pass reader and the
// payment wallet inside it.
#include "native/records/vault_payload.hpp"

#include <gtest/gtest.h>

#include "native/records/cbor_test_support.hpp"
#include "native/records/record_fixtures.hpp"
#include "native/records/signed_fixtures.hpp"

namespace ruded::records {
namespace vault_payload_test {

using namespace testing;

// Puts at least one entry in every container the empty-record test lists and sets the wallet, so a
// field lost in writing or reading breaks the round trip. A field added to the payload should be
// filled here too.
PublisherVaultPayload full_payload() {
  PublisherVaultPayload p;
  p.root_secret = crypto::SecretKey32(counting(9));
  p.chapter_keys.emplace(counting(2), crypto::SecretKey32(filled(5)));
  p.chapter_heads[counting(2)] = {3, counting(60)};
  Delegation d;
  d.delegate_public_key = counting(70);
  p.delegations.push_back(envelope("key-delegation", d));
  Revocation r;
  r.target_hash = counting(71);
  r.reason = "lost";
  p.revocations.push_back(envelope("revocation", r));
  // The map key is not computed from the envelope. The round trip still passes, so neither the
  // writer nor the reader ties the two together.
  p.offers[counting(80)] = envelope("offer", chapter_offer());
  p.offer_versions[counting(2)] = 4;
  p.product_offers[counting(81)] = envelope("product-offer", product_offer());
  p.used_requests = {counting(90), filled(0)};
  p.used_payments = {"pay-1", "pay-2"};
  p.issued_envelopes[counting(90)] = {"pay-1", envelope("key-envelope", access_grant())};
  // The first member is left empty here, while the issued envelope above has "pay-1", so the round
  // trip meets both a present and an absent value.
  p.issued_product_access[filled(0)] = {std::nullopt, product_access_response()};
  p.grant_claims[counting(100)] = {counting(2), counting(3)};
  // The value() call needs bytes the wallet accepts; 32 bytes of 0xff, for example, are refused in
  // ReaderRules.
  p.payment_wallet = wallet::PaymentWalletSecret::from_bytes(counting(1)).value();
  // The gift records refer to one another: each map key repeats the record's own first id, the
  // intent's second id (111) is the ledger's, and the operation's second id (110) is the intent's.
  p.gift_intents[counting(110)] = GiftIntent{counting(110), counting(111), counting(1), counting(2), 5, 0, 0, {}};
  p.gift_ledgers[counting(111)] = GiftLedger{counting(111), counting(1), counting(2), 0, {}};
  p.gift_operations[counting(112)] =
      GiftOperation{counting(112), counting(110), counting(1), counting(2), 5, GiftOperationStatus::Pending, {}};
  return p;
}

// A failed encoding is recorded as a test failure and gives empty bytes, so the caller carries on
// without touching a missing value.
Bytes encoded(const PublisherVaultPayload& p) {
  auto bytes = encode_publisher_vault_payload(p);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? Bytes(bytes->view().begin(), bytes->view().end()) : Bytes{};
}

// Success gives the word "decoded", so a tree that should have been refused shows up as a plain
// string mismatch.
std::string read_error(const CborValue& tree) {
  auto r = decode_publisher_vault_payload(bytes_of(tree));
  return r ? "decoded" : r.error().display();
}

TEST(VaultPayloadTest, EmptyRecordWrittenForm) {
  PublisherVaultPayload empty;
  empty.root_secret = crypto::SecretKey32(filled(1));
  const Bytes bytes = encoded(empty);
  // Keys are ordered by length first and then by bytes: "offers" (6) leads, the three keys of 11
  // letters follow alphabetically, and "issued_product_access" (21) ends the map.
  EXPECT_EQ(keys_in(bytes),
            (std::vector<std::string>{"offers", "delegations", "revocations", "root_secret", "chapter_keys",
                                      "gift_intents", "gift_ledgers", "grant_claims", "chapter_heads", "used_payments",
                                      "used_requests", "offer_versions", "payment_wallet", "product_offers",
                                      "gift_operations", "issued_envelopes", "issued_product_access"}));
  const std::string h = hex_of(bytes);
  // In CBOR a map of up to 23 entries starts with 0xa0 plus its count; 17 keys give 0xb1.
  EXPECT_EQ(h.substr(0, 2), "b1");
  const auto item = [](std::string_view key, std::string_view value) {
    return hex_of(canonical_cbor(text(key))) + std::string(value);
  };
  // Offset 2 skips the two hex digits of the map header; a0 is an empty map.
  EXPECT_EQ(h.substr(2, item("offers", "a0").size()), item("offers", "a0"));
  // Joining the three items checks that they are adjacent as well as their values. 80 is an empty
  // array, and 98 20 opens an array of 32 items, so the secret is written as integers rather than
  // as a byte string.
  EXPECT_NE(h.find(item("delegations", "80") + item("revocations", "80") + item("root_secret", "9820")),
            std::string::npos);
  // f6 is null: an absent wallet keeps its key instead of being left out.
  EXPECT_NE(h.find(item("payment_wallet", "f6")), std::string::npos);
  EXPECT_EQ(decode_publisher_vault_payload(bytes).value(), empty);
}

TEST(VaultPayloadTest, FullRecordRoundTripsAndBytesAfterItAreIgnored) {
  const PublisherVaultPayload p = full_payload();
  Bytes bytes = encoded(p);
  EXPECT_EQ(decode_publisher_vault_payload(bytes).value(), p);
  // Encoding the decoded record again must give identical bytes, which a comparison of values
  // alone would not show.
  EXPECT_EQ(encoded(decode_publisher_vault_payload(bytes).value()), bytes);
  bytes.insert(bytes.end(), {0xff, 0x00, 0x13});
  EXPECT_EQ(decode_publisher_vault_payload(bytes).value(), p);
  // Keys in declaration order (not canonical) read the same.
  EXPECT_EQ(decode_publisher_vault_payload(bytes_of(tree_of(p))).value(), p);
}

// These six keys are enough for a payload to decode; the other eleven then read as empty, as the
// first check in ReaderRules shows.
CborValue required_only() {
  return map({{text("root_secret"), CborValue::byte_array(counting(9))},
              {text("chapter_keys"), map({})},
              {text("delegations"), CborValue::array({})},
              {text("revocations"), CborValue::array({})},
              {text("used_requests"), CborValue::array({})},
              {text("used_payments"), CborValue::array({})}});
}

TEST(VaultPayloadTest, ReaderRules) {
  PublisherVaultPayload expected;
  expected.root_secret = crypto::SecretKey32(counting(9));
  EXPECT_EQ(decode_publisher_vault_payload(bytes_of(required_only())).value(), expected);

  // Each edit works on a fresh tree, so no case sees the changes of another.
  const auto with = [](auto edit) {
    CborValue t = required_only();
    edit(t);
    return t;
  };
  // Ends inside an open quote; each expected text below closes it with its own quote and bracket.
  const std::string prefix = "invalid protocol object: vault payload: Semantic(None, \"";
  struct Case {
    std::string error;
    std::string expected;
  };
  const Case cases[] = {
      {read_error(with([](CborValue& t) { remove_entry(t, "root_secret"); })), prefix + "missing field `root_secret`\")"},
      {read_error(with([](CborValue& t) {
         // Two fields are missing but one is reported: delegations is named although used_payments
         // was removed first, so the order of removal does not decide the message.
         remove_entry(t, "used_payments");
         remove_entry(t, "delegations");
       })),
       prefix + "missing field `delegations`\")"},
      {read_error(with([](CborValue& t) {
         // Key names are case-sensitive. "Root_secret" is skipped as an unknown key, and the real
         // field then counts as missing.
         CborValue secret = entry(t, "root_secret");
         remove_entry(t, "root_secret");
         add_entry(t, text("Root_secret"), secret);
       })),
       prefix + "missing field `root_secret`\")"},
      {read_error(with([](CborValue& t) {
         add_entry(t, text("offers"), map({}));
         add_entry(t, text("offers"), map({}));
       })),
       prefix + "duplicate field `offers`\")"},
      {read_error(with([](CborValue& t) {
         // The first null leaves the wallet empty, so a repeat can't be detected from the value;
         // the reader has to remember that the key was seen.
         add_entry(t, text("payment_wallet"), CborValue::null());
         add_entry(t, text("payment_wallet"), CborValue::null());
       })),
       prefix + "duplicate field `payment_wallet`\")"},
      {read_error(with([](CborValue& t) {
         set_entry(t, "payment_wallet", map({{text("secret"), CborValue::byte_array(filled(0xff))}}));
       })),
       prefix + "invalid payment wallet secret\")"},
      {read_error(with([](CborValue& t) { set_entry(t, "delegations", CborValue::bytes(hex("01"))); })),
       prefix + "invalid type: integer `1`, expected struct SignedObject\")"},
      {read_error(with([](CborValue& t) { set_entry(t, "delegations", map({})); })),
       prefix + "invalid type: map, expected array\")"},
      {read_error(with([](CborValue& t) { set_entry(t, "chapter_keys", CborValue::array({})); })),
       prefix + "invalid type: sequence, expected map\")"},
      {read_error(with([](CborValue& t) { set_entry(t, "offer_versions", map({{CborValue::byte_array(filled(1)), integer(-1)}})); })),
       prefix + "unexpected negative integer\")"},
      {read_error(with([](CborValue& t) { set_entry(t, "used_payments", CborValue::array({uint(1)})); })),
       prefix + "invalid type: integer `1`, expected string\")"},
      {read_error(CborValue::array({})), prefix + "invalid type: sequence, expected map\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(VaultPayloadTest, TolerantForms) {
  CborValue t = required_only();
  // Unknown keys, however nested, are skipped; byte-string keys and 32-byte values read.
  set_entry(t, "future", map({{text("a"), CborValue::array({map({{uint(1), CborValue::tag(5, text("x"))}})})}}));
  CborValue keys = entry(t, "chapter_keys");
  remove_entry(t, "chapter_keys");
  // The same key comes back as a byte string instead of text and must still match the field.
  add_entry(t, CborValue::bytes(as_bytes("chapter_keys")), keys);
  set_entry(t, "root_secret", CborValue::bytes(counting(9)));
  // Equal entries collapse into one in the set; unlike a repeated field name, they are no error.
  set_entry(t, "used_requests",
            CborValue::array({CborValue::byte_array(filled(7)), CborValue::byte_array(filled(7))}));
  // A byte string stands in for an array of its bytes, so an empty one reads as no delegations. In
  // ReaderRules the byte 01 fails because its element is the integer 1, not a signed object.
  set_entry(t, "delegations", CborValue::bytes(Bytes{}));
  set_entry(t, "payment_wallet", CborValue::null());
  const PublisherVaultPayload read = decode_publisher_vault_payload(bytes_of(t)).value();
  EXPECT_EQ(read.root_secret, crypto::SecretKey32(counting(9)));
  EXPECT_EQ(read.used_requests, (std::set<Bytes32>{filled(7)}));
  EXPECT_TRUE(read.delegations.empty());
  EXPECT_FALSE(read.payment_wallet);

  // A repeated chapter id keeps the later key.
  CborValue repeated = required_only();
  // Both keys are the same 32 bytes, once as a byte string and once as an array, so they meet only
  // after decoding. The second entry wins, leaving the key filled with 4.
  set_entry(repeated, "chapter_keys", map({{CborValue::bytes(filled(2)), CborValue::byte_array(filled(3))},
                                           {CborValue::byte_array(filled(2)), CborValue::byte_array(filled(4))}}));
  EXPECT_EQ(decode_publisher_vault_payload(bytes_of(repeated)).value().chapter_keys.at(filled(2)),
            crypto::SecretKey32(filled(4)));
}

}  // namespace vault_payload_test
}  // namespace ruded::records
