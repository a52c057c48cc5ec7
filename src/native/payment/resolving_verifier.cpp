/*
 * Picks the verifier for an offer by comparing its rail text with the known names in turn, and
 * builds a new paid rail from the offer's network and the service's configuration. An offer that
 * names something else gets the configured default rail if the names agree, or a refusal.
 */
#include "native/payment/resolving_verifier.hpp"

#include <string>

#include "native/numeric/decimal_text.hpp"
#include "native/payment/erc20_rail.hpp"
#include "native/payment/sei_native_rail.hpp"
#include "native/payment/wallet_networks.hpp"

namespace ruded::payment {

namespace {

NativeError not_final(std::string_view text) { return NativeError::payment_not_final(std::string(text)); }

}  // namespace

Result<PaymentVerifierHandle> payment_rail_from_config(const AuthorServiceVerifier& config,
                                                       const records::ChapterOffer& offer) {
  if (offer.rail == Erc20Rail::kName) {
    const auto chain_id = numeric::parse_decimal_u64(offer.network);
    if (!chain_id) return fail(not_final(kInvalidEvmChainId));
    std::string rpc_url;
    // Sei comes first because it alone takes the configured URL; with neither match there is no
    // endpoint to ask, so the offer is refused before a rail is built.
    if (is_sei_native_network(*chain_id, offer.asset)) {
      rpc_url = config.rpc_url();
    } else if (const auto built_in = known_usdc_rpc_url(*chain_id, offer.asset)) {
      rpc_url = *built_in;
    } else {
      return fail(not_final(kUnsupportedLegacyNetwork));
    }
    auto rail = erc20_rail_from_config(std::move(rpc_url), *chain_id, offer.asset, kErc20RailConfirmations);
    if (!rail) return fail(std::move(rail.error()));
    return PaymentVerifierHandle(std::move(*rail));
  }
  if (offer.rail == FreeRail::kName) return free_rail();
  if (offer.rail == NativeSeiRail::kName) {
    const auto chain_id = numeric::parse_decimal_u64(offer.network);
    if (!chain_id) return fail(not_final(kInvalidSeiChainId));
    // Here the confirmations come from the configuration, not from kErc20RailConfirmations.
    auto rail = native_sei_rail_from_config(config.rpc_url(), *chain_id, config.confirmations());
    if (!rail) return fail(std::move(rail.error()));
    return PaymentVerifierHandle(std::move(*rail));
  }
  // Reached only when none of the three names above matched, so a default rail called "sei-native"
  // is not returned here: that name has already built a new rail.
  if (offer.rail == config.default_rail()->name()) return config.default_rail();
  return fail(not_final(kUnsupportedAuthorRail));
}

}  // namespace ruded::payment
