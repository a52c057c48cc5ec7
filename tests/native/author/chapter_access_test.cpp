/*
 * Follows an access request from a signed offer to the encrypted chapter key and tries the
 * refusals on the way. The fixture signs one offer and builds a request that fits it; the tests
 * change one part and call the validating, answering or issuing function. Issuing writes the
 * request and the payment into the record, so the order of calls within a test matters. Copies of
 * the payload taken beforehand show that a refusal or a repeated request leaves the record as it
 * was.
 */
#include <gtest/gtest.h>

#include <string>

#include "author_record_fixture.hpp"
#include "native/async/runtime.hpp"
#include "native/author/access.hpp"
#include "native/content/chapter_key_envelope.hpp"
#include "native/records/canonical.hpp"
#include "native/v1/digest_inputs.hpp"
#include "support/async_run.hpp"

namespace ruded::author {
namespace {

using namespace testing;

const OfferTerms kSei{"sei-native", "1329", "SEI", 1'000'000, "0x00000000000000000000000000000000000000aa"};

// A settlement that passes by default: final, not refunded, and settled five seconds into the
// offer's window. The default identifier equals the proof that request_for writes.
PaymentSettlement paid(std::string id = "0xabc", std::optional<std::uint64_t> settled_at = kNow + 5) {
  return {std::move(id), settled_at, true, false};
}

class ChapterAccessTest : public ::testing::Test {
 protected:
  ChapterAccessTest() {
    offer_ = *sign_chapter_offer(record_, kChapter, kSei, kNow, kNow + kOfferWindowSeconds);
    request_ = request_for(offer_);
    // Copied after the offer is signed, so that it holds whatever signing left in the record. This
    // is the state an undone issue has to come back to.
    signed_ = record_;
  }

  // Measures the encoded payload, which is what the portable limits apply to, and not the size in
  // memory.
  std::size_t record_size() const { return records::encode_publisher_vault_payload(record_.payload)->size(); }

  // Hashes the offer it is given, so an offer signed again with other content gets a request that
  // still refers to it. Two requests that differ only in the nonce are separate requests with
  // separate hashes.
  records::AccessRequest request_for(const SignedChapterOffer& offer, std::uint8_t nonce = 0x01,
                                     std::uint64_t created_at = kNow + 10) const {
    records::AccessRequest r;
    r.publisher_id = publisher_of(record_);
    r.chapter_id = offer.payload.chapter_id;
    r.offer_hash = *records::object_hash(offer);
    r.payment_proof = "0xabc";
    r.reader_public_key = reader_.public_key;
    r.nonce = filled(nonce);
    r.created_at = created_at;
    return r;
  }

  // Always issues for offer_ and uses one time for both clock arguments. Tests with another offer
  // or two different times call issue_key_envelope themselves.
  Result<KeyEnvelopeIssue> issue(const records::AccessRequest& request, const PaymentSettlement& settlement,
                                 std::uint64_t now = kNow + 20) {
    return issue_key_envelope(record_, offer_, request, now, now, settlement, /*listed=*/false);
  }

