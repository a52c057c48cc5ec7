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

#include "native/wallet/evm_rpc.hpp"

namespace ruded::wallet {

// The network the page named: the parsed chain and which family it is.
struct WalletNetworkChoice {
  std::uint64_t chain_id = 0;
  bool native = false;  // Sei Pacific-1's own asset; else a legacy USDC network
};
// "Enter a valid Sei chain ID.", then "This build only supports Sei Pacific-1 (chain 1329
// and asset SEI)." for a pair this build does not carry.
[[nodiscard]] std::expected<WalletNetworkChoice, std::string> choose_wallet_network(std::string_view chain_id,
                                                                                    std::string_view token_address);

using EvmWalletHandle = std::shared_ptr<const EvmWalletRpc>;
using NativeSeiWalletHandle = std::shared_ptr<const NativeSeiWalletRpc>;
using WalletNetworkHandle = std::variant<EvmWalletHandle, NativeSeiWalletHandle>;

// Native SEI: the page's URL as sent; a legacy network: its built-in endpoint (the page's
// URL dropped). The handle's refusal as its display text ("invalid protocol object: …").
[[nodiscard]] std::expected<WalletNetworkHandle, std::string> open_wallet_network(const WalletNetworkChoice& choice,
                                                                                  std::string rpc_url,
                                                                                  std::string_view token_address);

}  // namespace ruded::wallet
