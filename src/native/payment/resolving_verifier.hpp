// How the author service's verifier (author_service_verifier.hpp) resolves the rail an
// offer names, anew for every operation: nothing is cached, so a paid rail opens its
// endpoint (and its HTTP client) on each call.
//
//   "evm-erc20"   the offer's network read as a decimal chain ID ("invalid EVM chain ID");
//                 Sei Pacific-1 (1329 with asset "SEI" in any case) takes the configured
//                 RPC URL, Base and Base Sepolia with their USDC contract (case ignored)
//                 the build's endpoint of that network, anything else is refused ("unsupported
//                 legacy EVM payment network or asset"); the rail keeps the asset text as
//                 its token address and always needs 12 confirmations
//   "free"        a new FreeRail
//   "sei-native"  the network read the same way ("invalid Sei chain ID"), the configured
//                 RPC URL and confirmations
//   other         the configured default rail itself when the text is its name, else
//                 "unsupported Author payment rail"
//
// Chain IDs read as an optional "+" and digits only, within 64 bits. Rail texts are compared
// byte for byte. Refusals are PaymentNotFinal; the rails' constructors' errors pass
// through. Synchronous, takes no lock; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/error/native_error.hpp"
#include "native/payment/author_service_verifier.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/offers.hpp"

namespace ruded::payment {

inline constexpr std::string_view kInvalidEvmChainId = "invalid EVM chain ID";
inline constexpr std::string_view kUnsupportedLegacyNetwork = "unsupported legacy EVM payment network or asset";
inline constexpr std::string_view kInvalidSeiChainId = "invalid Sei chain ID";
inline constexpr std::string_view kUnsupportedAuthorRail = "unsupported Author payment rail";
inline constexpr std::uint64_t kErc20RailConfirmations = 12;

[[nodiscard]] Result<PaymentVerifierHandle> payment_rail_from_config(const AuthorServiceVerifier& config,
                                                                     const records::ChapterOffer& offer);

}  // namespace ruded::payment
