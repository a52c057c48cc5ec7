/*
 * Takes payment by an ERC-20 transfer that the payer signs under EIP-3009, and proves from the
 * chain that it happened. evm_payment_request tells the wallet what to sign, with a claim id
 * derived from the offer and context; verify_erc20_settlement later derives the same id and
 * demands it as the nonce in the transaction's call data, which ties the payment to that offer.
 * The checks run in a fixed order, offer, chain, receipt, transaction, event, block, and stop at
 * the first that fails. A failed check here becomes a payment_not_final error, while errors from
 * the RPC calls pass through.
 */
#include "native/payment/erc20_rail.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "native/encoding/hex.hpp"
#include "native/payment/payment_claims.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/json_writer.hpp"

namespace ruded::payment {

namespace {

using records::JsonView;
using records::UInt128;

NativeError not_final(std::string_view text) { return NativeError::payment_not_final(std::string(text)); }

// transferWithAuthorization(address,address,uint256,uint256,uint256,bytes32,uint8,bytes32,bytes32)
constexpr std::array<std::uint8_t, 4> kTransferWithAuthorization = {0xe3, 0xee, 0x16, 0x0e};
// The selector and nine 32-byte words, 292 bytes in all.
constexpr std::size_t kAuthorizationCallSize = 4 + 9 * 32;

// The nine words after the selector.
class AuthorizationCall {
 public:
  // Keeps a reference, so the bytes must outlive this object, and word() slices without a bounds
  // check, so their size must already be known to be kAuthorizationCallSize.
  explicit AuthorizationCall(const Bytes& data) : data_(data) {}
  [[nodiscard]] std::span<const std::uint8_t> word(std::size_t index) const {
    return std::span<const std::uint8_t>(data_).subspan(4 + 32 * index, 32);
  }
  // A word that must hold an address: 12 zero bytes, then the address.
  [[nodiscard]] std::optional<std::string> address(std::size_t index) const {
    const auto w = word(index);
    if (!is_all_zero(w.first(12))) return std::nullopt;
    return "0x" + encoding::hex_encode(w.subspan(12));
  }
  // A word that must fit 128 bits.
  [[nodiscard]] std::optional<UInt128> number(std::size_t index) const {
    const auto w = word(index);
    // A larger number is refused, not cut: without this test 2^128 + 500 would read as 500 and
    // could match the offer's amount.
    if (!is_all_zero(w.first(16))) return std::nullopt;
    UInt128 value = 0;
    // Words are big-endian: the final bytes 0x01 0xF4 give 1 * 256 + 244 = 500.
    for (const std::uint8_t b : w.subspan(16)) value = (value << 8) | b;
    return value;
  }

