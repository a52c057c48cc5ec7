/*
 * Tests the payment rail for chapters that cost nothing, where no money moves and the payment
 * request text is itself the proof. The request is built from the offer's nonce, the reader's key
 * and the request nonce, then handed back to the settle step, which must accept it for that same
 * offer and context only. Further tests change one field at a time to show what is refused. The
 * last test leaves the rail aside and calls the binding check on evidence directly, with its
 * limits on proof size, offer version and zero values.
 */
#include "native/payment/free_rail.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/async/runtime.hpp"
#include "native/payment/payment_evidence.hpp"
#include "support/async_run.hpp"
#include "support/test_publisher.hpp"

namespace ruded::payment {
namespace {

using ruded::testing::filled;

// A valid offer that the tests copy and then spoil in one field. The nonce 0xab is the first part
// of the expected proof.
records::ChapterOffer free_offer() {
  records::ChapterOffer offer;
  offer.version = 2;
  offer.offer_version = 1;
  offer.publisher_id = filled(0x11);
  offer.chapter_id = filled(0x22);
  offer.rail = "free";
  offer.network = "none";
  offer.asset = "FREE";
  offer.payee = "free";
  offer.amount_minor = 0;
  offer.nonce = filled(0xab);
  offer.issued_at = 1'000;
  offer.expires_at = 2'000;
  return offer;
}

// The two values differ from each other and from the offer's nonce, so parts swapped in the proof
// would be noticed.
const SettlementContext kContext{
    .bound_claim = std::nullopt, .reader_public_key = filled(0xcd), .request_nonce = filled(0xef)};

// "free:" + nonce + ":" + reader key + ":" + request nonce, in lower-case hex.
std::string expected_proof() {
  // Written out by hand instead of calling the rail, so the format is checked independently. The
  // length is 5 for "free:", three times 64 digits and two colons, 199 in all.
  std::string proof = "free:";
  for (const char* byte : {"ab", "cd", "ef"}) {
    for (int i = 0; i < 32; ++i) proof += byte;
    proof += ':';
  }
  // The loop puts a colon after each part; the last one does not belong to the format.
  proof.pop_back();
  return proof;
}

TEST(FreeRailTest, TheRequestIsTheProofTheSettleStepAccepts) {
  async::Runtime runtime;
  const PaymentVerifierHandle rail = free_rail();
  const records::ChapterOffer offer = free_offer();

  auto request = rail->payment_request(offer, kContext);
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(*request, expected_proof());
  EXPECT_EQ(request->size(), kFreeAccessRequestSize);
  auto async_request = ruded::testing::run_sync(runtime, rail->payment_request_async(offer, kContext));
  EXPECT_EQ(async_request, request);

  // The request goes back unchanged as the proof, with the same offer and context it was made
  // from.
  auto evidence = ruded::testing::run_sync(runtime, rail->settle(offer, kContext, as_bytes(*request)));
  ASSERT_TRUE(evidence) << evidence.error().display();
  EXPECT_TRUE(evidence->is_final);
  EXPECT_FALSE(evidence->refunded);
  // There is no block or payment to take a time from, so the evidence is final without a
  // settlement time.
  EXPECT_FALSE(evidence->settled_at.has_value());
  EXPECT_EQ(evidence->offer, offer);
  EXPECT_EQ(evidence->context, kContext);
  const PaymentSettlement settlement = settlement_of(*evidence);
  // The whole proof text becomes the payment id, so it differs for each offer nonce, reader and
  // request nonce.
  EXPECT_EQ(settlement.payment_id, *request);
  EXPECT_TRUE(settlement.is_final);
  EXPECT_FALSE(settlement.is_refunded);

  // A claim bound in the context travels with the evidence.
  SettlementContext bound = kContext;
  bound.bound_claim = filled(9);
  auto claimed = ruded::testing::run_sync(runtime, rail->verify_payment_claim(offer, bound, as_bytes(*request), filled(9)));
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(claimed->claim, filled(9));
}

TEST(FreeRailTest, RefusesOtherOffersAndOtherProofs) {
  async::Runtime runtime;
  const PaymentVerifierHandle rail = free_rail();
  const std::string proof = expected_proof();

  struct OfferCase {
    const char* what;
    // A plain function pointer is enough, as none of the lambdas captures anything.
    void (*change)(records::ChapterOffer&);
  };
  // The four texts are matched with their exact letter case, and the amount must be zero.
  const OfferCase offers[] = {
      {"rail FREE", [](records::ChapterOffer& o) { o.rail = "FREE"; }},
      {"network None", [](records::ChapterOffer& o) { o.network = "None"; }},
      {"asset free", [](records::ChapterOffer& o) { o.asset = "free"; }},
      {"payee Free", [](records::ChapterOffer& o) { o.payee = "Free"; }},
      {"amount 1", [](records::ChapterOffer& o) { o.amount_minor = 1; }},
  };
  for (const OfferCase& c : offers) {
    records::ChapterOffer offer = free_offer();
    c.change(offer);
    EXPECT_EQ(rail->payment_request(offer, kContext).error().display(), "payment is not final: invalid free access offer")
        << c.what;
    // The proof is the right one for the unchanged offer, so the refusal can only come from the
    // changed field. The offer is checked at both steps, not just when the request is made.
    auto settled = ruded::testing::run_sync(runtime, rail->settle(offer, kContext, as_bytes(proof)));
    ASSERT_FALSE(settled) << c.what;
    EXPECT_EQ(settled.error().message(), "invalid free access offer") << c.what;
  }

  std::string upper = proof;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // Upper-casing also turned the prefix into "FrEE:". It is put back so that only the hex digits
  // differ and the case tests their spelling alone.
  upper.replace(0, 5, "free:");
  // The proof ends in "ef", so putting "0" in place of the last character makes exactly one digit
  // wrong.
  const std::string proofs[] = {upper, proof + "\n", proof.substr(0, proof.size() - 1) + "0", ""};
  for (const std::string& other : proofs) {
    auto settled = ruded::testing::run_sync(runtime, rail->settle(free_offer(), kContext, as_bytes(other)));
    ASSERT_FALSE(settled) << other;
    EXPECT_EQ(settled.error().display(), "payment is not final: free access proof does not match this request");
  }

  // The proof is bound to the reader and the request.
  SettlementContext other_reader = kContext;
  // One byte value away from the 0xcd in the proof; the offer and the request nonce stay the same.
  other_reader.reader_public_key = filled(0xce);
  EXPECT_FALSE(ruded::testing::run_sync(runtime, rail->settle(free_offer(), other_reader, as_bytes(proof))));
}

TEST(FreeRailTest, TheBindingCheckGuardsEveryRailsEvidence) {
  const records::ChapterOffer offer = free_offer();
  // The proof is just filler of a chosen length: this check does not look for the free rail's
  // format, so it can serve other rails too.
  auto bind = [&](const records::ChapterOffer& o, const SettlementContext& context, std::size_t proof_size) {
    return check_payment_offer_binding(o, context, Bytes(proof_size, 'x'), true, std::nullopt);
  };
  // A proof may be 1 to 4096 bytes long; both 4097 and 0 are refused.
  EXPECT_TRUE(bind(offer, kContext, 4096));
  EXPECT_EQ(bind(offer, kContext, 4097).error().display(),
            "payment is not final: verified payment evidence has invalid binding fields");
  EXPECT_EQ(bind(offer, kContext, 0).error().message(), "verified payment evidence has invalid binding fields");

  struct Case {
    const char* what;
    void (*change)(records::ChapterOffer&);
    const char* display;
  };
  // Version and offer_version must agree: version 2 needs a non-zero offer_version, while version
  // 1 must have none. A mismatch is an invalid protocol object, whereas a blank payee or a zero
  // nonce is a payment error.
  const Case cases[] = {
      {"version 2 offer_version 0", [](records::ChapterOffer& o) { o.offer_version = 0; },
       "invalid protocol object: unsupported or inconsistent payment-offer schema/version"},
      {"version 1 with offer_version", [](records::ChapterOffer& o) { o.version = 1; },
       "invalid protocol object: unsupported or inconsistent payment-offer schema/version"},
      {"version 3", [](records::ChapterOffer& o) { o.version = 3; },
       "invalid protocol object: unsupported or inconsistent payment-offer schema/version"},
      {"payee of spaces", [](records::ChapterOffer& o) { o.payee = "   "; },
       "payment is not final: verified payment evidence has invalid binding fields"},
      {"zero nonce", [](records::ChapterOffer& o) { o.nonce = Bytes32{}; },
       "payment is not final: verified payment evidence has invalid binding fields"},
  };
  for (const Case& c : cases) {
    records::ChapterOffer changed = offer;
    c.change(changed);
    EXPECT_EQ(bind(changed, kContext, 10).error().display(), c.display) << c.what;
  }
  records::ChapterOffer old = offer;
  old.version = 1;
  // Resetting the field is what makes the version 1 offer valid; with the value left in, it is the
  // second case above.
  old.offer_version.reset();
  EXPECT_TRUE(bind(old, kContext, 10));

  SettlementContext zero_claim = kContext;
  // Having no claim is fine, as kContext shows, but a claim that is present must not be all zero.
  zero_claim.bound_claim = Bytes32{};
  EXPECT_FALSE(bind(offer, zero_claim, 10));
  SettlementContext zero_reader = kContext;
  zero_reader.reader_public_key = Bytes32{};
  EXPECT_FALSE(bind(offer, zero_reader, 10));
}

}  // namespace
}  // namespace ruded::payment
