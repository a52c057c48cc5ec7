// Claim identifiers and offer shapes (their bytes are checked against cbor2 in
// payment_claims_itest.cpp).
#include "native/payment/payment_claims.hpp"

#include <gtest/gtest.h>

#include "paid_offers.hpp"

namespace ruded::payment {
namespace {

using namespace testing;

// A claim of 32 zero bytes gives the same identifier as no claim, so the two forms must not be
// treated as different requests. Another bound claim or another request nonce does change the
// identifier.
TEST(PaymentClaimsTest, ABoundClaimOfZerosIsNoBoundClaim) {
  SettlementContext zero = reader_context();
  zero.bound_claim = Bytes32{};
  SettlementContext bound = reader_context();
  bound.bound_claim = filled(0x01);
  // Both functions have the same signature, so the loop can hold them as plain function pointers.
  // The native offer serves for both, because computing an identifier does not check the offer's
  // rail.
  for (const auto& claim_id : {evm_payment_claim_id, sei_native_payment_claim_id}) {
    EXPECT_EQ(claim_id(sei_offer(), reader_context()), claim_id(sei_offer(), zero));
    EXPECT_NE(claim_id(sei_offer(), reader_context()), claim_id(sei_offer(), bound));
    EXPECT_NE(claim_id(sei_offer(), reader_context()), claim_id(sei_offer(), reader_context(0x09)));
  }
}

// Moving the issue time or the expiry by one second changes the native identifier and leaves the
// EVM one as it was. For the EVM claim to change between two such offers, the offer nonce must
// differ, here 0x06 instead of 0x05.
TEST(PaymentClaimsTest, TheNativeClaimHashesTheWholeOfferTheEvmClaimItsNonce) {
  records::ChapterOffer later = sei_offer();
  later.issued_at = *later.issued_at + 1;
  records::ChapterOffer longer = sei_offer();
  longer.expires_at += 1;
  records::ChapterOffer renewed = sei_offer();
  renewed.nonce = filled(0x06);
  const SettlementContext context = reader_context();
  for (const auto& other : {later, longer}) {
    EXPECT_NE(sei_native_payment_claim_id(sei_offer(), context), sei_native_payment_claim_id(other, context));
    EXPECT_EQ(evm_payment_claim_id(sei_offer(), context), evm_payment_claim_id(other, context));
  }
  EXPECT_NE(evm_payment_claim_id(sei_offer(), context), evm_payment_claim_id(renewed, context));
}

// Both checks run on every case, so the table also shows that an offer for one rail is refused by
// the other.
TEST(PaymentClaimsTest, ChecksTheOfferShapesOfThePaidRails) {
  const std::string sei = "payment is not final: offer is not a valid native-SEI transfer";
  const std::string evm = "payment is not final: offer is not a valid EVM transfer";
  struct Case {
    const char* what;
    records::ChapterOffer offer;
    std::string native_result;  // empty: accepted
    std::string evm_result;
  };
  // Takes the offer by value and returns the changed copy, so a case names just the field it
  // alters.
  const auto with = [](records::ChapterOffer offer, auto change) {
    change(offer);
    return offer;
  };
  // Letter case is ignored in some places and not in others: asset "sei" and a token address in
  // upper-case digits pass, but the prefix "0X" and the rail "Evm-erc20" do not. The native check
  // accepts a payee of forty zeros. An address is 42 bytes, "0x" and 40 digits, so one more digit
  // makes the 43 that are refused.
  const Case cases[] = {
      {"native SEI", sei_offer(), "", evm},
      {"asset sei", with(sei_offer(), [](auto& o) { o.asset = "sei"; }), "", evm},
      {"asset SEI!", with(sei_offer(), [](auto& o) { o.asset = "SEI!"; }), sei, evm},
      {"payee 0X", with(sei_offer(), [](auto& o) { o.payee = "0X" + o.payee.substr(2); }), sei, evm},
      {"payee zero", with(sei_offer(), [](auto& o) { o.payee = "0x" + std::string(40, '0'); }), "", evm},
      {"amount 0", with(sei_offer(), [](auto& o) { o.amount_minor = 0; }), sei, evm},
      {"USDC", usdc_offer(), sei, ""},
      {"USDC asset in upper case digits",
       with(usdc_offer(), [](auto& o) { o.asset = "0x833589FCD6EDB6E08F4C7C32D4F71B54BDA02913"; }), sei, ""},
      {"USDC asset SEI", with(usdc_offer(), [](auto& o) { o.asset = "SEI"; }), sei, evm},
      {"USDC amount 0", with(usdc_offer(), [](auto& o) { o.amount_minor = 0; }), sei, evm},
      {"USDC rail Evm-erc20", with(usdc_offer(), [](auto& o) { o.rail = "Evm-erc20"; }), sei, evm},
      {"USDC payee of 43 bytes", with(usdc_offer(), [](auto& o) { o.payee += "0"; }), sei, evm},
  };
  for (const Case& c : cases) {
    const auto native = check_native_sei_offer(c.offer);
    const auto transfer = check_evm_transfer_offer(c.offer);
    // Success becomes an empty string, so one comparison covers both acceptance and the exact
    // refusal.
    EXPECT_EQ(native ? std::string() : native.error().display(), c.native_result) << c.what;
    EXPECT_EQ(transfer ? std::string() : transfer.error().display(), c.evm_result) << c.what;
  }
}

}  // namespace
}  // namespace ruded::payment
