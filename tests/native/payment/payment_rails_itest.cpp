// The paid rails against anvil: a Reader's payments made by ethers (reader_payments.mjs) —
// native SEI carrying the claim as data on chain 1329, EIP-3009 authorizations of the test
// token placed at the Base USDC address on chain 8453 — settled before and after 12
// confirmations, refused when relayed or bound to another request, and one payment
// unlocking one request whatever the letter case of its proof. The payment call's reading
// of odd answers runs against the fault server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>

#include "native/async/runtime.hpp"
#include "native/author/access.hpp"
#include "native/author/author_record_fixture.hpp"
#include "native/author/offers.hpp"
#include "native/encoding/hex.hpp"
#include "native/payment/author_service_verifier.hpp"
#include "native/payment/erc20_rail.hpp"
#include "native/payment/payment_claims.hpp"
#include "native/payment/payment_evidence.hpp"
#include "native/payment/sei_native_rail.hpp"
#include "native/payment/wallet_networks.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/fault_server.hpp"
#include "native/wallet/rpc_quantity.hpp"
#include "paid_offers.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::payment {
namespace {

using namespace testing;
using nlohmann::json;
using wallet::test_nodes::AnvilNode;

// Two accounts, so that a test can have the Reader sign a token authorization while someone else
// sends the transaction.
const std::string kReaderKey = "0x" + std::string(64, '1');
const std::string kRelayerKey = "0x" + std::string(64, '2');
// The two rails refuse a payment bound to something else with different sentences, so a test also
// proves which rail answered.
const std::string kBound =
    "payment is not final: native-SEI transaction is not bound to this signed offer and Reader claim";
const std::string kErc20Bound =
    "payment is not final: transaction is not bound to this signed offer and Reader payment claim";

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Leaves out the block time, which depends on when the test runs.
std::string outcome_of(const Result<VerifiedPaymentEvidence>& evidence) { return outcome(evidence, false); }

// The Reader's wallet: one command of reader_payments.mjs; its answer's "hash", if any.
std::string reader(std::string_view command, const json& request) {
  ruded::testing::ProcessOptions options;
  options.input = request.dump();
  const auto run = ruded::testing::run_process(
      {"node", ruded::testing::test_dir() + "/native/payment/reader_payments.mjs", std::string(command)}, options);
  // A function that returns a value cannot use the ASSERT macros, so a failed script is recorded
  // here and an empty hash goes back; several tests then stop on the empty hash.
  EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
  if (run.exit_code != 0) return {};
  // Falls back to an empty string because a command such as "install-token" need not answer with a
  // hash.
  return json::parse(run.out).value("hash", std::string());
}

// The two nodes serve the whole suite, so blocks and payments of one test remain visible to the
// next. Tests keep apart by using request nonces of their own, 0x41, 0x42 and so on, which give
// each payment its own claim. The runtime and the offers are made anew for each test.
class PaymentRailsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sei_node_ = new AnvilNode(1329);
    usdc_node_ = new AnvilNode(8453);
    // The token has to exist at the Base address before a test pays with it, so it is installed
    // once, right after the node starts.
    reader("install-token", {{"url", usdc_node_->url()}, {"address", kBaseUsdc}, {"chainId", "8453"}});
  }
  static void TearDownTestSuite() {
    delete usdc_node_;
    delete sei_node_;
  }

  // Anvil's own methods (mining, automine) through the payment call.
  void node_call(const AnvilNode& node, std::string_view method, std::string params) {
    // A failed ASSERT leaves this helper but not the test that called it; the test goes on and is
    // still reported as failed.
    auto endpoint = wallet::open_payment_rpc_endpoint(node.url(), "test node");
    ASSERT_TRUE(endpoint);
    const auto answer =
        ruded::testing::run_sync(runtime_, wallet::payment_rpc_call(*endpoint, method, std::move(params)));
    ASSERT_TRUE(answer) << method << ": " << answer.error().display();
  }
  void mine(const AnvilNode& node, std::uint64_t blocks) {
    // The block count travels as a hex quantity inside a JSON string, so 10 blocks are sent as
    // ["0xa"].
    node_call(node, "anvil_mine", "[\"" + wallet::rpc_quantity_text(blocks) + "\"]");
  }

  // Pays with the claim identifier as transaction data, computed from the context given here.
  // Paying under one context and settling under another is how the tests make a misbound payment.
  // The value is separate from the offer's amount so that a test can pay too little; its default
  // equals the amount of paid_offer.
  std::string pay_native(const records::ChapterOffer& offer, const SettlementContext& context, bool mined = true,
                         records::UInt128 value = 1'000'000) {
    return reader("native", {{"url", sei_node_->url()},
                             {"chainId", "1329"},
                             {"key", kReaderKey},
                             {"to", offer.payee},
                             {"value", records::decimal(value)},
                             {"data", "0x" + encoding::hex_encode(sei_native_payment_claim_id(offer, context))},
                             {"mine", mined}});
  }
  // The Reader's key signs the authorization and sender_key sends it; they are the same account
  // unless a test passes another. The claim identifier is the authorization's nonce, which ties
  // the transfer to one offer and one request, and the authorization ends when the offer does.
  std::string pay_usdc(const AnvilNode& node, const records::ChapterOffer& offer, const SettlementContext& context,
                       const std::string& sender_key = kReaderKey) {
    return reader("eip3009", {{"url", node.url()},
                              {"chainId", "8453"},
                              {"key", kReaderKey},
                              {"senderKey", sender_key},
                              {"token", kBaseUsdc},
                              {"to", offer.payee},
                              {"value", records::decimal(offer.amount_minor)},
                              {"validAfter", "0"},
                              {"validBefore", std::to_string(offer.expires_at)},
                              {"nonce", "0x" + encoding::hex_encode(evm_payment_claim_id(offer, context))}});
  }

  Result<VerifiedPaymentEvidence> settle(const PaymentVerifier& rail, const records::ChapterOffer& offer,
                                         const SettlementContext& context, const std::string& proof) {
    const Bytes bytes = to_bytes(proof);
    // The run blocks until the settle step is done, so the local proof bytes outlive their use.
    return ruded::testing::run_sync(runtime_, rail.settle(offer, context, bytes));
  }

  // Offers whose window holds the node's blocks (anvil's clock is this machine's).
  static records::ChapterOffer live(records::ChapterOffer offer) {
    // The fixed times of paid_offer end at 1,700,086,400, which lies in the past, so blocks mined
    // now would fall outside them. Starting 60 seconds back keeps the first block inside the
    // window.
    offer.issued_at = now_seconds() - 60;
    offer.expires_at = now_seconds() + 86'400;
    return offer;
  }

  static AnvilNode* sei_node_;
  static AnvilNode* usdc_node_;
  async::Runtime runtime_;
  // GoogleTest builds a new fixture object for each test, so these windows are taken from the
  // clock at the start of that test.
  records::ChapterOffer sei_ = live(sei_offer());
  records::ChapterOffer usdc_ = live(usdc_offer());
};

