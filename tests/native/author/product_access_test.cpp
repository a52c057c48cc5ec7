/*
 * Exercises how a payment for a signed product offer becomes a signed access grant, and how that
 * grant later opens further chapters. A test signs an offer, builds a request bound to the offer's
 * hash and buys, which yields the grant; later requests carry the grant with a proof text tied to
 * it and to their own nonce, and go through redemption. The fixture's record is the shared state:
 * claims and used payments build up in it, so the order of calls within a test matters. The undo
 * data returned with an answer takes its changes back out.
 */
#include <gtest/gtest.h>

#include <string>

#include "author_record_fixture.hpp"
#include "native/author/access.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author {
namespace product_access_test {

using namespace testing;

const OfferTerms kSei{"sei-native", "1329", "SEI", 1'000'000, "0x00000000000000000000000000000000000000aa"};
// Thirty days in seconds: 30 x 86,400.
constexpr std::uint64_t kMonth = 2'592'000;

class ProductAccessTest : public ::testing::Test {
 protected:
  // The offer runs from kNow to kNow + kOfferWindowSeconds. The result is dereferenced unchecked,
  // so pass only products that signing accepts.
  SignedProductOffer offer_of(records::AccessProduct product) {
    return *sign_product_offer(record_, product, kSei, kNow, kNow + kOfferWindowSeconds);
  }

  // Builds a first-purchase request, which carries no grant. The one nonce argument sets both the
  // nonce bytes and the proof text, so 0x01 gives "0xpaid1" and 0x0b gives "0xpaid11"; requests
  // with different nonces therefore count as different payments.
  records::ProductAccessRequest request(const SignedProductOffer& offer, const Bytes32& chapter, std::uint8_t nonce,
                                        std::uint64_t created_at = kNow + 10) const {
    records::ProductAccessRequest r;
    r.publisher_id = publisher_of(record_);
    r.chapter_id = chapter;
    r.product_offer_hash = *records::object_hash(offer);
    r.payment_proof = "0xpaid" + std::to_string(nonce);
    r.reader_public_key = reader_.public_key;
    r.nonce = filled(nonce);
    r.created_at = created_at;
    return r;
  }

  // A further request that presents the grant.
  records::ProductAccessRequest presenting(const SignedProductOffer& offer, const SignedProductAccessGrant& grant,
                                           const Bytes32& chapter, std::uint8_t nonce, std::uint64_t created_at) const {
    records::ProductAccessRequest r = request(offer, chapter, nonce, created_at);
    r.grant = grant;
    // The claim text covers both the grant's hash and the nonce, so it has to be made after the
    // nonce is set. It takes the place of the payment text.
    r.payment_proof = grant_claim_text(*records::object_hash(grant), r.nonce);
    return r;
  }

  // Settles with the request's own proof text, so payment and request always match. By default the
  // request is made at kNow + 10, settled at kNow + 20 and answered at kNow + 30, which lets a
  // test tell from a result which of the three times was used.
  Result<ProductAccessIssue> buy(const SignedProductOffer& offer, const records::ProductAccessRequest& r,
                                 std::uint64_t settled_at = kNow + 20) {
    const PaymentSettlement settlement{r.payment_proof, settled_at, true, false};
    return issue_access_grant(record_, offer, r, kNow + 30, kNow + 30, settlement, false);
  }

  // Takes no settlement, because the grant inside the request stands in for payment. The caller
  // supplies the time, so a test can move past an expiry.
  Result<ProductAccessIssue> redeem(const SignedProductOffer& offer, const records::ProductAccessRequest& r,
                                    std::uint64_t now) {
    return redeem_product_access_grant(record_, offer, r, now, false);
  }

