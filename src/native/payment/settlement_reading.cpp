/*
 * Reads JSON-RPC answers and holds the settlement steps that rails share. The small readers return
 * an empty optional for a value that is absent, of the wrong kind or out of range, and the
 * coroutines turn that into a refusal with its own text. A rail first calls
 * check_settlement_chain, does its own receipt checks, then ends in pending_settlement or
 * finish_settlement; both build their evidence through check_payment_offer_binding.
 */
#include "native/payment/settlement_reading.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "native/encoding/hex_digit.hpp"
#include "native/payment/payment_evidence.hpp"
#include "native/records/json_writer.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/rpc_quantity.hpp"

namespace ruded::payment {

namespace {

using records::JsonView;
using records::UInt128;

NativeError not_final(std::string_view text) { return NativeError::payment_not_final(std::string(text)); }

}  // namespace

SettlementRpc endpoint_settlement_rpc(const wallet::PaymentRpcEndpoint& endpoint, std::shared_ptr<const void> owner) {
  // The endpoint is captured by reference and owner is never read: holding it keeps the endpoint
  // alive as long as this function exists, provided that owner is what owns the endpoint.
  return [&endpoint, owner = std::move(owner)](std::string_view method, std::string params_json) {
    return wallet::payment_rpc_call(endpoint, method, std::move(params_json));
  };
}

std::optional<JsonView> json_member(std::optional<JsonView> value, std::string_view key) {
  // An empty input gives an empty result, so lookups can be chained and tested once at the end.
  if (!value || !value->is(JsonView::Kind::Object)) return std::nullopt;
  return value->member(key);
}

// Reads hexadecimal with or without a prefix: "0x10" and "10" both give 16. The callers pass 64 or
// 128 for bits; the overflow test works in steps of four bits, one digit.
std::optional<UInt128> settlement_quantity(std::string_view text, unsigned bits) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with('+')) text.remove_prefix(1);
  // A bare "0x" is refused, not read as zero.
  if (text.empty()) return std::nullopt;
  UInt128 value = 0;
  for (const char c : text) {
    // For 64 bits the test looks at value >> 60. After fifteen digits "f" that is still 0, so a
    // sixteenth is accepted; after sixteen it is 15, so a seventeenth is refused. Leading zeros
    // leave the value at 0 and never overflow.
    const int digit = encoding::hex_digit_value(c);
    // Another digit must leave the value below 2^bits.
    if (digit < 0 || (value >> (bits - 4)) != 0) return std::nullopt;
    value = (value << 4) | static_cast<UInt128>(digit);
  }
  return value;
}

std::optional<UInt128> settlement_u128(std::optional<JsonView> value) {
  if (!value || !value->is(JsonView::Kind::String)) return std::nullopt;
  return settlement_quantity(value->as_string(), 128);
}

std::optional<std::uint64_t> settlement_u64(std::optional<JsonView> value) {
  if (!value || !value->is(JsonView::Kind::String)) return std::nullopt;
  const auto quantity = settlement_quantity(value->as_string(), 64);
  if (!quantity) return std::nullopt;
  // Nothing is lost in the cast, since the 64-bit limit was applied while reading.
  return static_cast<std::uint64_t>(*quantity);
}

bool string_member_equals(std::optional<JsonView> object, std::string_view key, std::string_view expected) {
  const auto member = json_member(object, key);
  return member && member->is(JsonView::Kind::String) && equals_ignoring_case(member->as_string(), expected);
}

bool is_hash_text(std::string_view text) { return wallet::checked_evm_hash_text(text).has_value(); }

Result<bool> count_confirmations(std::uint64_t latest, std::uint64_t receipt_block, std::uint64_t required) {
  auto confirmations = wallet::count_block_confirmations(latest, receipt_block);
  if (!confirmations) return fail(std::move(confirmations.error()));
  // Reaching the number is enough: with 12 required, 12 is final and 11 is not.
  return *confirmations >= required;
}

