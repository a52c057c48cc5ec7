// The payment wallet's balances on one network, read in one concurrent burst: the chain ID
// (which must be the handle's before any other answer is believed), the native balance and
// the transaction count at "pending", and on an ERC-20 network the token balance at
// "latest". Nothing is cached or retried; the first failure wins and the calls still running
// are dropped. Coroutines that take no lock; the endpoint must outlive the call.
#pragma once

#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/wallet_networks.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::wallet {

// "0x70a08231" and the address's 40 digits left-padded with "0" to 64: balanceOf(address).
[[nodiscard]] std::string erc20_balance_of_calldata(std::string_view address);

// Mismatch: "RPC chain ID does not match the wallet network".
[[nodiscard]] async::awaitable<Result<payment::EvmWalletBalances>> load_evm_wallet_balances(
    const EvmWalletRpc& endpoint, const PaymentWalletSecret& secret);
// Three calls, never an eth_call. Mismatch: "RPC chain ID does not match the native-SEI
// wallet network".
[[nodiscard]] async::awaitable<Result<payment::NativeSeiWalletBalances>> load_native_sei_wallet_balances(
    const NativeSeiWalletRpc& endpoint, const PaymentWalletSecret& secret);

}  // namespace ruded::wallet
