// Payment claim identifiers and the offer shapes the paid rails accept. A claim identifier
// names one offer and one Reader's request: the SHA-256 digest of a labelled digest input
// (v1/digest_inputs.hpp) of the offer (its nonce on the ERC-20 rail, the whole offer on
// the native-SEI rail), the Reader's key, the request's nonce and the bound claim (32
// zero bytes when there is none). The Reader's payment carries it, and the settle step
// computes it again and finds it on chain, so a payment settles only the request it was
// made for.
//
// EVM address text: exactly 42 bytes, "0x" (lower-case x) and 40 hex digits of either
// case; the zero address passes. Pure functions; any thread. Failures are PaymentNotFinal
// with the texts below.
#pragma once

#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/offers.hpp"

namespace ruded::payment {

inline constexpr std::string_view kInvalidNativeSeiOffer = "offer is not a valid native-SEI transfer";
inline constexpr std::string_view kInvalidEvmTransferOffer = "offer is not a valid EVM transfer";

[[nodiscard]] Bytes32 evm_payment_claim_id(const records::ChapterOffer& offer, const SettlementContext& context);
[[nodiscard]] Bytes32 sei_native_payment_claim_id(const records::ChapterOffer& offer, const SettlementContext& context);

// Rail exactly "sei-native", asset "SEI" in any letter case, payee an EVM address text,
// amount not 0 (the network is the rail's business).
[[nodiscard]] Result<void> check_native_sei_offer(const records::ChapterOffer& offer);
// Rail exactly "evm-erc20", asset and payee EVM address texts, amount not 0.
[[nodiscard]] Result<void> check_evm_transfer_offer(const records::ChapterOffer& offer);

// "0x", a lower-case x, and 40 hex digits of either case.
[[nodiscard]] bool is_evm_address_text(std::string_view text);

}  // namespace ruded::payment