AnvilNode* PaymentRailsTest::sei_node_ = nullptr;
AnvilNode* PaymentRailsTest::usdc_node_ = nullptr;

// The block that holds the payment counts as the first confirmation. Ten more blocks make 11,
// which is not enough, and one more makes the 12 the rail was configured with.
TEST_F(PaymentRailsTest, ANativePaymentIsFinalAtItsTwelfthConfirmation) {
  const auto rail = *native_sei_rail_from_config(sei_node_->url(), 1329, 12);
  const SettlementContext context = reader_context(0x41);
  const std::string hash = pay_native(sei_, context);
  ASSERT_FALSE(hash.empty());

  const auto first = settle(*rail, sei_, context, hash);
  EXPECT_EQ(outcome_of(first), "not final");
  mine(*sei_node_, 10);
  EXPECT_EQ(outcome_of(settle(*rail, sei_, context, hash)), "not final") << "11 confirmations";
  mine(*sei_node_, 1);
  const auto final_evidence = settle(*rail, sei_, context, hash);
  ASSERT_EQ(outcome_of(final_evidence), "final");
  // The settlement time is the same after 1 and after 12 confirmations: it belongs to the payment
  // and not to the moment of asking.
  EXPECT_EQ(final_evidence->settled_at, first->settled_at);
  EXPECT_GE(*final_evidence->settled_at, *sei_.issued_at);

  // The proof in upper-case digits is the same payment.
  const auto upper = settle(*rail, sei_, context, upper_hex_digits(hash));
  // The payment id comes out as the hash the wallet reported, in its own letter case, although the
  // proof was typed in upper case. Code that recognises a payment by this id needs that single
  // spelling.
  ASSERT_EQ(outcome_of(upper), "final");
  EXPECT_EQ(settlement_of(*upper).payment_id, hash);
  EXPECT_EQ(settlement_of(*final_evidence).payment_id, hash);
}

