// The access records that carry signed objects: product grants, product requests with a
// presented grant, the product access response and the vault's issued-access records.
#include <gtest/gtest.h>

#include "native/records/access.hpp"
#include "native/records/cbor_test_support.hpp"
#include "native/records/record_fixtures.hpp"
#include "native/records/signed_fixtures.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// The payload map inside an envelope's tree.
CborValue& payload_of(CborValue& signed_tree) { return entry(signed_tree, "payload"); }

TEST(ProductAccessGrantTest, WrittenFormsAndOrders) {
  const Bytes signed_bytes = canonical_bytes(envelope("access-grant", product_access_grant(1, 1800000000)));
  // Canonical key order puts shorter keys first and sorts equal lengths by their bytes: "kind" has
  // 4 letters, "payload" and "version" 7 each, "signature" 9.
  EXPECT_EQ(keys_in(signed_bytes),
            (std::vector<std::string>{"kind", "payload", "version", "signature", "signer_public_key"}));
  const CborValue payload = tree_of(product_access_grant(1, 1800000000));
  EXPECT_EQ(keys_in(canonical_cbor(payload)),
            (std::vector<std::string>{"version", "issued_at", "expires_at", "publisher_id", "product_offer",
                                      "reader_public_key"}));
  // Without an end: five entries, no expires_at key; null and undefined read as no end.
  EXPECT_EQ(tree_of(product_access_grant(1)).entries().size(), 5u);
  CborValue with_null = tree_of(product_access_grant(1));
  set_entry(with_null, "expires_at", CborValue::null());
  EXPECT_EQ(decode_cbor<ProductAccessGrant>(bytes_of(with_null)).value(), product_access_grant(1));
  Bytes undefined = bytes_of(tree_of(product_access_grant(1)));
  // The head byte a5 announces five entries. It must be raised along with the appended bytes, or
  // the sixth entry would lie outside the map.
  undefined[0] = 0xa6;  // six entries: the sixth follows
  const Bytes tail = hex("6a657870697265735f6174f7");  // "expires_at": undefined
  undefined.insert(undefined.end(), tail.begin(), tail.end());
  EXPECT_EQ(decode_cbor<ProductAccessGrant>(undefined).value(), product_access_grant(1));
  // The message lists the fields in declaration order, which differs from the order in which
  // canonical bytes hold them.
  EXPECT_EQ(decode_error<ProductAccessGrant>([] {
              CborValue t = tree_of(product_access_grant(1));
              set_entry(t, "note", uint(1));
              return t;
            }()),
            "unknown field `note`, expected one of `version`, `publisher_id`, `reader_public_key`, `product_offer`, "
            "`issued_at`, `expires_at`");
  const auto signed_grant = envelope("access-grant", product_access_grant(2));
  EXPECT_EQ(from_canonical_cbor<SignedProductAccessGrant>(canonical_bytes(signed_grant)).value(), signed_grant);
}

TEST(ProductAccessResponseTest, Rules) {
  const ProductAccessResponse response = product_access_response();
  const Bytes bytes = canonical_bytes(response);
  EXPECT_EQ(keys_in(bytes), (std::vector<std::string>{"grant", "envelope"}));
  EXPECT_EQ(from_canonical_cbor<ProductAccessResponse>(bytes).value(), response);
  CborValue twice = tree_of(response);
  // add_entry appends without looking for an existing key, which is how a duplicate gets into the
  // tree; set_entry would not produce one.
  add_entry(twice, text("grant"), entry(twice, "grant"));
  EXPECT_EQ(decode_error<ProductAccessResponse>(twice), "duplicate field `grant`");
  CborValue only_grant = tree_of(response);
  remove_entry(only_grant, "envelope");
  EXPECT_EQ(decode_error<ProductAccessResponse>(only_grant), "missing field `envelope`");
  CborValue extra = tree_of(response);
  set_entry(extra, "note", uint(1));
  // With just two known fields the message says "`envelope` or `grant`" instead of "one of" and a
  // list.
  EXPECT_EQ(decode_error<ProductAccessResponse>(extra), "unknown field `note`, expected `envelope` or `grant`");
  // A key given as the bytes of "grant" is the key grant; a tag in front decodes.
  CborValue byte_key = tree_of(response);
  // The value is copied before its entry is removed, since it goes back in under the new key.
  CborValue grant = entry(byte_key, "grant");
  remove_entry(byte_key, "grant");
  add_entry(byte_key, CborValue::bytes(as_bytes("grant")), grant);
  EXPECT_EQ(decode_cbor<ProductAccessResponse>(bytes_of(CborValue::tag(9, byte_key))).value(), response);
  // An error in a nested signed object reaches the caller unchanged.
  CborValue bad_offer = tree_of(response);
  // The fault sits three levels down, in grant, payload and product_offer, yet the message carries
  // no path to it.
  set_entry(payload_of(entry(bad_offer, "grant")), "product_offer", CborValue::array({}));
  EXPECT_EQ(decode_error<ProductAccessResponse>(bad_offer), "invalid type: sequence, expected map");
}

