// The author service's payment verifier ("author-service"): what the running author service
// settles every offer through. It carries the RPC endpoint and the number of confirmations
// the publisher configured and the verifier of the configured rail, and for every operation
// builds the rail the offer names (payment_rail_from_config, resolving_verifier.hpp) and
// hands the operation on to it; a refused offer is that operation's result. It needs no
// confirmations itself (0): the rail it resolves reports its own.
//
// is_legacy_usdc_rail: an "evm-erc20" offer whose network reads as the chain id of Base
// (8453) or Base Sepolia (84532) and whose asset is that chain's USDC contract (ASCII letter
// case ignored, as addresses are), which older paid offers may still name.
//
// Immutable once built; any thread (payment_verifier.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native/payment/payment_verifier.hpp"
#include "native/records/offers.hpp"

namespace ruded::payment {

inline constexpr std::string_view kAuthorServiceVerifierName = "author-service";
inline constexpr std::uint64_t kDefaultConfirmations = 12;

class AuthorServiceVerifier final : public PaymentVerifier {
 public:
  AuthorServiceVerifier(std::string rpc_url, PaymentVerifierHandle default_rail, std::uint64_t confirmations);

  [[nodiscard]] std::string_view name() const override { return kAuthorServiceVerifierName; }
  [[nodiscard]] std::uint64_t required_confirmations() const override { return 0; }
  // What a sei-native rail built here requires.
  [[nodiscard]] std::uint64_t confirmations() const { return confirmations_; }
  [[nodiscard]] const std::string& rpc_url() const { return rpc_url_; }
  [[nodiscard]] const PaymentVerifierHandle& default_rail() const { return default_rail_; }

  [[nodiscard]] Result<std::string> payment_request(const records::ChapterOffer& offer,
                                                    const SettlementContext& context) const override;
  [[nodiscard]] async::awaitable<Result<std::string>> payment_request_async(
      const records::ChapterOffer& offer, const SettlementContext& context) const override;
  [[nodiscard]] async::awaitable<Result<VerifiedPaymentEvidence>> settle(const records::ChapterOffer& offer,
                                                                        const SettlementContext& context,
                                                                        ByteView proof) const override;

 private:
  std::string rpc_url_;
  PaymentVerifierHandle default_rail_;
  std::uint64_t confirmations_;
};

// The confirmations text of the payment settings: trimmed, then an unsigned 64-bit decimal
// ("+" allowed); anything else (blank, a sign "-", another character, overflow) reads as 12.
[[nodiscard]] std::uint64_t read_confirmations(std::string_view text);

[[nodiscard]] bool is_legacy_usdc_rail(const records::ChapterOffer& offer);

}  // namespace ruded::payment