  AuthorVault record_ = make_record();
  crypto::HpkeKeyPair reader_ = reader_keys();
  SignedChapterOffer offer_;
  records::AccessRequest request_;
  AuthorVault signed_;  // the record once the offer was signed
};

TEST_F(ChapterAccessTest, BindsTheRequestToItsOfferInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work from
    // constants alone.
    void (*change)(SignedChapterOffer&, records::AccessRequest&);
    std::string error;  // the display text; empty: accepted
  };
  const std::string binding = "invalid protocol object: offer/access binding mismatch";
  const std::string expired = "invalid protocol object: offer or access request has expired";
  // The clock stands at kNow + 20. A request may be up to 300 seconds ahead of it, so kNow + 320
  // passes and kNow + 321 does not. Backwards, the 300 seconds count from the start of the offer:
  // kNow - 300 passes and kNow - 301 does not.
  const Case cases[] = {
      {"valid", [](SignedChapterOffer&, records::AccessRequest&) {}, ""},
      {"proof of 4096 bytes", [](SignedChapterOffer&, records::AccessRequest& r) { r.payment_proof.assign(4096, 'p'); },
       ""},
      {"proof of 4097 bytes",
       [](SignedChapterOffer&, records::AccessRequest& r) { r.payment_proof.assign(4097, 'p'); }, binding},
      {"blank proof", [](SignedChapterOffer&, records::AccessRequest& r) { r.payment_proof = " \n"; }, binding},
      {"request version 2", [](SignedChapterOffer&, records::AccessRequest& r) { r.version = 2; },
       "invalid protocol object: unsupported version 2"},
      {"another publisher", [](SignedChapterOffer&, records::AccessRequest& r) { r.publisher_id = filled(0x01); },
       binding},
      {"another chapter", [](SignedChapterOffer&, records::AccessRequest& r) { r.chapter_id = kSecondChapter; },
       binding},
      {"another offer", [](SignedChapterOffer&, records::AccessRequest& r) { r.offer_hash = filled(0x02); },
       "invalid protocol object: access request references another offer"},
      {"300 s ahead", [](SignedChapterOffer&, records::AccessRequest& r) { r.created_at = kNow + 20 + 300; }, ""},
      {"301 s ahead", [](SignedChapterOffer&, records::AccessRequest& r) { r.created_at = kNow + 20 + 301; },
       expired},
      {"300 s before the offer", [](SignedChapterOffer&, records::AccessRequest& r) { r.created_at = kNow - 300; },
       ""},
      {"301 s before the offer", [](SignedChapterOffer&, records::AccessRequest& r) { r.created_at = kNow - 301; },
       expired},
  };
  for (const Case& c : cases) {
    // Each case changes fresh copies, so nothing carries over to the next.
    SignedChapterOffer offer = offer_;
    records::AccessRequest request = request_;
    c.change(offer, request);
    const auto checked = validate_access_request(record_, offer, request, kNow + 20, false);
    // Success is mapped to an empty string, which lets accepted and refused cases share one
    // comparison.
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.error) << c.what;
  }
  // At the offer's expiry, and a second later (the service's clock follows the request).
  records::AccessRequest at_expiry = request_;
  // The service's clock is moved along with the request; otherwise the 300-second allowance for
  // requests from the future could decide the result instead of the expiry.
  at_expiry.created_at = offer_.payload.expires_at;
  // The expiry second itself still counts as valid.
  EXPECT_TRUE(validate_access_request(record_, offer_, at_expiry, at_expiry.created_at, false).has_value());
  at_expiry.created_at += 1;
  EXPECT_EQ(validate_access_request(record_, offer_, at_expiry, at_expiry.created_at, false).error().display(),
            expired);
}

TEST_F(ChapterAccessTest, AcceptsOnlyConsistentOfferSchemas) {
  // Re-signed by the root key, so only the schema differs.
  auto resigned = [&](std::uint16_t version, std::optional<std::uint64_t> offer_version) {
    records::ChapterOffer payload = offer_.payload;
    payload.version = version;
    payload.offer_version = offer_version;
    // Changing the payload changes the offer's hash, so the request is built anew from the
    // re-signed offer. The old request would point to another offer and hide the schema error.
    SignedChapterOffer offer = *SignedChapterOffer::sign(record_.payload.root_secret.view(), "offer", payload);
    return validate_access_request(record_, offer, request_for(offer), kNow + 20, false);
  };
  const std::string schema = "invalid protocol object: unsupported or inconsistent payment-offer schema/version";
  // Two forms are accepted: version 1 without an offer version, and version 2 with one of at least
  // 1. Zero, a missing number, a number in version 1 and the unknown version 3 share one error.
  EXPECT_TRUE(resigned(1, std::nullopt).has_value());
  EXPECT_TRUE(resigned(2, 1).has_value());
  EXPECT_EQ(resigned(2, 0).error().display(), schema);
  EXPECT_EQ(resigned(2, std::nullopt).error().display(), schema);
  EXPECT_EQ(resigned(1, 1).error().display(), schema);
  EXPECT_EQ(resigned(3, 1).error().display(), schema);

  // Signed by a key with no authority for SignOffer.
  SignedChapterOffer stranger = *SignedChapterOffer::sign(filled(0x77), "offer", offer_.payload);
  // The key did sign this payload, but it is neither the root key nor one the record delegates to,
  // and that is reported as a failed signature too.
  EXPECT_EQ(validate_access_request(record_, stranger, request_for(stranger), kNow + 20, false).error().display(),
            "signature verification failed");
}