  AuthorVault record_ = make_record();
  crypto::HpkeKeyPair reader_ = reader_keys();
};

TEST_F(ProductAccessTest, APrepaidGrantUnlocksAsManyDistinctChaptersAsBought) {
  // Three chapters are covered but the balance is 2, so the refusal below comes from the balance
  // and not from the chapter list.
  const auto offer = offer_of(records::PrepaidBalance{kComic, {kChapter, kSecondChapter, kThirdChapter}, 2});
  const auto first = request(offer, kChapter, 0x01);
  ASSERT_TRUE(prepare_paid_product_access(record_, offer, first, kNow + 10, false).has_value());
  auto bought = buy(offer, first);
  ASSERT_TRUE(bought.has_value()) << bought.error().display();
  ASSERT_TRUE(bought->undo.has_value());
  // The purchase itself spends the first of the two unlocks, on kChapter.
  EXPECT_TRUE(bought->undo->claimed);
  const SignedProductAccessGrant grant = bought->issued.response.grant;
  EXPECT_EQ(grant.kind, "access-grant");
  EXPECT_TRUE(grant.verify_signature().has_value());
  EXPECT_EQ(grant.payload.issued_at, kNow + 20);  // the settlement time
  EXPECT_FALSE(grant.payload.expires_at.has_value());
  EXPECT_EQ(bought->issued.response.envelope.payload.offer_hash, first.product_offer_hash);

  // The same purchase again: the same answer, nothing new recorded.
  const AuthorVault after_purchase = record_;
  auto repeated = buy(offer, first);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_FALSE(repeated->undo.has_value());
  EXPECT_EQ(repeated->issued, bought->issued);
  EXPECT_EQ(record_.payload, after_purchase.payload);
  EXPECT_EQ(find_issued_product_access(record_, first)->value(), bought->issued);

  // Long after the offer expired the grant still redeems, against its own terms.
  const std::uint64_t later = kNow + 10 * kOfferWindowSeconds;
  auto second = redeem(offer, presenting(offer, grant, kSecondChapter, 0x02, later), later);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_FALSE(second->issued.payment_id.has_value());
  EXPECT_EQ(second->issued.response.grant, grant);
  auto again = redeem(offer, presenting(offer, grant, kChapter, 0x03, later), later);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_FALSE(again->undo->claimed);  // unlocked already: no unlock spent
  // kChapter and kSecondChapter now hold both unlocks. The refusal must leave nothing behind,
  // since the very same request, nonce included, is sent again after the undo and has to succeed.
  EXPECT_EQ(redeem(offer, presenting(offer, grant, kThirdChapter, 0x04, later), later).error().display(),
            "payment is not final: prepaid balance is exhausted");

  // Undoing the second chapter's answer gives its unlock back.
  undo_product_access(record_, *second->undo);
  auto third = redeem(offer, presenting(offer, grant, kThirdChapter, 0x04, later), later);
  ASSERT_TRUE(third.has_value()) << third.error().display();
  EXPECT_TRUE(third->undo->claimed);
}

TEST_F(ProductAccessTest, UndoingTheOnlyClaimLeavesNoClaimEntry) {
  const auto offer = offer_of(records::PrepaidBalance{kComic, {kChapter, kSecondChapter}, 1});
  // Taken after the offer is signed, so the comparison below covers the purchase alone.
  const AuthorVault before = record_;
  auto bought = buy(offer, request(offer, kChapter, 0x01));
  ASSERT_TRUE(bought.has_value());
  EXPECT_EQ(record_.payload.grant_claims.size(), 1u);
  undo_product_access(record_, *bought->undo);
  // Comparing whole payloads is stricter than counting unlocks: an empty claim entry left behind
  // for the grant would make them differ.
  EXPECT_EQ(record_.payload, before.payload);
  EXPECT_TRUE(buy(offer, request(offer, kChapter, 0x01)).has_value());  // answerable again
}

TEST_F(ProductAccessTest, ASubscriptionEndsItsDurationAfterSettlement) {
  const auto offer = offer_of(records::MonthlySubscription{kComic, {kChapter, kSecondChapter}, kMonth});
  auto bought = buy(offer, request(offer, kChapter, 0x01), kNow + 20);
  ASSERT_TRUE(bought.has_value()) << bought.error().display();
  const SignedProductAccessGrant grant = bought->issued.response.grant;
  // The month counts from the settlement at kNow + 20, not from the request at kNow + 10 or the
  // answer at kNow + 30.
  ASSERT_EQ(grant.payload.expires_at, kNow + 20 + kMonth);
  const std::uint64_t end = *grant.payload.expires_at;
  // The last second is included: the grant redeems at end and is refused at end + 1.
  EXPECT_TRUE(redeem(offer, presenting(offer, grant, kSecondChapter, 0x02, end), end).has_value());
  EXPECT_EQ(redeem(offer, presenting(offer, grant, kSecondChapter, 0x03, end + 1), end + 1).error().display(),
            "invalid protocol object: access grant binding mismatch");
}

TEST_F(ProductAccessTest, RefusesRequestsThatDoNotBindToTheOfferOrGrant) {
  const auto offer = offer_of(records::ComicBundle{kComic, {kChapter, kSecondChapter}});
  auto bought = buy(offer, request(offer, kChapter, 0x01));
  ASSERT_TRUE(bought.has_value());
  const SignedProductAccessGrant grant = bought->issued.response.grant;
  const std::string grant_mismatch = "invalid protocol object: access grant binding mismatch";
  const std::string product_mismatch = "invalid protocol object: product offer/access binding mismatch";

  // This and the next two cases start from a complete presentation and break a single binding, so
  // each refusal points at one check.
  auto upper_proof = presenting(offer, grant, kSecondChapter, 0x02, kNow + 40);
  for (char& c : upper_proof.payment_proof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing changed the prefix too. Putting it back leaves only the hex digits in the other
  // case, which shows that the proof is compared exactly.
  upper_proof.payment_proof.replace(0, 6, "grant:");
  EXPECT_EQ(redeem(offer, upper_proof, kNow + 40).error().display(), grant_mismatch);
  auto other_nonce = presenting(offer, grant, kSecondChapter, 0x02, kNow + 40);
  // The proof was made for nonce 0x02, so it no longer matches once the nonce changes.
  other_nonce.nonce = filled(0x09);
  EXPECT_EQ(redeem(offer, other_nonce, kNow + 40).error().display(), grant_mismatch);
  auto other_reader = presenting(offer, grant, kSecondChapter, 0x02, kNow + 40);
  // The proof still fits the grant and nonce, but the grant was issued to reader_'s key, so
  // holding a copy of it is not enough.
  other_reader.reader_public_key = filled(0x08);
  EXPECT_EQ(redeem(offer, other_reader, kNow + 40).error().display(), grant_mismatch);
  // kThirdChapter is not in this bundle, which lists two chapters.
  EXPECT_EQ(buy(offer, request(offer, kThirdChapter, 0x05)).error().display(), product_mismatch);
  // The paid path and the grant path do not mix: preparing and issuing both refuse a request that
  // carries a grant, and redeeming refuses one that has none.
  EXPECT_EQ(prepare_paid_product_access(record_, offer, presenting(offer, grant, kSecondChapter, 0x06, kNow),
                                              kNow, false)
                .error()
                .display(),
            "invalid protocol object: grant access does not require another payment");
  EXPECT_EQ(issue_access_grant(record_, offer, presenting(offer, grant, kSecondChapter, 0x06, kNow), kNow, kNow,
                               {"0xpay", kNow, true, false}, false)
                .error()
                .display(),
            "invalid protocol object: paid product request unexpectedly contains a grant");
  EXPECT_EQ(redeem(offer, request(offer, kSecondChapter, 0x07), kNow + 40).error().display(),
            "invalid protocol object: product access grant is missing");

  // A grant dated more than 300 s ahead of the present.
  records::ProductAccessGrant future = grant.payload;
  // Redemption happens at kNow + 40, so this date is 301 s ahead, one second past the allowance.
  future.issued_at = kNow + 40 + 301;
  // Signed with the publisher's real root secret, so the signature holds and the date is what gets
  // the grant refused.
  const SignedProductAccessGrant ahead =
      *SignedProductAccessGrant::sign(record_.payload.root_secret.view(), "access-grant", future);
  EXPECT_EQ(redeem(offer, presenting(offer, ahead, kSecondChapter, 0x0a, kNow + 40), kNow + 40).error().display(),
            grant_mismatch);

  // A paid request whose proof text is an identifier already recorded.
  auto reused = request(offer, kSecondChapter, 0x0b);
  // Replaces "0xpaid11" with the text used by the purchase above, so a fresh nonce does not make
  // an old payment usable again.
  reused.payment_proof = "0xpaid1";
  EXPECT_EQ(prepare_paid_product_access(record_, offer, reused, kNow + 10, false).error().display(),
            "access request has already been used");

  records::ProductAccessRequest foreign = request(offer, kChapter, 0x0c);
  // Looking up an earlier answer reports a foreign publisher as an error instead of as nothing
  // found.
  foreign.publisher_id = filled(0x01);
  EXPECT_EQ(find_issued_product_access(record_, foreign).error().display(),
            "invalid protocol object: product access request belongs to another publisher");
}

TEST_F(ProductAccessTest, JudgesAFirstPurchaseAtItsRequestAndSettlementTimes) {
  const auto offer = offer_of(records::ComicBundle{kComic, {kChapter, kSecondChapter}});
  // Created and paid while the offer was valid, answered after it expired.
  const auto r = request(offer, kChapter, 0x01, offer.payload.expires_at);
  const PaymentSettlement settlement{r.payment_proof, offer.payload.expires_at, true, false};
  const std::uint64_t after = offer.payload.expires_at + 100;
  EXPECT_TRUE(issue_access_grant(record_, offer, r, after, after, settlement, false).has_value());
  // One second later than the accepted request. Both are judged at the same time `after`, so the
  // creation time decides the outcome, not the time of the answer.
  const auto late = request(offer, kChapter, 0x02, offer.payload.expires_at + 1);
  EXPECT_EQ(prepare_paid_product_access(record_, offer, late, after, false).error().display(),
            "invalid protocol object: product offer/access binding mismatch");
}

}  // namespace product_access_test
}  // namespace ruded::author