TEST(IssuedAccessTest, TolerantVaultRecords) {
  const IssuedEnvelope issued{"pay-1", envelope("key-envelope", access_grant())};
  EXPECT_EQ(keys_in(canonical_bytes(issued)), (std::vector<std::string>{"envelope", "payment_id"}));
  CborValue extra = tree_of(issued);
  // Vault records skip unknown fields, however nested their values, where the grant and the
  // response above refuse them.
  set_entry(extra, "note", map({{text("deep"), CborValue::array({map({})})}}));
  EXPECT_EQ(decode_cbor<IssuedEnvelope>(bytes_of(extra)).value(), issued);
  // Both fields are absent from the empty map; payment_id is reported because it is declared
  // first.
  EXPECT_EQ(decode_error<IssuedEnvelope>(map({})), "missing field `payment_id`");
  EXPECT_EQ(decode_error<IssuedEnvelope>(CborValue::array({})), "invalid type: sequence, expected map");

  const IssuedProductAccess without_payment{std::nullopt, product_access_response()};
  // A record with no payment_id key at all reads as one without a payment.
  CborValue only_response = map({{text("response"), tree_of(product_access_response())}});
  EXPECT_EQ(decode_cbor<IssuedProductAccess>(bytes_of(only_response)).value(), without_payment);
  // Writing does not drop the absent payment: the key stays, with null (f6) as its value. The tree
  // is in declaration order, so payment_id is entry 0 there, while the canonical bytes put the
  // shorter "response" first.
  const CborValue written = tree_of(without_payment);
  ASSERT_EQ(written.entries().size(), 2u);
  EXPECT_EQ(keys_in(canonical_cbor(written)), (std::vector<std::string>{"response", "payment_id"}));
  EXPECT_EQ(canonical_cbor(written.entries()[0].value), hex("f6"));
  EXPECT_EQ(decode_error<IssuedProductAccess>(map({{text("payment_id"), text("p")}})), "missing field `response`");
  // An empty text must stay distinct from an absent payment_id through writing and reading.
  const IssuedProductAccess empty_id{"", product_access_response()};  // any text, the empty one too
  EXPECT_EQ(decode_cbor<IssuedProductAccess>(canonical_bytes(empty_id)).value(), empty_id);
}

TEST(ProductAccessRequestTest, CanonicalFormsAndRefusals) {
  const ProductAccessRequest plain = product_access_request();
  const Bytes plain_bytes = canonical_bytes(plain);
  // a8 is a map head with eight entries; an absent grant is left out entirely, not written as
  // null.
  EXPECT_EQ(plain_bytes[0], 0xa8);
  EXPECT_EQ(keys_in(plain_bytes), (std::vector<std::string>{"nonce", "version", "chapter_id", "created_at",
                                                              "publisher_id", "payment_proof", "reader_public_key",
                                                              "product_offer_hash"}));
  EXPECT_EQ(from_canonical_cbor<ProductAccessRequest>(plain_bytes).value(), plain);
  const Bytes granted = canonical_bytes(product_access_request(1, true));
  // The grant makes nine entries and comes first: "grant" and "nonce" both have five letters, and
  // g sorts before n. Fourteen hex digits are seven bytes: the map head, the text head 65 and the
  // five letters.
  EXPECT_EQ(hex_of(granted).substr(0, 14), "a9" "65" "6772616e74");  // a9, "grant"
  EXPECT_EQ(from_canonical_cbor<ProductAccessRequest>(granted).value(), product_access_request(1, true));

  // grant null: decodes without a grant, refused by the canonical reader.
  CborValue null_grant = tree_of(plain);
  set_entry(null_grant, "grant", CborValue::null());
  EXPECT_EQ(decode_cbor<ProductAccessRequest>(bytes_of(null_grant)).value(), plain);
  // The keys are already in canonical order here, so the null alone causes the refusal: writing
  // the decoded request again would omit the grant and give other bytes.
  EXPECT_EQ(canonical_verdict<ProductAccessRequest>(canonical_cbor(null_grant)),
            "invalid protocol object: non-canonical CBOR");
  CborValue twice = tree_of(product_access_request(1, true));
  // The second grant is refused as a repeated key even though its value is null.
  add_entry(twice, text("grant"), CborValue::null());
  EXPECT_EQ(decode_error<ProductAccessRequest>(twice), "duplicate field `grant`");
  CborValue wrong_name = tree_of(plain);
  // offer_hash is the field name in the plain AccessRequest; the product request does not take it
  // as another name for product_offer_hash.
  set_entry(wrong_name, "offer_hash", CborValue::byte_array(filled(1)));
  EXPECT_EQ(decode_error<ProductAccessRequest>(wrong_name),
            "unknown field `offer_hash`, expected one of `version`, `publisher_id`, `chapter_id`, "
            "`product_offer_hash`, `payment_proof`, `reader_public_key`, `nonce`, `created_at`, `grant`");
  // The request hash names the request with its grant.
  EXPECT_EQ(request_hash(product_access_request(1, true)).value(), crypto::sha256(granted));
  EXPECT_NE(request_hash(product_access_request(1, true)).value(), request_hash(plain).value());
}

}  // namespace
}  // namespace ruded::records