TEST_F(ChapterAccessTest, IssuesOneEnvelopeThatTheReaderOpens) {
  auto issued = issue(request_, paid());
  ASSERT_TRUE(issued.has_value()) << issued.error().display();
  ASSERT_TRUE(issued->undo.has_value());
  const SignedAccessGrant& envelope = issued->issued.envelope;
  EXPECT_EQ(envelope.kind, "key-envelope");
  EXPECT_TRUE(envelope.verify_signature().has_value());
  const Bytes32 request_hash = *records::request_hash(request_);
  EXPECT_EQ(envelope.payload.access_request_hash, request_hash);
  EXPECT_EQ(envelope.payload.offer_hash, request_.offer_hash);
  EXPECT_EQ(envelope.payload.issued_at, kNow + 20);
  EXPECT_TRUE(record_.payload.used_requests.contains(request_hash));
  EXPECT_TRUE(record_.payload.used_payments.contains("0xabc"));

  // The associated data must be rebuilt from the same five values that were used for sealing; if
  // one differed, opening would fail. This ties the envelope to its publisher, chapter, offer,
  // request and reader.
  const Bytes aad = v1::encode_key_envelope_aad(publisher_of(record_), kChapter, request_.offer_hash, request_hash,
                                                reader_.public_key);
  auto key = content::open_chapter_key_envelope(reader_.secret_key, envelope.payload.encapsulated_key,
                                                envelope.payload.ciphertext, aad);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, record_.payload.chapter_keys.at(kChapter));

  // The same request again: the same bytes, nothing new recorded, whatever is presented.
  const AuthorVault before = record_;
  // A known request is recognised before the settlement is looked at, so the other payment
  // identifier and the later time have no effect. The envelope keeps its issue time of kNow + 20.
  auto again = issue(request_, paid("0xother"), kNow + 40);
  ASSERT_TRUE(again.has_value());
  // Nothing was recorded this time, so there is nothing to take back.
  EXPECT_FALSE(again->undo.has_value());
  EXPECT_EQ(records::to_canonical_cbor(again->issued.envelope), records::to_canonical_cbor(envelope));
  EXPECT_EQ(record_.payload, before.payload);

  // Another request cannot reuse the payment.
  EXPECT_EQ(issue(request_for(offer_, 0x02), paid()).error().display(), "access request has already been used");
  EXPECT_EQ(record_.payload, before.payload);
  // Nor present a recorded payment identifier as its proof.
  records::AccessRequest reused = request_for(offer_, 0x03);
  reused.payment_proof = "0xabc";
  // The proof is refused on answering already, before any verifier is asked to settle it.
  EXPECT_EQ(answer_access_request(record_, offer_, reused, kNow + 20, false).error().display(),
            "access request has already been used");

  // Undoing removes both the request and the payment, so the comparison is with the state after
  // signing and not with the copy taken after issuing.
  undo_key_envelope(record_, *issued->undo);
  EXPECT_EQ(record_.payload, signed_.payload);
}

