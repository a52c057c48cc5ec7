/*
 * Requests and settles payments in native SEI. The request and the settle step derive the same
 * claim from offer and context: the first writes it as the transaction's data, the second expects
 * it back as the transaction's input. Settling runs from cheap checks to calls: offer and proof,
 * chain, receipt, transaction, then the block and confirmations through finish_settlement. The
 * first failed check ends it, and a missing receipt ends it early with evidence that is not final.
 */
#include "native/payment/sei_native_rail.hpp"

#include <utility>

#include "native/encoding/hex.hpp"
#include "native/payment/payment_claims.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/json_writer.hpp"

namespace ruded::payment {

namespace {

using records::JsonView;

NativeError not_final(std::string_view text) { return NativeError::payment_not_final(std::string(text)); }

// Step 5's checks of the transaction against the proof, the rail, the offer and the claim.
bool bound_to_claim(std::optional<JsonView> transaction, std::string_view proof, std::uint64_t chain_id,
                    const records::ChapterOffer& offer, std::string_view expected_input) {
  // The search starts at index 2 to pass over "0x". An address made of zeros only finds no other
  // digit and is refused as a sender.
  const auto from = json_member(transaction, "from");
  const bool from_ok = from && from->is(JsonView::Kind::String) && is_evm_address_text(from->as_string()) &&
                       from->as_string().find_first_not_of('0', 2) != std::string_view::npos;
  // A missing or unreadable member gives an empty optional or false, which equals no expected
  // value, so absence is a refusal. The value must match exactly: with 500 offered, both 499 and
  // 501 fail. Texts are compared ignoring case, so a payee written in mixed case still matches a
  // lower-case answer.
  return string_member_equals(transaction, "hash", proof) &&
         settlement_u64(json_member(transaction, "chainId")) == chain_id && from_ok &&
         string_member_equals(transaction, "to", offer.payee) &&
         settlement_u128(json_member(transaction, "value")) == offer.amount_minor &&
         string_member_equals(transaction, "input", expected_input);
}

}  // namespace

NativeSeiRail::NativeSeiRail(wallet::PaymentRpcEndpoint endpoint, std::uint64_t chain_id, std::uint64_t confirmations)
    : endpoint_(std::move(endpoint)), chain_id_(chain_id), confirmations_(confirmations) {}

Result<std::string> NativeSeiRail::payment_request(const records::ChapterOffer& offer,
                                                   const SettlementContext& context) const {
  return native_sei_payment_request(*this, offer, context);
}

async::awaitable<Result<std::string>> NativeSeiRail::payment_request_async(const records::ChapterOffer& offer,
                                                                           const SettlementContext& context) const {
  co_return native_sei_payment_request(*this, offer, context);
}

async::awaitable<Result<VerifiedPaymentEvidence>> NativeSeiRail::settle(const records::ChapterOffer& offer,
                                                                        const SettlementContext& context,
                                                                        ByteView proof) const {
  // The RPC function refers to endpoint_ inside this rail, so it also carries a shared pointer to
  // the rail and lives in the settle coroutine's frame. For a rail not held by a shared_ptr,
  // lock() gives an empty pointer and the caller alone must keep the rail alive.
  return verify_native_sei_settlement(endpoint_settlement_rpc(endpoint_, weak_from_this().lock()), chain_id_,
                                      confirmations_, offer, context, proof);
}

Result<std::shared_ptr<const NativeSeiRail>> native_sei_rail_from_config(std::string rpc_url, std::uint64_t chain_id,
                                                                         std::uint64_t confirmations) {
  // Zero confirmations would make the test "count >= required" true for every count, so each
  // payment with a block would be final at once.
  if (chain_id == 0 || confirmations == 0) return fail_protocol(std::string(kInvalidNativeSeiChainOrConfirmations));
  auto endpoint = wallet::open_payment_rpc_endpoint(std::move(rpc_url), kInvalidNativeSeiRpcUrl);
  if (!endpoint) return fail(std::move(endpoint.error()));
  return std::make_shared<const NativeSeiRail>(std::move(*endpoint), chain_id, confirmations);
}

Result<void> check_native_sei_offer_network(std::uint64_t chain_id, const records::ChapterOffer& offer) {
  // to_string writes neither sign nor leading zeros, so for chain 1329 the texts "+1329" and
  // "01329" are refused here, even where a number parser would accept them.
  if (offer.network != std::to_string(chain_id)) return fail(not_final(kNativeSeiNetworkMismatch));
  return check_native_sei_offer(offer);
}

Result<std::string> native_sei_payment_request(const NativeSeiRail& rail, const records::ChapterOffer& offer,
                                               const SettlementContext& context) {
  if (auto checked = check_native_sei_offer_network(rail.chain_id(), offer); !checked) {
    return fail(std::move(checked.error()));
  }
  // Plain hex for "payment_claim"; "data" adds "0x". The settle step builds the same "0x" text to
  // compare with the transaction's input, so both places must change together.
  const std::string claim = encoding::hex_encode(sei_native_payment_claim_id(offer, context));
  records::JsonWriter w;
  w.begin_object();
  w.key("asset");
  w.string("SEI");
  w.key("chain_id");
  w.unsigned_number(rail.chain_id());
  w.key("data");
  w.string("0x" + claim);
  w.key("payment_claim");
  w.string(claim);
  w.key("rail");
  w.string(NativeSeiRail::kName);
  w.key("to");
  w.string(offer.payee);
  w.key("value");
  // Written as a string because many JSON readers keep only 53 bits of a number exactly, and an
  // amount may be larger.
  w.string(records::decimal(offer.amount_minor));
  w.end_object();
  return w.take();
}

async::awaitable<Result<VerifiedPaymentEvidence>> verify_native_sei_settlement(
    SettlementRpc rpc, std::uint64_t chain_id, std::uint64_t confirmations, const records::ChapterOffer& offer,
    const SettlementContext& context, ByteView proof) {
  // 1, 2. The offer and the proof, before any call.
  if (auto checked = check_native_sei_offer_network(chain_id, offer); !checked) {
    co_return fail(std::move(checked.error()));
  }
  const std::string_view hash = as_text(proof);
  // Checked before the text goes into any call's parameters, and it is the same text the answers
  // are compared with later.
  if (!is_hash_text(hash)) co_return fail(not_final(kInvalidNativeSeiHash));

  // 3. The chain.
  if (auto chain = co_await check_settlement_chain(rpc, chain_id, kNativeSeiChainMismatch); !chain) {
    co_return fail(std::move(chain.error()));
  }

  // 4. The receipt; none yet means the transaction is not in a block.
  auto receipt_answer = co_await rpc("eth_getTransactionReceipt", single_string_params(hash));
  if (!receipt_answer) co_return fail(std::move(receipt_answer.error()));
  // A view into receipt_answer, which must therefore stay in this frame until finish_settlement
  // has read the block hash from it.
  const JsonView receipt = receipt_answer->view();
  // This must come before the status check: a null receipt has no status and would otherwise be
  // reported as a failed transaction. The result is a success whose is_final is false, so callers
  // have to read that flag.
  if (receipt.is(JsonView::Kind::Null)) co_return pending_settlement(offer, context, proof);
  // A receipt without a readable status fails as well, since an empty optional differs from 1.
  if (settlement_u64(json_member(receipt, "status")) != 1u) co_return fail(not_final(kNativeSeiTransactionFailed));
  if (!string_member_equals(receipt, "transactionHash", hash)) co_return fail(not_final(kReceiptHashMismatch));

  // 5. The transaction carries exactly this offer's amount, payee and claim.
  {
    auto transaction_answer = co_await rpc("eth_getTransactionByHash", single_string_params(hash));
    if (!transaction_answer) co_return fail(std::move(transaction_answer.error()));
    // Computed anew from the offer and context, so the proof supplies nothing but the hash to look
    // up.
    const std::string expected_input = "0x" + encoding::hex_encode(sei_native_payment_claim_id(offer, context));
    if (!bound_to_claim(transaction_answer->view(), hash, chain_id, offer, expected_input)) {
      co_return fail(not_final(kNativeSeiNotBound));
    }
  }  // the transaction's answer is let go before the last two calls

  // 6. The receipt's block, then the end shared with the ERC-20 rail.
  const auto receipt_block = settlement_u64(json_member(receipt, "blockNumber"));
  if (!receipt_block) co_return fail(not_final(kReceiptWithoutBlockNumber));
  // Awaited here instead of handed on, because finish_settlement borrows rpc and the receipt view,
  // both of which live in this frame.
  co_return co_await finish_settlement(rpc, receipt, *receipt_block, confirmations, offer, context, proof);
}

}  // namespace ruded::payment
