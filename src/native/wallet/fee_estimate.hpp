// The three fee fields of a withdrawal, asked of the network's endpoint after its chain is
// checked: the gas price, the priority fee and the gas the transfer needs, requested
// together. The maximum fee per gas is the larger of twice the gas price and the priority
// fee; the gas estimate is taken as it is (no margin). Input faults end the estimate before
// any request. Failures are PaymentNotFinal; nothing is kept or retried. Coroutines that
// take no lock; the endpoint must outlive the call.
#pragma once

#include <optional>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/transfer_plan.hpp"

namespace ruded::wallet {

inline constexpr std::string_view kGasPriceOverflow = "RPC gas price overflows";

// The doubled gas price when present, else "RPC gas price overflows".
template <class T>
Result<T> err_rpc_gas_price_overflow(std::optional<T> value) {
  return detail::present_or(std::move(value), kGasPriceOverflow);
}

// "invalid wallet address or ERC-20 calldata" (sender, or calldata of no bytes), "invalid
// EVM calldata"; then the chain check, the requests and the answers' texts.
[[nodiscard]] async::awaitable<Result<EvmFeeEstimate>> estimate_evm_transfer_fees(const EvmWalletRpc& endpoint,
                                                                                  std::string_view sender,
                                                                                  std::string_view calldata);
// The gas is estimated for `value` (the amount, or 0 on a retry); "invalid native-SEI
// sender, recipient, amount, or calldata", "invalid EVM calldata".
[[nodiscard]] async::awaitable<Result<EvmFeeEstimate>> estimate_native_sei_fees(const NativeSeiWalletRpc& endpoint,
                                                                                std::string_view sender,
                                                                                std::string_view recipient,
                                                                                std::string_view calldata,
                                                                                UInt128 amount_wei, UInt128 value_wei);

namespace detail {
// The answers read in order: gas price, priority fee, the doubling, gas estimate, the check.
[[nodiscard]] Result<EvmFeeEstimate> read_fee_answers(const RpcValue& gas, const RpcValue& price,
                                                      const RpcValue& priority);
}  // namespace detail

}  // namespace ruded::wallet