TEST_F(PaymentRailsTest, ANativePaymentOfAnotherRequestOrAmountIsRefused) {
  const auto rail = *native_sei_rail_from_config(sei_node_->url(), 1329, 12);
  const SettlementContext context = reader_context(0x42);
  // A correct amount to the correct payee, but made for nonce 0x43 and settled for 0x42, so the
  // claim in its data does not match.
  const std::string other_request = pay_native(sei_, reader_context(0x43));
  EXPECT_EQ(outcome_of(settle(*rail, sei_, context, other_request)), kBound);
  // One unit short of the 1,000,000 asked for; the claim matches, so the amount alone causes the
  // refusal.
  const std::string short_paid = pay_native(sei_, context, true, 999'999);
  EXPECT_EQ(outcome_of(settle(*rail, sei_, context, short_paid)), kBound);
  // The rail expects chain 1328 while the node reports 1329. The offer's network is changed as
  // well, so that offer and rail agree and the refusal comes from the node's chain ID.
  const auto other_chain = *native_sei_rail_from_config(sei_node_->url(), 1328, 12);
  records::ChapterOffer on_1328 = sei_;
  on_1328.network = "1328";
  EXPECT_EQ(outcome_of(settle(*other_chain, on_1328, context, other_request)),
            "payment is not final: RPC chain ID does not match the native-SEI rail");
  // A hash the node does not know is pending and not refused, because the transaction may still
  // reach the node.
  EXPECT_EQ(outcome_of(settle(*rail, sei_, context, "0x" + std::string(64, 'e'))), "pending") << "an unknown hash";
}

TEST_F(PaymentRailsTest, APaymentNotYetMinedIsPending) {
  const auto rail = *native_sei_rail_from_config(sei_node_->url(), 1329, 12);
  const SettlementContext context = reader_context(0x44);
  // By default anvil mines a block as soon as a transaction arrives. With that off, the payment
  // stays in the pool, known to the node but in no block.
  node_call(*sei_node_, "evm_setAutomine", "[false]");
  const std::string hash = pay_native(sei_, context, /*mined=*/false);
  const auto pending = settle(*rail, sei_, context, hash);
  EXPECT_EQ(outcome_of(pending), "pending");
  EXPECT_FALSE(pending->is_final);
  mine(*sei_node_, 1);
  // The node is shared with the other tests, which expect their payments to be mined at once, so
  // automine must be on again before this test ends.
  node_call(*sei_node_, "evm_setAutomine", "[true]");
  // Now in a block, the payment has one confirmation of twelve: it has moved from pending to not
  // final.
  EXPECT_EQ(outcome_of(settle(*rail, sei_, context, hash)), "not final");
}

TEST_F(PaymentRailsTest, AnAuthorizedTokenTransferIsFinalAtItsTwelfthConfirmation) {
  const auto rail = *erc20_rail_from_config(usdc_node_->url(), 8453, std::string(kBaseUsdc), 12);
  const SettlementContext context = reader_context(0x51);
  const std::string hash = pay_usdc(*usdc_node_, usdc_, context);
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(outcome_of(settle(*rail, usdc_, context, hash)), "not final");
  // The transfer's own block is the first confirmation, so 11 more reach 12.
  mine(*usdc_node_, 11);
  EXPECT_EQ(outcome_of(settle(*rail, usdc_, context, hash)), "final");
  EXPECT_EQ(outcome_of(settle(*rail, usdc_, context, upper_hex_digits(hash))), "final");
}

TEST_F(PaymentRailsTest, ARelayedOrMisboundAuthorizationIsRefused) {
  const auto rail = *erc20_rail_from_config(usdc_node_->url(), 8453, std::string(kBaseUsdc), 12);
  const SettlementContext context = reader_context(0x52);
  // The Reader signed this authorization with the right nonce, amount and payee, but the relayer's
  // account sent it. That alone is enough for a refusal: the sender must be the Reader who signed.
  const std::string relayed = pay_usdc(*usdc_node_, usdc_, context, kRelayerKey);
  ASSERT_FALSE(relayed.empty());
  EXPECT_EQ(outcome_of(settle(*rail, usdc_, context, relayed)), kErc20Bound);
  const std::string other_request = pay_usdc(*usdc_node_, usdc_, reader_context(0x53));
  ASSERT_FALSE(other_request.empty());
  EXPECT_EQ(outcome_of(settle(*rail, usdc_, context, other_request)), kErc20Bound);
  // A plain native transfer is no token payment.
  records::ChapterOffer on_1329 = usdc_;
  // An ERC-20 rail aimed at the native chain, with the offer's network changed to match, so that
  // neither chain nor network explains the refusal. What is left is that the transaction is not a
  // token transfer.
  const auto sei_chain = *erc20_rail_from_config(sei_node_->url(), 1329, std::string(kBaseUsdc), 12);
  on_1329.network = "1329";
  const std::string native = pay_native(sei_, context);
  EXPECT_EQ(outcome_of(settle(*sei_chain, on_1329, context, native)), kErc20Bound);
}

TEST_F(PaymentRailsTest, TheAuthorServiceSettlesThroughTheRailEachOfferNames) {
  const AuthorServiceVerifier service(sei_node_->url(), free_rail(), 1);
  SettlementContext context = reader_context(0x61);
  // Set before the payment is made, because the bound claim is part of the identifier. Payment and
  // settling must use the same context, or the data would not match.
  context.bound_claim = filled(0xee);
  const std::string hash = pay_native(sei_, context);
  EXPECT_EQ(outcome_of(settle(service, sei_, context, hash)), "final") << "1 confirmation configured";
  const Bytes proof = to_bytes(hash);
  // Takes the expected claim beside the context and returns it together with the evidence; the
  // claim passed in is the one bound in the context.
  const auto claimed =
      ruded::testing::run_sync(runtime_, service.verify_payment_claim(sei_, context, proof, filled(0xee)));
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(claimed->claim, filled(0xee));
  EXPECT_TRUE(claimed->evidence.is_final);

  // The Base offer goes to the build's Base endpoint: in test builds a fixed loopback port.
  const auto base_url = known_usdc_rpc_url(8453, kBaseUsdc);
  constexpr int kBasePort = 18453;
  // Another endpoint, or a port already taken, would make the rest of the test talk to a node it
  // does not control. The native half has been checked by then, so a skip loses the Base half
  // alone.
  if (base_url != "http://127.0.0.1:18453/" || AnvilNode::in_use(kBasePort)) {
    GTEST_SKIP() << "the Base endpoint is not this build's free test port";
  }
  // A fresh chain on the port the service will call, separate from the suite's token node, so the
  // token has to be installed here again. The node lives until the end of the test.
  const AnvilNode base(8453, kBasePort);
  reader("install-token", {{"url", base.url()}, {"address", kBaseUsdc}, {"chainId", "8453"}});
  const SettlementContext usdc_context = reader_context(0x62);
  const std::string usdc_hash = pay_usdc(base, usdc_, usdc_context);
  // The service was built with 1 confirmation, and that was enough for the native payment above.
  // The Base payment also has one and is still not final, so the setting does not lower the limit
  // for this rail.
  EXPECT_EQ(outcome_of(settle(service, usdc_, usdc_context, usdc_hash)), "not final") << "12 confirmations, always";
  mine(base, 11);
  EXPECT_EQ(outcome_of(settle(service, usdc_, usdc_context, usdc_hash)), "final");
}

// Follows one payment through the whole path: a signed offer, a native transfer, settling with
// both spellings of the hash, and then two attempts to obtain a key envelope from the same vault
// record.
TEST_F(PaymentRailsTest, OnePaymentUnlocksOneRequestWhateverTheLetterCaseOfItsProof) {
  using namespace author::testing;
  author::AuthorVault record = make_record();
  const std::uint64_t now = now_seconds();
  const author::OfferTerms terms{"sei-native", "1329", "SEI", 1'000'000, std::string(kPayee)};
  const auto offer = author::sign_chapter_offer(record, kChapter, terms, now - 60, now + 86'400);
  ASSERT_TRUE(offer) << offer.error().display();
  const crypto::HpkeKeyPair keys = reader_keys();
  // Varies just the creation time and the proof. Publisher, chapter, offer hash, Reader key and
  // nonce stay the same, so both requests share one payment claim.
  const auto request = [&](std::uint64_t created_at, std::string proof) {
    records::AccessRequest r;
    r.publisher_id = publisher_of(record);
    r.chapter_id = kChapter;
    r.offer_hash = *records::object_hash(*offer);
    r.payment_proof = std::move(proof);
    r.reader_public_key = keys.public_key;
    r.nonce = filled(0x71);
    r.created_at = created_at;
    return r;
  };
  // Must repeat the key and the nonce of the request, since the payment is bound to them. The
  // creation time has no place in it, which is why one payment settles for both requests.
  const SettlementContext context{std::nullopt, keys.public_key, filled(0x71)};
  const std::string hash = pay_native(offer->payload, context);
  mine(*sei_node_, 11);
  const auto rail = *native_sei_rail_from_config(sei_node_->url(), 1329, 12);

  const auto lower = settle(*rail, offer->payload, context, hash);
  const auto upper = settle(*rail, offer->payload, context, upper_hex_digits(hash));
  ASSERT_EQ(outcome_of(lower), "final");
  ASSERT_EQ(outcome_of(upper), "final");
  // The first request is served, and the record is passed on to the second call. The refusal below
  // depends on what this call leaves in it, so the two cannot change places.
  const auto first =
      author::issue_key_envelope(record, *offer, request(now, hash), now, now, settlement_of(*lower), false);
  ASSERT_TRUE(first) << first.error().display();
  // Another request (a second later) paid by the same transaction, its hash in upper case.
  const auto second = author::issue_key_envelope(record, *offer, request(now + 1, upper_hex_digits(hash)), now + 1,
                                                 now + 1, settlement_of(*upper), false);
  ASSERT_FALSE(second);
  // Both settlements are final, so the refusal is not about the payment's state: it is the error
  // for a request already used, in spite of the later time and the other spelling of the hash.
  EXPECT_EQ(second.error().display(), NativeError::access_request_used().display());
}

// Needs no anvil node, so it stands outside the fixture; a local server gives prepared answers by
// path.
TEST(PaymentRpcCallTest, ReadsTheResultWhateverElseTheAnswerHolds) {
  const wallet::test_nodes::FaultServer faults;
  async::Runtime runtime;
  // Reduces an answer to one string, either the error's text or the result, so that the checks
  // below are single comparisons. The return type is written out because the branches yield
  // different types.
  const auto call = [&](std::string path) -> std::string {
    auto endpoint = wallet::open_payment_rpc_endpoint(faults.url(path), "refused");
    auto answer = ruded::testing::run_sync(runtime, wallet::payment_rpc_call(*endpoint, "eth_chainId", "[]"));
    if (!answer) return answer.error().display();
    const records::JsonView value = answer->view();
    return value.is(records::JsonView::Kind::String) ? std::string(value.as_string()) : "not a string";
  };
  // An "error" member that is null does not count as an error, so the result is used: 0x531 is 5 *
  // 256 + 3 * 16 + 1 = 1329.
  EXPECT_EQ(call("/answer/null-error"), "0x531");
  EXPECT_EQ(call("/answer/error-object"), "payment is not final: RPC eth_chainId returned no result");
  EXPECT_EQ(call("/answer/object"), "payment is not final: RPC eth_chainId returned no result");
  // A body of exactly 2 MiB is still accepted. Its text is 13 bytes shorter than the body, as many
  // as {"result":""} takes up around it.
  EXPECT_EQ(call("/size/2097152/length"), std::string(2'097'152 - 13, 'a'));
  // One byte over the limit is refused. Chunked transfer announces no total length, so the limit
  // has to hold while the body is being read.
  EXPECT_EQ(call("/size/2097153/chunked"), "payment is not final: RPC response exceeds its limit");

  // A node that answers every call with an error ends a settle step at its first call.
  const auto rail = *native_sei_rail_from_config(faults.url("/answer/error-object"), 1329, 12);
  // Has the form of a transaction hash, "0x" and 64 digits, so the proof text itself gives no
  // ground for a refusal. The error names eth_chainId, which shows that the chain ID is asked for
  // before the transaction is looked up.
  const Bytes proof = to_bytes("0x" + std::string(64, 'a'));
  const records::ChapterOffer offer = sei_offer();
  const SettlementContext context = reader_context();
  EXPECT_EQ(ruded::testing::run_sync(runtime, rail->settle(offer, context, proof)).error().display(),
            "payment is not final: RPC eth_chainId returned no result");
}

}  // namespace
}  // namespace ruded::payment
