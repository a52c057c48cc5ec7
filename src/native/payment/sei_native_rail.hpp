// The "sei-native" rail: a Reader pays the offer's amount in native SEI to the offer's
// payee, with the native-SEI payment claim identifier as the transaction's input data, and
// hands the author's service the transaction hash as proof. The settle step asks the rail's
// JSON-RPC endpoint and accepts only a successful transfer of exactly the offered amount to
// the payee on the rail's chain that carries that claim; it reports whether the rail's
// number of confirmations is reached and when the block was made.
//
// A rail is immutable once built and shared (PaymentVerifierHandle); its operations take no
// lock and may run at once from any thread, sharing the endpoint's HTTP client. A settle
// step keeps its rail alive (native_sei_rail_from_config builds it shared); the caller keeps
// the offer, context and proof alive until it completes. Dropping a step abandons the call
// under way. Failures are PaymentNotFinal with the texts
// below (a refused configuration InvalidProtocolObject).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "native/payment/payment_verifier.hpp"
#include "native/payment/settlement_reading.hpp"
#include "native/records/offers.hpp"
#include "native/wallet/evm_rpc.hpp"

namespace ruded::payment {

inline constexpr std::string_view kInvalidNativeSeiChainOrConfirmations =
    "invalid native-SEI RPC chain or confirmation count";
inline constexpr std::string_view kInvalidNativeSeiRpcUrl = "invalid native-SEI RPC URL or confirmation count";
inline constexpr std::string_view kNativeSeiNetworkMismatch = "native-SEI offer network does not match the rail";
inline constexpr std::string_view kInvalidNativeSeiHash = "invalid native-SEI transaction hash";
inline constexpr std::string_view kNativeSeiChainMismatch = "RPC chain ID does not match the native-SEI rail";
inline constexpr std::string_view kNativeSeiTransactionFailed = "native-SEI transaction failed";
inline constexpr std::string_view kNativeSeiNotBound =
    "native-SEI transaction is not bound to this signed offer and Reader claim";

class NativeSeiRail final : public PaymentVerifier, public std::enable_shared_from_this<NativeSeiRail> {
 public:
  static constexpr std::string_view kName = "sei-native";

  // Use native_sei_rail_from_config, which checks what this takes.
  NativeSeiRail(wallet::PaymentRpcEndpoint endpoint, std::uint64_t chain_id, std::uint64_t confirmations);

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::uint64_t required_confirmations() const override { return confirmations_; }
  [[nodiscard]] std::uint64_t chain_id() const { return chain_id_; }
  [[nodiscard]] const wallet::PaymentRpcEndpoint& endpoint() const { return endpoint_; }

  [[nodiscard]] Result<std::string> payment_request(const records::ChapterOffer& offer,
                                                    const SettlementContext& context) const override;
  [[nodiscard]] async::awaitable<Result<std::string>> payment_request_async(
      const records::ChapterOffer& offer, const SettlementContext& context) const override;
  // verify_native_sei_settlement.
  [[nodiscard]] async::awaitable<Result<VerifiedPaymentEvidence>> settle(const records::ChapterOffer& offer,
                                                                         const SettlementContext& context,
                                                                         ByteView proof) const override;

 private:
  wallet::PaymentRpcEndpoint endpoint_;
  std::uint64_t chain_id_;
  std::uint64_t confirmations_;
};

// Chain 0 or confirmations 0: InvalidProtocolObject "invalid native-SEI RPC chain or
// confirmation count"; a URL the payment endpoint refuses: "invalid native-SEI RPC URL or
// confirmation count". No upper bound on the confirmations.
[[nodiscard]] Result<std::shared_ptr<const NativeSeiRail>> native_sei_rail_from_config(std::string rpc_url,
                                                                                       std::uint64_t chain_id,
                                                                                       std::uint64_t confirmations);

// The offer's network must be `chain_id` in decimal, byte for byte ("native-SEI offer
// network does not match the rail"); then check_native_sei_offer.
[[nodiscard]] Result<void> check_native_sei_offer_network(std::uint64_t chain_id, const records::ChapterOffer& offer);

// The offer checks, then {"asset":"SEI","chain_id":…,"data":"0x<claim>","payment_claim":
// "<claim>","rail":"sei-native","to":<payee as written>,"value":"<decimal>"}.
[[nodiscard]] Result<std::string> native_sei_payment_request(const NativeSeiRail& rail,
                                                             const records::ChapterOffer& offer,
                                                             const SettlementContext& context);

// The settle step on `chain_id` with `confirmations`, its calls made through `rpc`:
// "eth_chainId", "eth_getTransactionReceipt" (null: pending evidence), then
// "eth_getTransactionByHash", "eth_blockNumber" and "eth_getBlockByNumber", one after another.
[[nodiscard]] async::awaitable<Result<VerifiedPaymentEvidence>> verify_native_sei_settlement(
    SettlementRpc rpc, std::uint64_t chain_id, std::uint64_t confirmations, const records::ChapterOffer& offer,
    const SettlementContext& context, ByteView proof);

}  // namespace ruded::payment
