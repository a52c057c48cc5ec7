/*
 * Holds the networks this build knows as compile-time tables and answers whether a chain ID and
 * asset pair belongs to one of them. Two lookups do the matching, one for the native asset and one
 * for the legacy tokens, and the resolving and checking functions turn their answers into a URL,
 * success or a refusal. Text from a saved configuration first goes through the decimal parser,
 * then through the same token lookup. Nothing here changes after start-up, so calls need no order.
 */
#include "native/payment/wallet_networks.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "native/records/cbor_decoder.hpp"
#include "native/text/ascii.hpp"

namespace ruded::payment {

namespace {

// The build settings of CMakeLists.txt, given to this file alone.
constexpr WalletNetwork kSeiPacific1{"production", "Sei Pacific-1",   1329, "SEI", "SEI", 18,
                                     "SEI",        RUDED_SEI_RPC_URL, 12};
constexpr std::array<WalletNetwork, 2> kLegacyNetworks{{
    {"base", "Base", 8453, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USDC", 6, "ETH", RUDED_BASE_RPC_URL, 12},
    {"base-sepolia", "Base Sepolia testnet", 84532, "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "USDC test funds", 6,
     "ETH test funds", RUDED_BASE_SEPOLIA_RPC_URL, 12},
}};

using text::equals_ignoring_ascii_case;

}  // namespace

const WalletNetwork& active_wallet_network() { return kSeiPacific1; }

const std::array<WalletNetwork, 2>& legacy_wallet_networks() { return kLegacyNetworks; }

bool is_sei_native_network(std::uint64_t chain_id, std::string_view asset) {
  return chain_id == kSeiPacific1.chain_id && equals_ignoring_ascii_case(asset, "sei");
}

std::optional<std::string_view> known_usdc_rpc_url(std::uint64_t chain_id, std::string_view token) {
  for (const WalletNetwork& network : kLegacyNetworks) {
    if (network.chain_id == chain_id && token.size() == 42 &&
        equals_ignoring_ascii_case(token, network.token_address)) {
      // The view points at static table data, so it stays valid after the return.
      return network.rpc_url;
    }
  }
  return std::nullopt;
}

std::expected<std::string, WalletRefusal> resolve_wallet_rpc_url(std::string configured_url, std::uint64_t chain_id,
                                                                 std::string_view asset_or_token) {
  if (is_sei_native_network(chain_id, asset_or_token)) return configured_url;
  // The configured URL is dropped here: a legacy network is reached only through its built-in
  // endpoint.
  if (auto built_in = known_usdc_rpc_url(chain_id, asset_or_token)) return std::string(*built_in);
  return std::unexpected(WalletRefusal::UnsupportedNetwork);
}

std::expected<void, WalletRefusal> check_wallet_network(std::uint64_t chain_id, std::string_view asset_or_token) {
  if (is_sei_native_network(chain_id, asset_or_token) || known_usdc_rpc_url(chain_id, asset_or_token)) return {};
  return std::unexpected(WalletRefusal::UnsupportedNetwork);
}

std::expected<void, WalletRefusal> check_sei_native_network(std::uint64_t chain_id, std::string_view asset) {
  if (is_sei_native_network(chain_id, asset)) return {};
  return std::unexpected(WalletRefusal::UnsupportedNetwork);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty test catches "" and a lone "+", which all_of would pass; "++5" fails on its second
  // sign.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest value and gives
  // nothing.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_legacy_usdc_rail(std::string_view rail, std::string_view chain_id, std::string_view token) {
  if (rail != "evm-erc20") return false;
  // Parsing compares numbers instead of spellings, so "+08453" still finds chain 8453.
  const auto chain = parse_decimal_u64(chain_id);
  return chain && known_usdc_rpc_url(*chain, token).has_value();
}

}  // namespace ruded::payment
