// PaymentVerifier: the one interface of a payment rail, the way a Reader pays for a signed
// ChapterOffer. A rail names itself, says how many confirmations a payment needs, states the
// payment request a Reader must fulfil, settles a payment proof into VerifiedPaymentEvidence
// and verifies a payment claim. Rails: "free" (FreeRail, here), "sei-native", "evm-erc20",
// and the author service's verifier, which resolves the rail an offer names.
//
// The unlocked author vault only carries a handle (PaymentVerifierHandle); the vault layer
// always gives it a new FreeRail. Verifiers are immutable once built and shared by reference
// count: any number of operations may run at once from any task, and they take no lock. An
// awaitable borrows the offer, context and proof it was given and uses the verifier: the
// caller keeps all of them (and the handle) alive until it completes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/offers.hpp"

namespace ruded::payment {

// What a settlement is bound to; handed unchanged to a rail's payment request and settle step.
struct SettlementContext {
  std::optional<Bytes32> bound_claim;  // the payment claim the settlement is bound to
  Bytes32 reader_public_key{};         // the paying Reader's key
  Bytes32 request_nonce{};             // the nonce of the Reader's access request
  friend bool operator==(const SettlementContext&, const SettlementContext&) = default;
};

// The result of a settle step that succeeded; owns copies of all it carries.
struct VerifiedPaymentEvidence {
  std::optional<std::uint64_t> settled_at;  // Unix seconds of the payment's block; none for the free rail
  records::ChapterOffer offer;              // the offer that was paid
  Bytes payment_proof;                      // the Reader's proof, 1 to 4,096 bytes, unchanged
  SettlementContext context;
  bool is_final = false;  // settled with enough confirmations
  bool refunded = false;  // taken back
  friend bool operator==(const VerifiedPaymentEvidence&, const VerifiedPaymentEvidence&) = default;
};

// Evidence together with the 32-byte payment claim it was bound to.
struct ClaimedPaymentEvidence {
  VerifiedPaymentEvidence evidence;
  Bytes32 claim{};
};

inline constexpr std::string_view kClaimNotBound = "payment claim is not bound to the settlement context";

class PaymentVerifier {
 public:
  virtual ~PaymentVerifier() = default;
  PaymentVerifier(const PaymentVerifier&) = delete;
  PaymentVerifier& operator=(const PaymentVerifier&) = delete;

  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual std::uint64_t required_confirmations() const = 0;
  // The text that tells the Reader's wallet what to pay for this offer and context.
  [[nodiscard]] virtual Result<std::string> payment_request(const records::ChapterOffer& offer,
                                                            const SettlementContext& context) const = 0;
  [[nodiscard]] virtual async::awaitable<Result<std::string>> payment_request_async(
      const records::ChapterOffer& offer, const SettlementContext& context) const = 0;
  // Checks the Reader's payment proof for the offer and context.
  [[nodiscard]] virtual async::awaitable<Result<VerifiedPaymentEvidence>> settle(const records::ChapterOffer& offer,
                                                                                const SettlementContext& context,
                                                                                ByteView proof) const = 0;

  // The claim verification every rail shares: the context must be bound to `claim`
  // (PaymentNotFinal "payment claim is not bound to the settlement context", before anything
  // is settled), then the rail's own settle step runs and its evidence is bound to the claim.
  [[nodiscard]] async::awaitable<Result<ClaimedPaymentEvidence>> verify_payment_claim(
      const records::ChapterOffer& offer, const SettlementContext& context, ByteView proof, Bytes32 claim) const;

 protected:
  PaymentVerifier() = default;
};

using PaymentVerifierHandle = std::shared_ptr<const PaymentVerifier>;

// Binds settled evidence to a claim: its context must carry exactly that claim, else
// PaymentNotFinal "payment claim is not bound to the settlement context".
[[nodiscard]] Result<ClaimedPaymentEvidence> bind_evidence_to_claim(VerifiedPaymentEvidence evidence,
                                                                    const Bytes32& claim);

// The free rail: no configuration, no state, 0 confirmations. Its payment request and settle
// step (the free access request and proof) are in free_rail.hpp.
class FreeRail final : public PaymentVerifier {
 public:
  static constexpr std::string_view kName = "free";

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::uint64_t required_confirmations() const override { return 0; }
  [[nodiscard]] Result<std::string> payment_request(const records::ChapterOffer& offer,
                                                    const SettlementContext& context) const override;
  [[nodiscard]] async::awaitable<Result<std::string>> payment_request_async(
      const records::ChapterOffer& offer, const SettlementContext& context) const override;
  [[nodiscard]] async::awaitable<Result<VerifiedPaymentEvidence>> settle(const records::ChapterOffer& offer,
                                                                        const SettlementContext& context,
                                                                        ByteView proof) const override;
};

// A new handle of the free rail, the verifier every unlocked or created author vault gets.
[[nodiscard]] PaymentVerifierHandle free_rail();

}  // namespace ruded::payment
