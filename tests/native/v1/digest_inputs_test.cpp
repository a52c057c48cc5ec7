/*
 * Compares the encoded digest inputs byte by byte with layouts rebuilt in hex. An input is a CBOR
 * array that starts with a label and goes on with 32-byte values, page lists, records or a fee;
 * labels and values are written as arrays of integers, one per byte. label_hex and value_hex
 * rebuild those parts without the encoder, while embedded records are compared with the output of
 * to_canonical_cbor. Some tests also hash the result to show that element order changes the
 * digest.
 */
#include "native/v1/digest_inputs.hpp"

#include <gtest/gtest.h>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/records/canonical.hpp"
#include "support/test_publisher.hpp"

namespace ruded::v1 {
namespace {

using ruded::testing::filled;

std::string hex(ByteView bytes) { return encoding::hex_encode(bytes); }

// A label as its head and one 0x18 pair per byte.
std::string label_hex(std::string_view label) {
  // A CBOR array shorter than 24 has its length in the head byte, so 20 bytes give 94; longer ones
  // take 98 and a length byte, so 33 bytes give 9821.
  std::string out = label.size() < 24 ? encoding::hex_encode(Bytes{static_cast<std::uint8_t>(0x80 + label.size())})
                                      : "98" + encoding::hex_encode(Bytes{static_cast<std::uint8_t>(label.size())});
  // The fixed 18 is right only for bytes of 24 and above, which printable text satisfies; "a"
  // becomes 1861.
  for (const char c : label) out += "18" + encoding::hex_encode(Bytes{static_cast<std::uint8_t>(c)});
  return out;
}
// A 32-byte value as 32 integers.
std::string value_hex(const Bytes32& value) {
  std::string out = "9820";
  for (const std::uint8_t b : value) {
    // Integers below 24 fit in one byte, the others need the 18 prefix: 23 is written 17, and 24
    // is written 1818.
    if (b >= 24) out += "18";
    out += encoding::hex_encode(Bytes{b});
  }
  return out;
}

// A stand-in transfer plan with a nested map, to show an embedded record is sorted.
struct Fee {
  std::uint64_t gas_limit = 21'000;
  records::UInt128 max_fee_per_gas_wei = 2;
};
// The fields are listed in the opposite of canonical order, so an encoder that kept this order
// would fail the nested map check.
constexpr auto describe(records::For<Fee>) {
  using namespace records;
  return record<Fee>("Fee", UnknownKeys::Refuse, field("max_fee_per_gas_wei", &Fee::max_fee_per_gas_wei),
                     field("gas_limit", &Fee::gas_limit));
}
struct Plan {
  std::string recipient = "0xabc";
  Fee fee;
};
constexpr auto describe(records::For<Plan>) {
  using namespace records;
  return record<Plan>("Plan", UnknownKeys::Refuse, field("recipient", &Plan::recipient), field("fee", &Plan::fee));
}

TEST(DigestInputsTest, WritesTheWorkedLayouts) {
  const Bytes32 zero{};
  const Bytes32 high = filled(0xff);
  // Tuple 4: 0x83, the 20-byte label (0x94 and 20 pairs), two 32-byte values.
  const Bytes gift = encode_gift_ledger_id_input(zero, high);
  EXPECT_EQ(hex(gift), "83" + label_hex(kGiftLedgerLabel) + value_hex(zero) + value_hex(high));
  EXPECT_TRUE(hex(gift).starts_with("8394"));
  // The array head, the label (1 + 2 * 20), the zero value (2 + 32) and the high value (2 + 2 *
  // 32), 142 bytes in total. A value's size thus depends on its bytes, which is why the next two
  // totals differ.
  EXPECT_EQ(gift.size(), 1 + 41 + 34 + 66u);
  EXPECT_EQ(encode_gift_ledger_id_input(zero, zero).size(), 110u);
  EXPECT_EQ(encode_gift_ledger_id_input(high, high).size(), 174u);

  // 23 and 24 sit on either side of the one-byte boundary, so the value begins 9820, 17, 1818, 00,
  // 00.
  Bytes32 mixed{};
  mixed[0] = 23;
  mixed[1] = 24;
  EXPECT_TRUE(hex(encode_gift_ledger_id_input(mixed, zero)).find("98201718180000") != std::string::npos);

  EXPECT_EQ(hex(encode_key_envelope_aad(filled(1), filled(2), filled(3), filled(4), filled(5))),
            "86" + label_hex(kKeyEnvelopeAadLabel) + value_hex(filled(1)) + value_hex(filled(2)) +
                value_hex(filled(3)) + value_hex(filled(4)) + value_hex(filled(5)));
  EXPECT_EQ(hex(encode_chapter_revision_input(filled(1), filled(2), filled(3))),
            "84" + label_hex(kChapterRevisionLabel) + value_hex(filled(1)) + value_hex(filled(2)) +
                value_hex(filled(3)));
  // An absent settlement binding is 32 zero bytes.
  EXPECT_EQ(encode_evm_payment_claim(filled(1), filled(2), filled(3), std::nullopt),
            encode_evm_payment_claim(filled(1), filled(2), filled(3), zero));
  EXPECT_EQ(hex(encode_evm_payment_claim(filled(1), filled(2), filled(3), filled(4))),
            "85" + label_hex(kEvmPaymentClaimLabel) + value_hex(filled(1)) + value_hex(filled(2)) +
                value_hex(filled(3)) + value_hex(filled(4)));
}

TEST(DigestInputsTest, ContentIdentifierListsPageBlobsInOrder) {
  const std::vector<Bytes32> pages = {filled(1), filled(2)};
  EXPECT_EQ(hex(encode_content_id_input(filled(9), pages)),
            "83" + label_hex(kContentIdLabel) + value_hex(filled(9)) + "82" + value_hex(filled(1)) +
                value_hex(filled(2)));
  EXPECT_TRUE(hex(encode_content_id_input(filled(9), pages)).starts_with("8393"));
  // The encoder accepts an empty page list and writes it as an empty array, 80; refusing such a
  // list is left to content_id.
  EXPECT_EQ(hex(encode_content_id_input(filled(9), {})).substr(hex(encode_content_id_input(filled(9), {})).size() - 2), "80");
  const std::vector<Bytes32> many23(23, filled(1)), many24(24, filled(1));
  const std::string prefix = "83" + label_hex(kContentIdLabel) + value_hex(filled(9));
  // The page list's own head changes form between 23 entries (97) and 24 (9818).
  EXPECT_EQ(hex(encode_content_id_input(filled(9), many23)).substr(prefix.size(), 2), "97");
  EXPECT_EQ(hex(encode_content_id_input(filled(9), many24)).substr(prefix.size(), 4), "9818");
  // Swapping two pages changes the digest.
  EXPECT_NE(crypto::sha256(encode_content_id_input(filled(9), pages)),
            crypto::sha256(encode_content_id_input(filled(9), std::vector{filled(2), filled(1)})));
}

TEST(DigestInputsTest, EmbedsRecordsInCanonicalForm) {
  records::ChapterOffer offer;
  offer.rail = "free";
  offer.issued_at = 5;
  const Bytes claim = encode_sei_payment_claim(offer, filled(2), filled(3), std::nullopt);
  // The label has 33 bytes, so its head is 9821; substr(4) drops that head from label_hex because
  // the literal already spells it out.
  EXPECT_TRUE(hex(claim).starts_with("85" "9821" + label_hex(kSeiNativePaymentClaimLabel).substr(4)));
  const std::string offer_hex = hex(*records::to_canonical_cbor(offer));
  EXPECT_EQ(hex(claim), "85" + label_hex(kSeiNativePaymentClaimLabel) + offer_hex + value_hex(filled(2)) +
                            value_hex(filled(3)) + value_hex(Bytes32{}));
  // The embedded offer's keys come sorted: "rail" first.
  EXPECT_EQ(offer_hex.substr(2, 10), "647261696c");

  const Plan plan;
  const auto at = [&](records::UInt128 fee) { return hex(*encode_native_sei_transfer_plan(plan, fee)); };
  const std::string plan_hex = hex(*records::to_canonical_cbor(plan));
  EXPECT_EQ(at(1), "83" + label_hex(kNativeSeiTransferPlanLabel) + plan_hex + "01");
  EXPECT_TRUE(at(1).starts_with("839821"));
  // The nested fee map is sorted too: "gas_limit" before "max_fee_per_gas_wei".
  EXPECT_LT(plan_hex.find("696761735f6c696d6974"), plan_hex.find("736d61785f6665655f7065725f6761735f776569"));
  // 2^64 no longer fits CBOR's 64-bit integer, so it becomes a bignum: tag c2, then 49 for nine
  // bytes, 01 and eight zeros. The largest value that still fits, 2^64 - 1, is 1b and eight ff
  // bytes, as the next line checks.
  EXPECT_TRUE(at(records::UInt128{1} << 64).ends_with("c249010000000000000000"));
  EXPECT_TRUE(at(~std::uint64_t{0}).ends_with("1bffffffffffffffff"));
}

TEST(DigestInputsTest, ElementOrderMattersAndEncodingIsStable) {
  EXPECT_NE(crypto::sha256(encode_gift_ledger_id_input(filled(1), filled(2))),
            crypto::sha256(encode_gift_ledger_id_input(filled(2), filled(1))));
  EXPECT_EQ(encode_gift_ledger_id_input(filled(1), filled(2)), encode_gift_ledger_id_input(filled(1), filled(2)));
}

}  // namespace
}  // namespace ruded::v1
