// The wallet network a page names with its three texts (RPC URL, chain ID, token), as the
// overview, the withdrawal and the history all resolve it: the chain parsed and checked
// against what this build carries, then a handle on the native SEI network at the page's
// URL or on a legacy USDC network at its built-in endpoint.
//
// The handles are shared: a prepared withdrawal keeps the very handle its balances and fees
// were read through.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "native/error/native_error.hpp"
#include "native/payment/wallet_networks.hpp"
#include "native/wallet/evm_rpc.hpp"

namespace ruded::wallet {

using payment::WalletRefusal;
// What a wallet routine that reads the network ends with instead of its value: a refusal of
// the page's texts, or the error met on the way, as it was met.
using WalletFailure = std::variant<WalletRefusal, NativeError>;

// The network the page named: the parsed chain and which family it is.
struct WalletNetworkChoice {
  std::uint64_t chain_id = 0;
  bool native = false;  // Sei Pacific-1's own asset; else a legacy USDC network
};
// InvalidChainId, then UnsupportedNetwork for a pair this build does not carry.
[[nodiscard]] std::expected<WalletNetworkChoice, WalletRefusal> choose_wallet_network(std::string_view chain_id,
                                                                                      std::string_view token_address);

using EvmWalletHandle = std::shared_ptr<const EvmWalletRpc>;
using NativeSeiWalletHandle = std::shared_ptr<const NativeSeiWalletRpc>;
using WalletNetworkHandle = std::variant<EvmWalletHandle, NativeSeiWalletHandle>;

// Native SEI: the page's URL as sent; a legacy network: its built-in endpoint (the page's
// URL dropped). The handle's refusal as its error (invalid protocol object).
[[nodiscard]] std::expected<WalletNetworkHandle, WalletFailure> open_wallet_network(const WalletNetworkChoice& choice,
                                                                                    std::string rpc_url,
                                                                                    std::string_view token_address);

}  // namespace ruded::wallet