TEST_F(ChapterAccessTest, OnePaymentInEitherLetterCaseUnlocksOneRequest) {
  // Shaped like a transaction hash: 0x followed by 32 + 32 = 64 hex digits. Only the letter a has
  // two cases, so the loop below changes that half and leaves the prefix alone.
  const std::string hash = "0x" + std::string(32, 'a') + std::string(32, '1');
  std::string upper_hash = hash;
  for (char& c : upper_hash) {
    if (c == 'a') c = 'A';
  }
  // Builds the evidence by hand and lets settlement_of derive the payment identifier, which is
  // where the proof is brought to lower case.
  const auto settled = [&](const std::string& proof) {
    payment::VerifiedPaymentEvidence evidence;
    evidence.payment_proof = Bytes(proof.begin(), proof.end());
    evidence.settled_at = kNow + 5;
    evidence.is_final = true;
    return payment::settlement_of(evidence);
  };
  EXPECT_EQ(settled(upper_hash).payment_id, hash);
  ASSERT_TRUE(issue(request_, settled(upper_hash)).has_value());
  EXPECT_TRUE(record_.payload.used_payments.contains(hash));
  EXPECT_EQ(issue(request_for(offer_, 0x02), settled(hash)).error().display(), "access request has already been used");
  records::AccessRequest reused = request_for(offer_, 0x03);
  // The record holds the lower-case form only, so this is refused only if answering also folds the
  // case of the proof before looking it up.
  reused.payment_proof = upper_hash;
  EXPECT_EQ(answer_access_request(record_, offer_, reused, kNow + 20, false).error().display(),
            "access request has already been used");
}

