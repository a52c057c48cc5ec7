// What the settle steps of the paid rails (sei_native_rail.hpp, erc20_rail.hpp) share: the
// calls they make, how they read a node's JSON values, the confirmation rule and the end of
// the procedure (the latest block, the settlement block, the evidence).
//
// The settle steps read leniently, on purpose apart from the wallet's strict quantities
// (wallet/rpc_quantity.hpp): a quantity is a JSON string whose every leading "0x" is
// removed (0x0x1f reads as 31; "0X" is not removed), then one "+" is allowed, then one or
// more hex digits of either case (leading zeros too) whose value fits the width. A hash
// text is "0x" (lower-case x) and 64 hex digits of either case; texts from a node are
// compared ignoring ASCII letter case only.
//
// Pure functions and coroutines that take no lock; any thread. Failures are PaymentNotFinal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/json_document.hpp"
#include "native/records/offers.hpp"
#include "native/text/ascii.hpp"
#include "native/wallet/evm_rpc.hpp"

namespace ruded::payment {

inline constexpr std::string_view kInvalidRpcChainId = "RPC returned an invalid chain ID";
inline constexpr std::string_view kReceiptHashMismatch = "RPC receipt transaction hash does not match the proof";
inline constexpr std::string_view kReceiptWithoutBlockNumber = "receipt has no block number";
inline constexpr std::string_view kInvalidLatestBlock = "invalid latest block";
inline constexpr std::string_view kBlockWithoutNumber = "settlement block has no number";
inline constexpr std::string_view kBlockWithoutTimestamp = "settlement block has no timestamp";
inline constexpr std::string_view kBlockMismatch = "settlement block does not match the receipt";

// One call of a settle step: a method and its compact JSON parameters (an array), answered
// by the `result` member. The method text must outlive the call. The rails answer it with
// wallet::payment_rpc_call on their endpoint; tests may answer it from a script.
using SettlementRpc =
    std::function<async::awaitable<Result<wallet::RpcValue>>(std::string_view method, std::string params_json)>;
// payment_rpc_call on `endpoint`; `owner` (the rail holding it, when shared) is kept alive
// with the calls, else the endpoint must outlive them.
[[nodiscard]] SettlementRpc endpoint_settlement_rpc(const wallet::PaymentRpcEndpoint& endpoint,
                                                    std::shared_ptr<const void> owner);

// A member of an object (nothing when `value` is no object or lacks it).
[[nodiscard]] std::optional<records::JsonView> json_member(std::optional<records::JsonView> value,
                                                           std::string_view key);
// The lenient quantities: nothing for a missing member, another JSON type or a bad text.
[[nodiscard]] std::optional<std::uint64_t> settlement_u64(std::optional<records::JsonView> value);
[[nodiscard]] std::optional<records::UInt128> settlement_u128(std::optional<records::JsonView> value);
[[nodiscard]] std::optional<records::UInt128> settlement_quantity(std::string_view text, unsigned bits);

[[nodiscard]] inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return text::equals_ignoring_ascii_case(a, b);
}
// A string member equal to `expected` ignoring case.
[[nodiscard]] bool string_member_equals(std::optional<records::JsonView> object, std::string_view key,
                                        std::string_view expected);
[[nodiscard]] bool is_hash_text(std::string_view text);

// The payment is final when latest - receipt_block + 1 >= required; a latest block below
// the receipt's (or a count beyond 64 bits) is "RPC returned inconsistent block heights".
[[nodiscard]] Result<bool> count_confirmations(std::uint64_t latest, std::uint64_t receipt_block,
                                               std::uint64_t required);

// [<text>] as compact JSON.
[[nodiscard]] std::string single_string_params(std::string_view text);

// "eth_chainId": a quantity ("RPC returned an invalid chain ID") equal to `chain_id`, else
// PaymentNotFinal(mismatch).
[[nodiscard]] async::awaitable<Result<void>> check_settlement_chain(const SettlementRpc& rpc, std::uint64_t chain_id,
                                                                    std::string_view mismatch);

// The evidence of a payment not yet in a block: not final, no settlement time.
[[nodiscard]] Result<VerifiedPaymentEvidence> pending_settlement(const records::ChapterOffer& offer,
                                                                 const SettlementContext& context, ByteView proof);

// The end of both settle steps, after the receipt block was read (each answer is let go once
// read, so a step holds at most three): "eth_blockNumber"
// ("invalid latest block"), "eth_getBlockByNumber" with the receipt block and false (its
// number, its timestamp, its number and hash against the receipt's), the confirmations,
// and the evidence with the block's timestamp. `receipt` must outlive the call.
[[nodiscard]] async::awaitable<Result<VerifiedPaymentEvidence>> finish_settlement(
    const SettlementRpc& rpc, records::JsonView receipt, std::uint64_t receipt_block, std::uint64_t confirmations,
    const records::ChapterOffer& offer, const SettlementContext& context, ByteView proof);

}  // namespace ruded::payment
