// The reader library and its purchase entries: written forms, defaults, the tolerant
// reader and the entries' own rules.
#include "native/records/reader_library.hpp"

#include <gtest/gtest.h>

#include "native/records/cbor_test_support.hpp"
#include "native/records/record_fixtures.hpp"
#include "native/records/signed_fixtures.hpp"

namespace ruded::records {
namespace reader_library_test {

using namespace testing;

// Checks how a ReaderLibrary and the purchase entries inside it are written as CBOR and read back.
// The helpers build a library with all twelve written keys filled, and PurchaseEntryTest takes its
// entries from that same library. Malformed input is made by editing a CborValue tree and encoding
// it, apart from one case that patches the encoded bytes directly. Failures are compared as text,
// so a changed error message breaks these tests just as a changed rule does.
EvmClaimBinding binding() {
  return {CommitmentScheme::LegacySha256, 1329, "0xc", counting(1), counting(2), counting(3), counting(4),
          counting(5), counting(6), counting(7), counting(8)};
}

// The maps get exactly one entry each, because PurchaseEntryTest reaches the entries through
// begin(). The initializers are positional: neighbouring counting() values could be swapped and
// still compile, so keep the numbers distinct to let a mix-up show in the comparison.
ReaderLibrary full_library() {
  ReaderLibrary l;
  l.entitlements[{counting(1), counting(2)}] = {counting(2), crypto::SecretKey32(filled(9)), counting(3)};
  AuthoritySet authority;
  authority.root_public_key = counting(4);
  l.trusted_publishers[counting(1)] = authority;
  l.trusted_manifests = {counting(5)};
  l.preferences.story_language = UiLocale::Ja;
  // The missing offer and the day of 0 are deliberate inputs: ReaderRules removes the offer key
  // and still expects an equal entry, and then expects the day to read as 0.
  l.pending_access[counting(10)] = {access_request(), crypto::SecretKey32(filled(1)), counting(11), std::nullopt, 0};
  l.prepared_access[counting(12)] = {crypto::SecretKey32(filled(2)), counting(13), counting(14), 5,
                                     envelope("offer", chapter_offer()), "proof", std::nullopt};
  l.product_grants[counting(15)] = {envelope("access-grant", product_access_grant()), crypto::SecretKey32(filled(3)),
                                    counting(16)};
  l.pending_product_access[counting(17)] = {product_access_request(1, true), crypto::SecretKey32(filled(4)),
                                            counting(18), envelope("product-offer", product_offer()), 19};
  l.pending_fulfillments[counting(20)] = {binding(), crypto::SecretKey32(filled(5)), counting(21)};
  // Both trailing optionals stay empty here, since WrittenFormsAndOrders looks for their nulls in
  // this entry's bytes.
  l.prepared_product_access[counting(22)] = {crypto::SecretKey32(filled(6)), counting(23), counting(24), 6,
                                             envelope("product-offer", product_offer()), counting(25),
                                             std::nullopt, std::nullopt};
  l.payment_wallet = wallet::PaymentWalletSecret::from_bytes(counting(30)).value();
  l.automatic_spend = AutomaticSpendState{{{1329}, {"SEI"}, 1, 0, 2, 3}, 20000, 0};
  return l;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// A failed encoding is recorded and gives empty bytes, so the calling test goes on.
Bytes encoded(const ReaderLibrary& l) {
  auto bytes = encode_reader_library(l);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? Bytes(bytes->view().begin(), bytes->view().end()) : Bytes{};
}

// The three keys without which a library does not read. The other nine take their defaults, which
// is why this tree decodes equal to ReaderLibrary{}.
CborValue required_only() {
  return map({{text("entitlements"), map({})},
              {text("trusted_publishers"), map({})},
              {text("trusted_manifests"), CborValue::array({})}});
}

// Success gives the word "decoded", so accepted and refused trees can both be checked with one
// string comparison.
std::string read_error(const CborValue& tree) {
  auto r = decode_reader_library(bytes_of(tree));
  return r ? "decoded" : r.error().display();
}

TEST(ReaderLibraryTest, WrittenFormAndRoundTrip) {
  const Bytes empty = encoded(ReaderLibrary{});
  // Keys are ordered by length first and then by their bytes, not by declaration. For example,
  // payment_wallet, pending_access and product_grants all have 14 letters, so "pa" comes before
  // "pe" and "pe" before "pr".
  EXPECT_EQ(keys_in(empty),
            (std::vector<std::string>{"preferences", "entitlements", "payment_wallet", "pending_access",
                                      "product_grants", "automatic_spend", "prepared_access", "trusted_manifests",
                                      "trusted_publishers", "pending_fulfillments", "pending_product_access",
                                      "prepared_product_access"}));
  // An empty collection is still written: a0 is the CBOR empty map, directly after its key. In the
  // next check f6 is null, the form of an absent spending state.
  EXPECT_NE(hex_of(empty).find(hex_of(canonical_cbor(text("pending_fulfillments"))) + "a0"), std::string::npos);
  EXPECT_NE(hex_of(empty).find(hex_of(canonical_cbor(text("automatic_spend"))) + "f6"), std::string::npos);
  const ReaderLibrary l = full_library();
  const Bytes bytes = encoded(l);
  EXPECT_EQ(decode_reader_library(bytes).value(), l);
  // Encoding the decoded library again must give identical bytes, which also covers the order and
  // form of what is written, not just equality of the objects.
  EXPECT_EQ(encoded(decode_reader_library(bytes).value()), bytes);
}

TEST(ReaderLibraryTest, ReaderRules) {
  EXPECT_EQ(decode_reader_library(bytes_of(required_only())).value(), ReaderLibrary{});
  // Each call edits a fresh copy of the required keys, so no case sees another's changes.
  const auto with = [](auto edit) {
    CborValue t = required_only();
    edit(t);
    return t;
  };
  const std::string prefix = "invalid protocol object: vault payload: ";
  EXPECT_EQ(read_error(with([](CborValue& t) { remove_entry(t, "trusted_manifests"); })),
            prefix + "Semantic(None, \"missing field `trusted_manifests`\")");
  // With all three required keys missing, the one reported is entitlements, so the order of the
  // checks is part of the expected result.
  EXPECT_EQ(read_error(map({})), prefix + "Semantic(None, \"missing field `entitlements`\")");
  EXPECT_EQ(read_error(with([](CborValue& t) {
              add_entry(t, text("preferences"), tree_of(ReaderPreferences{}));
              add_entry(t, text("preferences"), tree_of(ReaderPreferences{}));
            })),
            prefix + "Semantic(None, \"duplicate field `preferences`\")");
  // The repeat is refused even though the first value was null. Whether a key was seen must
  // therefore be tracked apart from whether it produced a value.
  EXPECT_EQ(read_error(with([](CborValue& t) {
              add_entry(t, text("payment_wallet"), CborValue::null());
              add_entry(t, text("payment_wallet"), CborValue::null());
            })),
            prefix + "Semantic(None, \"duplicate field `payment_wallet`\")");
  EXPECT_EQ(read_error(CborValue::array({})), prefix + "Semantic(None, \"invalid type: sequence, expected map\")");
  EXPECT_EQ(read_error(with([](CborValue& t) { add_entry(t, uint(1), uint(1)); })),
            prefix + "Semantic(None, \"invalid type: integer `1`, expected str or bytes\")");
  // A key of 4097 characters is refused with a type error although it is text, so even an unknown
  // key is not skipped when it is this long.
  EXPECT_EQ(read_error(with([](CborValue& t) { add_entry(t, text(std::string(4097, 'k')), uint(1)); })),
            prefix + "Semantic(None, \"invalid type: string, expected str or bytes\")");
  // Deep unknown values: within the budget they are skipped, beyond it the read fails.
  const auto nested = [](int depth) {
    // The innermost empty array counts as level one, so the loop adds depth - 1 wrappers:
    // nested(3) is [[[]]].
    CborValue v = CborValue::array({});
    for (int i = 1; i < depth; ++i) v = CborValue::array({v});
    return v;
  };
  EXPECT_EQ(read_error(with([&](CborValue& t) { set_entry(t, "note", nested(200)); })), "decoded");
  EXPECT_EQ(read_error(with([&](CborValue& t) { set_entry(t, "note", nested(300)); })),
            prefix + "RecursionLimitExceeded");
  // The byte string "entitlements" is the key entitlements; undefined is no spending state.
  CborValue byte_key = required_only();
  remove_entry(byte_key, "entitlements");
  add_entry(byte_key, CborValue::bytes(as_bytes("entitlements")), map({}));
  // The undefined value is added to the encoded bytes by hand. The map already holds three
  // entries, so its head byte a3 must become a4 before a fourth key and value are appended;
  // otherwise they would lie outside the map. f7 is CBOR undefined. The appended key is shorter
  // than trusted_publishers yet follows it, so this read also shows that keys need not arrive in
  // sorted order.
  Bytes undefined_spend = bytes_of(byte_key);
  undefined_spend[0] = 0xa4;
  const Bytes tail = canonical_cbor(text("automatic_spend"));
  undefined_spend.insert(undefined_spend.end(), tail.begin(), tail.end());
  undefined_spend.push_back(0xf7);
  EXPECT_FALSE(decode_reader_library(undefined_spend).value().automatic_spend);
  // A repeated purchase key keeps the later entry.
  const PendingFulfillment later{binding(), crypto::SecretKey32(filled(8)), counting(9)};
  // This differs from a repeated field name of the library itself, which is refused. The two
  // entries share the key filled(1) but differ in secret and public value, so the comparison shows
  // which one survived.
  CborValue repeated = with([&](CborValue& t) {
    set_entry(t, "pending_fulfillments",
              map({{CborValue::byte_array(filled(1)), tree_of(PendingFulfillment{binding(), {}, counting(1)})},
                   {CborValue::byte_array(filled(1)), tree_of(later)}}));
  });
  EXPECT_EQ(decode_reader_library(bytes_of(repeated)).value().pending_fulfillments.at(filled(1)), later);
}

TEST(PurchaseEntryTest, WrittenFormsAndOrders) {
  const ReaderLibrary l = full_library();
  struct Case {
    Bytes bytes;
    std::vector<std::string> keys;
  };
  // Expected keys are in written order, shorter names first. reader_public and reader_secret both
  // have 13 letters, so their first differing letter, p before s, decides.
  const Case cases[] = {
      {canonical_bytes(l.pending_access.begin()->second),
       {"offer", "request", "reader_public", "reader_secret", "automatic_payment_day"}},
      {canonical_bytes(l.prepared_access.begin()->second),
       {"offer", "created_at", "payment_proof", "reader_public", "reader_secret", "request_nonce",
        "automatic_payment_day"}},
      {canonical_bytes(l.product_grants.begin()->second), {"grant", "reader_public", "reader_secret"}},
      {canonical_bytes(l.pending_product_access.begin()->second),
       {"offer", "request", "reader_public", "reader_secret", "automatic_payment_day"}},
      {canonical_bytes(l.pending_fulfillments.begin()->second), {"context", "reader_public", "reader_secret"}},
      {canonical_bytes(l.prepared_product_access.begin()->second),
       {"offer", "chapter_id", "created_at", "payment_proof", "reader_public", "reader_secret", "request_nonce",
        "automatic_payment_day"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_in(c.bytes), c.keys);
  // Absent optional values are written as null, never left out.
  const std::string prepared = hex_of(canonical_bytes(l.prepared_product_access.begin()->second));
  // Searching for the encoded key followed at once by f6 ties the null to that key rather than to
  // one elsewhere in the entry.
  EXPECT_NE(prepared.find(hex_of(canonical_cbor(text("payment_proof"))) + "f6"), std::string::npos);
  EXPECT_NE(prepared.find(hex_of(canonical_cbor(text("automatic_payment_day"))) + "f6"), std::string::npos);
}

TEST(PurchaseEntryTest, ReaderRules) {
  const ReaderLibrary l = full_library();
  // PendingAccess: offer absent, null or undefined is none; a day of 0 is present.
  CborValue pending = tree_of(l.pending_access.begin()->second);
  // The stored entry has no offer, so taking the key away must decode to the same value as the
  // null that was written.
  remove_entry(pending, "offer");
  EXPECT_EQ(decode_cbor<PendingAccess>(bytes_of(pending)).value(), l.pending_access.begin()->second);
  EXPECT_EQ(decode_cbor<PendingAccess>(bytes_of(pending)).value().automatic_payment_day, 0u);
  // A required signed offer given as null fails with the signed-object decoder's message.
  CborValue product = tree_of(l.pending_product_access.begin()->second);
  set_entry(product, "offer", CborValue::null());
  EXPECT_EQ(decode_error<PendingProductAccess>(product), "invalid type: null, expected map");
  // Unknown keys are skipped in every entry.
  CborValue grant_record = tree_of(l.product_grants.begin()->second);
  // context is a real key of PendingFulfillment but unknown to this type. Its nested value checks
  // that the reader skips a whole subtree, not just one item.
  set_entry(grant_record, "context", map({{text("x"), CborValue::array({})}}));
  EXPECT_EQ(decode_cbor<ProductGrantRecord>(bytes_of(grant_record)).value(), l.product_grants.begin()->second);
  // reader_secret as a 32-byte string reads; 31 elements fail.
  CborValue fulfil = tree_of(l.pending_fulfillments.begin()->second);
  // The fill value 5 must match the secret given to this entry in full_library(), or the equality
  // below fails.
  set_entry(fulfil, "reader_secret", CborValue::bytes(filled(5)));
  EXPECT_EQ(decode_cbor<PendingFulfillment>(bytes_of(fulfil)).value(), l.pending_fulfillments.begin()->second);
  set_entry(fulfil, "reader_secret", CborValue::byte_array(Bytes(31, 5)));
  EXPECT_EQ(decode_error<PendingFulfillment>(fulfil), "invalid length 31, expected an array of length 32");
  // The first missing required key, in declaration order.
  CborValue prepared = tree_of(l.prepared_product_access.begin()->second);
  remove_entry(prepared, "chapter_id");
  EXPECT_EQ(decode_error<PreparedProductAccess>(prepared), "missing field `chapter_id`");
  // chapter_id is still missing at this point, so two keys are absent and created_at is the one
  // reported. That order differs from the written one, where chapter_id comes first.
  remove_entry(prepared, "created_at");
  EXPECT_EQ(decode_error<PreparedProductAccess>(prepared), "missing field `created_at`");
  CborValue proof = tree_of(l.prepared_access.begin()->second);
  set_entry(proof, "payment_proof", uint(1));
  EXPECT_EQ(decode_error<PreparedAccess>(proof), "invalid type: integer `1`, expected string");
  EXPECT_EQ(decode_error<PendingAccess>(CborValue::array({})), "invalid type: sequence, expected map");
  // The claim binding inside refuses unknown keys, and with it the entry.
  CborValue strict = tree_of(l.pending_fulfillments.begin()->second);
  // The edit goes through entry() into the nested context map. Placed at the top level of the
  // entry, the same key would simply be skipped.
  set_entry(entry(strict, "context"), "note", uint(1));
  // The first 22 characters are the fixed start of the message, up to the space after the comma.
  // The list of expected names that follows is left out of the comparison.
  EXPECT_EQ(decode_error<PendingFulfillment>(strict).substr(0, 22), "unknown field `note`, ");
}

}  // namespace reader_library_test
}  // namespace ruded::records
