/*
 * Turns the texts a page sends into an open network handle in two steps. The first parses the
 * chain ID and settles which family the pair belongs to; the second takes that choice as given and
 * lets its `native` flag pick the opener. Call them in this order and with the same token text,
 * since the choice does not carry the token along.
 */
#include "native/wallet/wallet_network.hpp"

#include <utility>

#include "native/payment/wallet_networks.hpp"
#include "native/wallet/evm_text.hpp"

namespace ruded::wallet {

std::expected<WalletNetworkChoice, WalletRefusal> choose_wallet_network(std::string_view chain_id,
                                                                        std::string_view token_address) {
  const auto chain = payment::parse_decimal_u64(chain_id);
  if (!chain) return std::unexpected(WalletRefusal::InvalidChainId);
  if (auto supported = payment::check_wallet_network(*chain, token_address); !supported) {
    return std::unexpected(supported.error());
  }
  // Reached only for a pair the check accepted, so a token other than "sei" here means a legacy
  // network.
  return WalletNetworkChoice{*chain, lower_evm_text(token_address) == "sei"};
}

std::expected<WalletNetworkHandle, WalletFailure> open_wallet_network(const WalletNetworkChoice& choice,
                                                                      std::string rpc_url,
                                                                      std::string_view token_address) {
  if (choice.native) {
    auto opened = open_native_sei_wallet_rpc(std::move(rpc_url), choice.chain_id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return WalletNetworkHandle(std::make_shared<const NativeSeiWalletRpc>(std::move(*opened)));
  }
  // The endpoint is resolved before anything is opened, so a refusal here ends the call without a
  // handle.
  auto url = payment::resolve_wallet_rpc_url(std::move(rpc_url), choice.chain_id, token_address);
  if (!url) return std::unexpected(url.error());
  auto opened = open_evm_wallet_rpc(std::move(*url), choice.chain_id, token_address);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return WalletNetworkHandle(std::make_shared<const EvmWalletRpc>(std::move(*opened)));
}

}  // namespace ruded::wallet
