/*
 * Derives the claim identifiers that tie a payment to one offer and request, and checks the shape
 * of offers on the paid rails. Paying and settling must use the same offer and context, or the
 * digests differ.
 */
#include "native/payment/payment_claims.hpp"

#include <algorithm>
#include <string>

#include "native/crypto/sha256.hpp"
#include "native/text/ascii.hpp"
#include "native/v1/digest_inputs.hpp"
#include "native/wallet/evm_text.hpp"

namespace ruded::payment {

namespace {

using text::equals_ignoring_ascii_case;

}  // namespace

// Of the offer only the nonce is hashed, so a changed amount or payee leaves this identifier as it
// was; those terms need their own comparison at settlement.
Bytes32 evm_payment_claim_id(const records::ChapterOffer& offer, const SettlementContext& context) {
  return crypto::sha256(
      v1::encode_evm_payment_claim(offer.nonce, context.reader_public_key, context.request_nonce, context.bound_claim));
}

Bytes32 sei_native_payment_claim_id(const records::ChapterOffer& offer, const SettlementContext& context) {
  return crypto::sha256(
      v1::encode_sei_payment_claim(offer, context.reader_public_key, context.request_nonce, context.bound_claim));
}

bool is_evm_address_text(std::string_view text) { return wallet::parse_evm_address(text).has_value(); }

Result<void> check_native_sei_offer(const records::ChapterOffer& offer) {
  if (offer.rail != "sei-native" || !equals_ignoring_ascii_case(offer.asset, "SEI") ||
      !is_evm_address_text(offer.payee) || offer.amount_minor == 0) {
    return fail(NativeError::payment_not_final(std::string(kInvalidNativeSeiOffer)));
  }
  return {};
}

Result<void> check_evm_transfer_offer(const records::ChapterOffer& offer) {
  // The asset must be a contract address here, so a symbol such as "USDC" is refused.
  if (offer.rail != "evm-erc20" || !is_evm_address_text(offer.asset) || !is_evm_address_text(offer.payee) ||
      offer.amount_minor == 0) {
    return fail(NativeError::payment_not_final(std::string(kInvalidEvmTransferOffer)));
  }
  return {};
}

}  // namespace ruded::payment