 private:
  const Bytes& data_;
};

// "0x" and the text with every leading "0x" removed, padded with "0" on the left to 64.
std::string topic_of(std::string_view address) {
  while (address.starts_with("0x")) address.remove_prefix(2);
  // Matches how an event stores an indexed address: for "0x" and 40 digits it adds 24 zeros,
  // giving 66 characters. Text already 64 or longer is not cut.
  std::string topic = "0x";
  if (address.size() < 64) topic.append(64 - address.size(), '0');
  topic += address;
  return topic;
}

bool is_matching_transfer(JsonView log, std::string_view token, std::string_view payer_topic,
                          std::string_view payee_topic, UInt128 amount) {
  // Any contract can emit an event of this shape, so the log counts only if it names the token's
  // own contract as its source.
  if (!string_member_equals(log, "address", token)) return false;
  const auto topics = json_member(log, "topics");
  // Three topics are needed before entries[0] to entries[2] are read: the event's signature, then
  // the payer and the payee.
  if (!topics || !topics->is(JsonView::Kind::Array) || topics->size() < 3) return false;
  const auto entries = topics->elements();
  const auto string_equal = [](JsonView value, std::string_view expected, bool any_case) {
    if (!value.is(JsonView::Kind::String)) return false;
    return any_case ? equals_ignoring_case(value.as_string(), expected) : value.as_string() == expected;
  };
  return string_equal(entries[0], kErc20TransferTopic, false) && string_equal(entries[1], payer_topic, true) &&
         string_equal(entries[2], payee_topic, true) && settlement_u128(json_member(log, "data")) == amount;
}

bool has_matching_transfer(JsonView receipt, std::string_view token, std::string_view payer,
                           const records::ChapterOffer& offer) {
  const auto logs = json_member(receipt, "logs");
  if (!logs || !logs->is(JsonView::Kind::Array)) return false;
  const std::string payer_topic = topic_of(payer);
  const std::string payee_topic = topic_of(offer.payee);
  const auto entries = logs->elements();
  // One matching log is enough and the others are passed over, since a receipt may also hold
  // unrelated events.
  return std::ranges::any_of(entries, [&](JsonView log) {
    return is_matching_transfer(log, token, payer_topic, payee_topic, offer.amount_minor);
  });
}

}  // namespace

Erc20Rail::Erc20Rail(wallet::PaymentRpcEndpoint endpoint, std::string token_address, std::uint64_t chain_id,
                     std::uint64_t confirmations)
    : endpoint_(std::move(endpoint)),
      token_address_(std::move(token_address)),
      chain_id_(chain_id),
      confirmations_(confirmations) {}

Result<std::string> Erc20Rail::payment_request(const records::ChapterOffer& offer,
                                               const SettlementContext& context) const {
  return evm_payment_request(*this, offer, context);
}

async::awaitable<Result<std::string>> Erc20Rail::payment_request_async(const records::ChapterOffer& offer,
                                                                       const SettlementContext& context) const {
  // Completes without suspending, as the request is built from the rail and the arguments and
  // needs no RPC call.
  co_return evm_payment_request(*this, offer, context);
}

async::awaitable<Result<VerifiedPaymentEvidence>> Erc20Rail::settle(const records::ChapterOffer& offer,
                                                                    const SettlementContext& context,
                                                                    ByteView proof) const {
  // Not a coroutine itself: it returns the verifier's awaitable, so offer, context and the proof
  // bytes must stay alive until that completes. lock() passes a share of this rail along, or null
  // when no shared_ptr owns it, where shared_from_this would throw.
  return verify_erc20_settlement(endpoint_settlement_rpc(endpoint_, weak_from_this().lock()), token_address_, chain_id_,
                                 confirmations_, offer, context, proof);
}

Result<std::shared_ptr<const Erc20Rail>> erc20_rail_from_config(std::string rpc_url, std::uint64_t chain_id,
                                                                std::string token_address,
                                                                std::uint64_t confirmations) {
  if (!is_evm_address_text(token_address) || confirmations == 0) return fail_protocol(std::string(kInvalidErc20Config));
  auto endpoint = wallet::open_payment_rpc_endpoint(std::move(rpc_url), kInvalidErc20Config);
  if (!endpoint) return fail(std::move(endpoint.error()));
  return std::make_shared<const Erc20Rail>(std::move(*endpoint), std::move(token_address), chain_id, confirmations);
}

Result<std::string> evm_payment_request(const Erc20Rail& rail, const records::ChapterOffer& offer,
                                        const SettlementContext& context) {
  records::JsonWriter w;
  w.begin_object();
  w.key("amount");
  // A string, because JSON readers that hold numbers as doubles could round an amount above 2^53.
  w.string(records::decimal(offer.amount_minor));
  w.key("authorization");
  w.string("eip-3009-transfer-with-authorization");
  w.key("chain_id");
  w.unsigned_number(rail.chain_id());
  w.key("offer_nonce");
  w.string(encoding::hex_encode(offer.nonce));
  w.key("payee");
  w.string(offer.payee);
  w.key("payment_claim");
  // This is the value the wallet must sign as the authorization's nonce; any other fails in
  // check_transfer_authorization.
  w.string(encoding::hex_encode(evm_payment_claim_id(offer, context)));
  w.key("reader_public_key");
  w.string(encoding::hex_encode(context.reader_public_key));
  w.key("token");
  w.string(rail.token_address());
  w.end_object();
  return w.take();
}

bool check_transfer_authorization(JsonView transaction, const records::ChapterOffer& offer,
                                  const SettlementContext& context) {
  if (!check_evm_transfer_offer(offer)) return false;
  const auto from = json_member(transaction, "from");
  const auto input = json_member(transaction, "input");
  if (!from || !from->is(JsonView::Kind::String) || !input || !input->is(JsonView::Kind::String)) return false;
  std::string_view hex = input->as_string();
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  const auto data = encoding::hex_decode(hex);  // refuses an odd length
  // The exact size is tested first, which keeps the selector comparison and the word reads below
  // in bounds; extra bytes after the ninth word are refused too.
  if (!data || data->size() != kAuthorizationCallSize ||
      !std::equal(kTransferWithAuthorization.begin(), kTransferWithAuthorization.end(), data->begin())) {
    return false;
  }
  const Bytes32 claim = evm_payment_claim_id(offer, context);
  const AuthorizationCall call(*data);
  const auto authorizer = call.address(0);
  const auto payee = call.address(1);
  const auto value = call.number(2);
  const auto valid_after = call.number(3);
  const auto valid_before = call.number(4);
  const auto nonce = call.word(5);
  const auto v = call.number(6);
  if (!authorizer || !payee || !value || !valid_after || !valid_before || !v) return false;
  // The sender must be the authorizer, so a transaction relayed by another account is refused. The
  // amount must be exact, valid_after zero and valid_before the offer's expiry. v is 27 or 28, the
  // two usual values of an Ethereum signature's recovery byte, and r and s need only be nonzero
  // here, as EIP-3009 leaves checking the signature itself to the token contract.
  return equals_ignoring_case(from->as_string(), *authorizer) && equals_ignoring_case(*payee, offer.payee) &&
         *valid_after == 0 && *value == offer.amount_minor && *valid_before == offer.expires_at &&
         std::ranges::equal(nonce, claim) && (*v == 27 || *v == 28) && !is_all_zero(call.word(7)) &&
         !is_all_zero(call.word(8));
}

async::awaitable<Result<VerifiedPaymentEvidence>> verify_erc20_settlement(
    SettlementRpc rpc, std::string token_address, std::uint64_t chain_id, std::uint64_t confirmations,
    const records::ChapterOffer& offer, const SettlementContext& context, ByteView proof) {
  // 1. The offer and the proof, before any call.
  const std::string_view hash = as_text(proof);
  // The network is compared as text, so "+8453" fails for chain 8453.
  if (offer.rail != Erc20Rail::kName || offer.network != std::to_string(chain_id) ||
      !equals_ignoring_case(offer.asset, token_address) || !is_hash_text(hash) || !is_evm_address_text(offer.payee)) {
    co_return fail(not_final(kInvalidErc20Offer));
  }

  // 2. The chain.
  if (auto chain = co_await check_settlement_chain(rpc, chain_id, kErc20ChainMismatch); !chain) {
    co_return fail(std::move(chain.error()));
  }

  // 3. The receipt; none yet means the transaction is not in a block.
  auto receipt_answer = co_await rpc("eth_getTransactionReceipt", single_string_params(hash));
  if (!receipt_answer) co_return fail(std::move(receipt_answer.error()));
  // A view into receipt_answer, which therefore has to live in this frame until finish_settlement
  // is done.
  const JsonView receipt = receipt_answer->view();
  if (receipt.is(JsonView::Kind::Null)) co_return pending_settlement(offer, context, proof);
  const auto status = json_member(receipt, "status");
  // A reverted transaction has a receipt too, with status "0x0", so finding one is not enough.
  if (!status || !status->is(JsonView::Kind::String) || status->as_string() != "0x1") {
    co_return fail(not_final(kErc20TransactionFailed));
  }
  if (!string_member_equals(receipt, "transactionHash", hash)) co_return fail(not_final(kReceiptHashMismatch));

  // 4, 5. The transaction is the token call itself, carrying no native value, authorizing
  // this payment; its sender is the payer.
  std::string payer;
  {
    auto transaction_answer = co_await rpc("eth_getTransactionByHash", single_string_params(hash));
    if (!transaction_answer) co_return fail(std::move(transaction_answer.error()));
    const JsonView transaction = transaction_answer->view();
    // "to" must be the token itself, so a transfer made through another contract is refused even
    // if it emits the same event.
    if (!string_member_equals(transaction, "hash", hash) || !string_member_equals(transaction, "to", token_address) ||
        settlement_u128(json_member(transaction, "value")) != UInt128{0} ||
        !check_transfer_authorization(transaction, offer, context)) {
      co_return fail(not_final(kErc20NotBound));
    }
    const auto from = json_member(transaction, "from");
    if (!from || !from->is(JsonView::Kind::String)) co_return fail(not_final(kErc20WithoutPayer));
    // Copied, because the view dies with transaction_answer at the end of this block.
    payer = std::string(from->as_string());
  }  // the transaction's answer is let go before the last two calls

  // 6. The token's Transfer event from the payer to the payee of the amount.
  if (!has_matching_transfer(receipt, token_address, payer, offer)) co_return fail(not_final(kErc20TransferNotFound));

  // 7. The receipt's block, then the end shared with the native-SEI rail.
  const auto receipt_block = settlement_u64(json_member(receipt, "blockNumber"));
  if (!receipt_block) co_return fail(not_final(kReceiptWithoutBlockNumber));
  // confirmations plays no part until here; the checks above can pass for a transaction in the
  // newest block as well.
  co_return co_await finish_settlement(rpc, receipt, *receipt_block, confirmations, offer, context, proof);
}

}  // namespace ruded::payment
