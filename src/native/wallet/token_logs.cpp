/*
 * Turns a node's untrusted JSON into wallet transfers, one reader for token logs and one for plain
 * transactions. Small helpers fold a missing member and one of the wrong type into an empty
 * optional, so the readers can answer both with one refusal. The token reader refuses whatever
 * does not fit, because it expects logs that concern the wallet; the native reader is given
 * arbitrary transactions of a block and answers those of others with an empty result. Both leave
 * the confirmation count to count_block_confirmations.
 */
#include "native/wallet/token_logs.hpp"

#include <algorithm>

#include "native/records/cbor_decoder.hpp"
#include "native/text/ascii.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/rpc_quantity.hpp"

namespace ruded::wallet {

namespace {

using records::JsonView;

NativeError refusal(std::string_view text) { return NativeError::payment_not_final(std::string(text)); }

using text::equals_ignoring_ascii_case;

// A member of an object, or nothing (also when `value` is not an object).
std::optional<JsonView> member(JsonView value, std::string_view key) {
  if (!value.is(JsonView::Kind::Object)) return std::nullopt;
  return value.member(key);
}

// The member's text when it is a JSON string.
std::optional<std::string_view> string_member(JsonView value, std::string_view key) {
  const auto found = member(value, key);
  if (!found || !found->is(JsonView::Kind::String)) return std::nullopt;
  return found->as_string();
}

// True also proves that the optional holds a value, which lets callers dereference it afterwards.
bool is_address_text(std::optional<std::string_view> text) { return text && parse_evm_address(*text).has_value(); }

// The lower-cased hash text of a member, or nothing when it is no 32-byte hash text.
std::optional<std::string> hash_member(JsonView value, std::string_view key) {
  const auto text = string_member(value, key);
  if (!text) return std::nullopt;
  auto checked = checked_evm_hash_text(*text);
  if (!checked) return std::nullopt;
  return lower_evm_text(*checked);
}

}  // namespace

Result<std::string> parse_address_topic(JsonView topic) {
  if (topic.is(JsonView::Kind::String)) {
    const std::string_view text = topic.as_string();
    // The hash check comes first and guarantees 66 characters, so both substr offsets are in
    // range. The address starts at 26: 2 for "0x" plus 24 padding zeros.
    if (checked_evm_hash_text(text) && text.substr(2, 24).find_first_not_of('0') == std::string_view::npos) {
      return "0x" + lower_evm_text(text.substr(26));
    }
  }
  return fail(refusal("RPC token log has an invalid address topic"));
}

Result<ParsedTokenLog> parse_token_transfer_log(JsonView log, std::string_view token_address,
                                                std::string_view wallet_address, std::uint64_t latest_block) {
  // A log is refused here when the member is JSON true; an absent or non-boolean member lets the
  // reading go on.
  if (const auto removed = member(log, "removed"); removed && removed->is(JsonView::Kind::Bool) && removed->as_bool()) {
    return fail(refusal("RPC returned a removed token log"));
  }
  const auto contract = string_member(log, "address");
  if (!is_address_text(contract)) return fail(refusal("RPC token log has an invalid contract"));
  if (!equals_ignoring_ascii_case(*contract, token_address))
    return fail(refusal("RPC token log is for a different contract"));

  const auto topics = member(log, "topics");
  // An ERC-20 Transfer has three topics: the event signature, the sender and the recipient. The
  // size test also makes the indexes 0 to 2 below valid.
  if (!topics || !topics->is(JsonView::Kind::Array) || topics->size() != 3) {
    return fail(refusal("RPC token log has invalid topics"));
  }
  const auto topic = topics->elements();
  // Compared byte for byte with the lower-case constant, so the same topic in capitals is refused.
  if (!topic[0].is(JsonView::Kind::String) || topic[0].as_string() != kTransferTopic) {
    return fail(refusal("RPC token log is not an ERC-20 transfer"));
  }
  // Both topics are parsed before either is compared, so a malformed one is refused even when the
  // other is the wallet.
  auto sender = parse_address_topic(topic[1]);
  if (!sender) return fail(std::move(sender.error()));
  auto recipient = parse_address_topic(topic[2]);
  if (!recipient) return fail(std::move(recipient.error()));
  bool outgoing = true;
  std::string counterparty;
  // The sender is tested first, which makes a transfer to oneself outgoing with the wallet as its
  // own counterparty.
  if (equals_ignoring_ascii_case(*sender, wallet_address)) {
    counterparty = std::move(*recipient);
  } else if (equals_ignoring_ascii_case(*recipient, wallet_address)) {
    outgoing = false;
    counterparty = std::move(*sender);
  } else {
    return fail(refusal("RPC token log does not involve the wallet"));
  }

  auto hash = hash_member(log, "transactionHash");
  if (!hash) return fail(refusal("RPC token log has an invalid transaction hash"));
  const auto block_value = member(log, "blockNumber");
  if (!block_value) return fail(refusal("RPC token log has no block number"));
  auto block = parse_rpc_u64(*block_value, "token log block number");
  if (!block) return fail(std::move(block.error()));
  // Tested ahead of count_block_confirmations, which would refuse the same case with a more
  // general message.
  if (*block > latest_block) return fail(refusal("RPC token log is ahead of the latest block"));
  const auto index_value = member(log, "logIndex");
  if (!index_value) return fail(refusal("RPC token log has no index"));
  auto index = parse_rpc_u64(*index_value, "token log index");
  if (!index) return fail(std::move(index.error()));
  const auto amount_value = member(log, "data");
  if (!amount_value) return fail(refusal("RPC token log has no amount"));
  // The data is a zero-padded 32-byte word, which the quantity reader accepts: 1000000 arrives as
  // 59 zeros and "f4240". An amount of 2^128 or more is refused, not truncated.
  auto amount = parse_rpc_u128(*amount_value, "token transfer amount");
  if (!amount) return fail(std::move(amount.error()));

  // The hash is copied here and moved into the transfer below; swapping the two steps would leave
  // the log's identity with a moved-from string.
  ParsedTokenLog parsed{*hash, *index, {}};
  auto confirmations = count_block_confirmations(latest_block, *block);
  if (!confirmations) return fail(std::move(confirmations.error()));
  parsed.transfer = {*amount, std::move(*hash), std::move(counterparty), *block, *confirmations, outgoing};
  return parsed;
}

Result<std::optional<WalletHistoryTransfer>> parse_native_transfer(JsonView transaction,
                                                                   std::string_view wallet_address,
                                                                   std::uint64_t block_number,
                                                                   std::uint64_t latest_block) {
  const auto from = string_member(transaction, "from");
  const auto to = string_member(transaction, "to");
  // The comparison comes before any validation, so a malformed transaction that does not concern
  // the wallet is skipped and does not fail the reading.
  const bool sent = from && equals_ignoring_ascii_case(*from, wallet_address);
  const bool received = to && equals_ignoring_ascii_case(*to, wallet_address);
  if (!sent && !received) return std::nullopt;
  // A contract creation or a malformed recipient is no transfer to anyone.
  if (!is_address_text(to)) return std::nullopt;
  // Reached when the wallet is a party and the recipient is well formed. A missing or malformed
  // sender is then an error, because an incoming transfer needs it as counterparty.
  if (!is_address_text(from)) return fail(refusal("RPC native history transaction has an invalid sender"));
  const auto value = member(transaction, "value");
  if (!value) return fail(refusal("RPC native history transaction has no value"));
  auto amount = parse_rpc_u128(*value, "native transfer amount");
  if (!amount) return fail(std::move(amount.error()));
  // A call that moves no native value, such as a typical token transfer, is skipped before its
  // hash is looked at.
  if (*amount == 0) return std::nullopt;
  auto hash = hash_member(transaction, "hash");
  if (!hash) return fail(refusal("RPC native history transaction has an invalid hash"));
  if (latest_block < block_number) {
    return fail(refusal("RPC native history transaction is ahead of the latest block"));
  }
  auto confirmations = count_block_confirmations(latest_block, block_number);
  if (!confirmations) return fail(std::move(confirmations.error()));
  // The counterparty is the other side of the direction chosen by `sent`, which also wins when the
  // wallet pays itself.
  return WalletHistoryTransfer{*amount,      std::move(*hash), lower_evm_text(sent ? *to : *from),
                               block_number, *confirmations,   sent};
}

}  // namespace ruded::wallet