std::string single_string_params(std::string_view text) {
  std::string params = "[";
  records::append_json_string(params, text);
  params += ']';
  return params;
}

async::awaitable<Result<void>> check_settlement_chain(const SettlementRpc& rpc, std::uint64_t chain_id,
                                                      std::string_view mismatch) {
  auto answer = co_await rpc("eth_chainId", "[]");
  if (!answer) co_return fail(std::move(answer.error()));
  const auto reported = settlement_u64(answer->view());
  if (!reported) co_return fail(not_final(kInvalidRpcChainId));
  // A wrong chain gets the calling rail's text, an unreadable answer the shared one above.
  if (*reported != chain_id) co_return fail(not_final(mismatch));
  co_return Result<void>{};
}

Result<VerifiedPaymentEvidence> pending_settlement(const records::ChapterOffer& offer, const SettlementContext& context,
                                                   ByteView proof) {
  // Even pending evidence passes the binding checks, so this can fail. The proof's bytes are
  // copied because the evidence outlives the borrowed view.
  return check_payment_offer_binding(offer, context, Bytes(proof.begin(), proof.end()), /*is_final=*/false,
                                     /*settled_at=*/std::nullopt);
}

async::awaitable<Result<VerifiedPaymentEvidence>> finish_settlement(const SettlementRpc& rpc, JsonView receipt,
                                                                    std::uint64_t receipt_block,
                                                                    std::uint64_t confirmations,
                                                                    const records::ChapterOffer& offer,
                                                                    const SettlementContext& context, ByteView proof) {
  std::uint64_t latest = 0;
  {
    // Only the number leaves this scope; the answer is released before the block is requested.
    auto latest_answer = co_await rpc("eth_blockNumber", "[]");
    if (!latest_answer) co_return fail(std::move(latest_answer.error()));
    const auto read = settlement_u64(latest_answer->view());
    if (!read) co_return fail(not_final(kInvalidLatestBlock));
    latest = *read;
  }

  // The second parameter, false, asks for transaction hashes instead of whole transactions, which
  // keeps the answer small.
  std::string block_params = "[\"" + wallet::rpc_quantity_text(receipt_block) + "\",false]";
  auto block_answer = co_await rpc("eth_getBlockByNumber", std::move(block_params));
  if (!block_answer) co_return fail(std::move(block_answer.error()));
  const JsonView block = block_answer->view();
  // If the endpoint answers null for the block, the lookup is empty and the step ends here.
  const auto number = settlement_u64(json_member(block, "number"));
  if (!number) co_return fail(not_final(kBlockWithoutNumber));
  const auto timestamp = settlement_u64(json_member(block, "timestamp"));
  if (!timestamp) co_return fail(not_final(kBlockWithoutTimestamp));
  const auto block_hash = json_member(block, "hash");
  const auto receipt_block_hash = json_member(receipt, "blockHash");
  // The height alone does not identify a block, because a chain reorganisation can put another one
  // there. Both hashes must also be well formed, so two equal but malformed texts do not count as
  // a match.
  const bool hashes_match = block_hash && receipt_block_hash && block_hash->is(JsonView::Kind::String) &&
                            receipt_block_hash->is(JsonView::Kind::String) && is_hash_text(block_hash->as_string()) &&
                            is_hash_text(receipt_block_hash->as_string()) &&
                            equals_ignoring_case(block_hash->as_string(), receipt_block_hash->as_string());
  if (*number != receipt_block || !hashes_match) co_return fail(not_final(kBlockMismatch));

  // Too few confirmations are not an error: the evidence is returned with is_final false but,
  // unlike pending evidence, with the block's timestamp.
  const auto is_final = count_confirmations(latest, receipt_block, confirmations);
  if (!is_final) co_return fail(std::move(is_final.error()));
  co_return check_payment_offer_binding(offer, context, Bytes(proof.begin(), proof.end()), *is_final, *timestamp);
}

}  // namespace ruded::payment