TEST_F(ChapterAccessTest, AFreeChapterIsAnsweredThroughTheFreeRail) {
  async::Runtime runtime;
  const OfferTerms free_terms{"free", "none", "FREE", 0, "free"};
  const SignedChapterOffer free_offer =
      *sign_chapter_offer(record_, kSecondChapter, free_terms, kNow, kNow + kOfferWindowSeconds);
  records::AccessRequest request = request_for(free_offer, 0x07);
  // The context carries the request's reader key and nonce, and the proof is made from it. Both
  // must be set before the proof is asked for, which is why the proof is filled in last.
  const payment::SettlementContext context{std::nullopt, request.reader_public_key, request.nonce};
  request.payment_proof = *record_.payment_verifier->payment_request(free_offer.payload, context);

  // Answering yields the verifier for the offer's payment method; settling with it and issuing the
  // key are separate steps that the caller runs in this order.
  auto verifier = answer_access_request(record_, free_offer, request, kNow + 20, false);
  ASSERT_TRUE(verifier.has_value()) << verifier.error().display();
  auto evidence = ruded::testing::run_sync(
      runtime, (*verifier)->settle(free_offer.payload, context, as_bytes(request.payment_proof)));
  ASSERT_TRUE(evidence.has_value()) << evidence.error().display();
  // The two times differ here, unlike in the issue() helper.
  auto issued = issue_key_envelope(record_, free_offer, request, kNow + 20, kNow + 21,
                                   payment::settlement_of(*evidence), false);
  ASSERT_TRUE(issued.has_value()) << issued.error().display();
  EXPECT_EQ(issued->issued.envelope.payload.chapter_id, kSecondChapter);
  EXPECT_TRUE(record_.payload.used_payments.contains(request.payment_proof));

  // Another request cannot present that proof: it names another nonce.
  records::AccessRequest other = request_for(free_offer, 0x08);
  other.payment_proof = request.payment_proof;
  // Same offer and same proof, but nonce 0x08 in place of 0x07, so the proof no longer fits the
  // context.
  const payment::SettlementContext other_context{std::nullopt, other.reader_public_key, other.nonce};
  auto refused = ruded::testing::run_sync(
      runtime, (*verifier)->settle(free_offer.payload, other_context, as_bytes(other.payment_proof)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "free access proof does not match this request");
}

TEST_F(ChapterAccessTest, JudgesTheSettlementAfterTheReplayChecks) {
  struct Case {
    const char* what;
    PaymentSettlement settlement;
    std::string error;
  };
  PaymentSettlement pending = paid(), refunded = paid(), late = paid();
  pending.is_final = false;
  refunded.is_refunded = true;
  // One second past the expiry, the first moment outside the window.
  late.settled_at = offer_.payload.expires_at + 1;
  const Case cases[] = {
      {"empty payment id", paid(""), "payment is not final: payment proof ID is invalid"},
      {"4097-byte payment id", paid(std::string(4097, 'i')), "payment is not final: payment proof ID is invalid"},
      {"pending", pending, "payment is not final: payment is pending, failed, or refunded"},
      {"refunded", refunded, "payment is not final: payment is pending, failed, or refunded"},
      {"settled after expiry", late, "payment is not final: payment settled outside the signed offer window"},
  };
  // Each refusal must leave the record untouched. That is also what lets one request be tried with
  // every settlement in turn and still succeed at the end.
  const AuthorVault before = record_;
  for (const Case& c : cases) {
    const auto issued = issue(request_, c.settlement);
    ASSERT_FALSE(issued.has_value()) << c.what;
    EXPECT_EQ(issued.error().display(), c.error) << c.what;
    EXPECT_EQ(record_.payload, before.payload) << c.what;
  }
  // The longest identifier allowed, 4096 bytes, against the 4097 refused above.
  EXPECT_TRUE(issue(request_, paid(std::string(4096, 'i'))).has_value());
}

TEST_F(ChapterAccessTest, DatesTheEnvelopeByALaterRequest) {
  // 180 seconds ahead of the service's clock, within the 300 allowed. The envelope takes the later
  // of the two times, so it is never dated before the request it answers: kNow + 200 and not kNow
  // + 20.
  const records::AccessRequest ahead = request_for(offer_, 0x05, kNow + 200);
  auto issued = issue(ahead, paid("0xahead", kNow + 200), kNow + 20);
  ASSERT_TRUE(issued.has_value()) << issued.error().display();
  EXPECT_EQ(issued->issued.envelope.payload.issued_at, kNow + 200);
}

TEST_F(ChapterAccessTest, RefusesAChapterWithoutKey) {
  // An offer the root key signed for a chapter this record holds no key for.
  records::ChapterOffer payload = offer_.payload;
  payload.chapter_id = filled(0x56);
  // Signed directly with the root key, so the offer and the request pass their own checks and the
  // missing chapter key is what remains to be refused.
  const SignedChapterOffer keyless = *SignedChapterOffer::sign(record_.payload.root_secret.view(), "offer", payload);
  EXPECT_EQ(issue_key_envelope(record_, keyless, request_for(keyless), kNow + 20, kNow + 20, paid(), false)
                .error()
                .display(),
            "invalid protocol object: chapter key is not available");
}

TEST_F(ChapterAccessTest, HoldsTheRecordUnderItsPortableLimits) {
  // Grow the replay history past 14,680,064 bytes but not past 16,760,832.
  // Each identifier of 4008 bytes adds 4011 to the encoding.
  const std::size_t entries = (14'680'064 - record_size()) / 4011 + 1;
  // The count is rounded down and one is added, so the record ends just above the lower limit.
  // Adding i to 100,000,000 keeps each number at nine digits and distinct: 9 + 3999 = 4008 bytes,
  // plus a three-byte CBOR head.
  for (std::size_t i = 0; i < entries; ++i) {
    std::string id = std::to_string(100'000'000 + i) + std::string(3999, 'x');
    record_.payload.used_payments.insert(std::move(id));
  }
  ASSERT_GT(record_size(), 14'680'064u);
  ASSERT_LE(record_size(), 16'760'832u);
  // Between the two limits no new request is answered, but issuing still works. A request that was
  // answered before the history passed the lower limit can therefore still receive its key.
  EXPECT_EQ(answer_access_request(record_, offer_, request_, kNow + 20, false).error().display(),
            "storage error: publisher replay history reached the portable vault limit");
  EXPECT_TRUE(issue(request_, paid()).has_value());
}

}  // namespace
}  // namespace ruded::author
