/*
 * Hands each payment operation to the rail that payment_rail_from_config builds from the offer and
 * this verifier. The rail is resolved anew for each call and none is kept here in between, so one
 * verifier can serve offers that name different rails; a refused offer returns its error before
 * any rail is called. The free functions stand apart: one reads the confirmations setting, the
 * other recognises a legacy offer.
 */
#include "native/payment/author_service_verifier.hpp"

#include <algorithm>
#include <utility>

#include "native/numeric/decimal_text.hpp"
#include "native/payment/resolving_verifier.hpp"
#include "native/payment/wallet_networks.hpp"
#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"

namespace ruded::payment {

// A null default_rail is replaced by free_rail(), so a caller with no configured rail may pass
// null.
AuthorServiceVerifier::AuthorServiceVerifier(std::string rpc_url, PaymentVerifierHandle default_rail,
                                             std::uint64_t confirmations)
    : rpc_url_(std::move(rpc_url)),
      default_rail_(default_rail ? std::move(default_rail) : free_rail()),
      confirmations_(confirmations) {}

Result<std::string> AuthorServiceVerifier::payment_request(const records::ChapterOffer& offer,
                                                           const SettlementContext& context) const {
  auto rail = payment_rail_from_config(*this, offer);
  if (!rail) return fail(std::move(rail.error()));
  return (*rail)->payment_request(offer, context);
}

// The resolved rail lives in these frames until its operation completes.
async::awaitable<Result<std::string>> AuthorServiceVerifier::payment_request_async(
    const records::ChapterOffer& offer, const SettlementContext& context) const {
  auto rail = payment_rail_from_config(*this, offer);
  if (!rail) co_return fail(std::move(rail.error()));
  co_return co_await (*rail)->payment_request_async(offer, context);
}

async::awaitable<Result<VerifiedPaymentEvidence>> AuthorServiceVerifier::settle(const records::ChapterOffer& offer,
                                                                               const SettlementContext& context,
                                                                               ByteView proof) const {
  auto rail = payment_rail_from_config(*this, offer);
  if (!rail) co_return fail(std::move(rail.error()));
  co_return co_await (*rail)->settle(offer, context, proof);
}

std::uint64_t read_confirmations(std::string_view text) {
  return numeric::parse_decimal_u64(text::trim_white_space(text)).value_or(kDefaultConfirmations);
}

namespace {

using text::equals_ignoring_ascii_case;

}  // namespace

bool is_legacy_usdc_rail(const records::ChapterOffer& offer) {
  if (offer.rail != "evm-erc20") return false;
  // The network is compared as a number, so "08453" or "+8453" also matches chain 8453, where
  // comparing text would not; text that is no number matches none.
  const auto chain = numeric::parse_decimal_u64(offer.network);
  if (!chain) return false;
  // Both must match in the same entry: one chain's id with another chain's token is refused.
  return std::ranges::any_of(legacy_wallet_networks(), [&](const WalletNetwork& network) {
    return network.chain_id == *chain && equals_ignoring_ascii_case(network.token_address, offer.asset);
  });
}

}  // namespace ruded::payment
