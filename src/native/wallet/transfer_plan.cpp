/*
 * Turns withdrawal requests into transfer plans and plans into signed EIP-1559 transactions, for
 * ERC-20 tokens and for native SEI. A builder validates its inputs, works out the worst-case fee
 * through maximum_fee_wei, and records a shortage of funds in the plan instead of failing. The
 * matching signer recomputes the fee, the sender address and the calldata or plan hash, and
 * refuses when any of them differs from what the plan carries. Building therefore comes first,
 * with the same secret, and the plan must reach the signer unaltered. Nothing is shared between
 * calls except the plan the caller holds.
 */
#include "native/wallet/transfer_plan.hpp"

#include <algorithm>

#include "native/crypto/sha256.hpp"
#include "native/v1/digest_inputs.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/evm_text.hpp"

namespace ruded::wallet {

namespace {

// One text covers both an unready plan and a changed one, so the message does not tell a caller
// which check refused.
constexpr std::string_view kErc20NotReady = "transaction plan is not ready or was modified after confirmation";
constexpr std::string_view kNativeNotReady =
    "native-SEI transaction plan is not ready or was modified after confirmation";

NativeError refusal(std::string_view text) { return NativeError::payment_not_final(std::string(text)); }

bool is_address(std::string_view text) { return parse_evm_address(text).has_value(); }

// Zero-padded lower-case hex of `value` in exactly `digits` digits (the value must fit).
std::string padded_hex(UInt128 value, std::size_t digits) {
  // Starts as all zeros and fills from the right, one hex digit per round, until the value runs
  // out: 255 in 4 digits gives "00ff". A 128-bit amount needs at most 32 digits, so it fits the 64
  // asked for here.
  std::string out(digits, '0');
  for (std::size_t i = digits; i-- > 0 && value != 0; value >>= 4) {
    out[i] = "0123456789abcdef"[static_cast<unsigned>(value & 0xF)];
  }
  return out;
}

// The calldata of a native plan, decoded and held to its limit.
Result<void> check_native_data(std::string_view data, std::string_view too_large) {
  auto bytes = decode_evm_hex_data(data);
  if (!bytes) return fail(std::move(bytes.error()));
  // The limit counts decoded bytes, not hex characters, and a size exactly at the limit passes.
  // The text comes from the caller because building and signing report this differently.
  if (bytes->size() > kNativeTransferDataLimit) return fail(refusal(too_large));
  return {};
}

// The members are filled by position. The priority fee goes before the maximum fee, the reverse of
// their order in EvmFeeEstimate; both have the same type, so a swap would still compile.
Eip1559Transaction transaction_of(std::uint64_t chain_id, std::uint64_t nonce, const EvmFeeEstimate& fee,
                                  std::string to, UInt128 value, std::string data) {
  return {chain_id,
          nonce,
          fee.max_priority_fee_per_gas_wei,
          fee.max_fee_per_gas_wei,
          fee.gas_limit,
          std::move(to),
          value,
          std::move(data),
          {}};
}

}  // namespace

Result<UInt128> maximum_fee_wei(const EvmFeeEstimate& fee) {
  // A priority fee equal to the maximum fee is accepted. Both signers call this again, so an
  // estimate changed into an invalid one is refused with this text.
  if (fee.gas_limit == 0 || fee.max_fee_per_gas_wei == 0 ||
      fee.max_fee_per_gas_wei < fee.max_priority_fee_per_gas_wei) {
    return fail(refusal(kInvalidFeeEstimate));
  }
  UInt128 product = 0;
  // The gas limit is widened first so that the product is formed in 128 bits: 21,000 gas at
  // 2,000,000,000 wei gives 42,000,000,000,000 wei. An overflow is passed on as an empty optional,
  // never as the wrapped product.
  const bool overflows = __builtin_mul_overflow(static_cast<UInt128>(fee.gas_limit), fee.max_fee_per_gas_wei, &product);
  return evm_fee_estimate_overflow(overflows ? std::nullopt : std::optional<UInt128>(product));
}

std::string erc20_transfer_calldata(std::string_view recipient, UInt128 amount) {
  std::string digits = lower_evm_text(recipient.starts_with("0x") ? recipient.substr(2) : recipient);
  // Forty address digits get 24 zeros in front and so fill one 32-byte argument word. Longer text
  // is not cut, so the recipient must have been checked beforehand.
  if (digits.size() < 64) digits.insert(0, 64 - digits.size(), '0');
  return "0xa9059cbb" + digits + padded_hex(amount, 64);
}

Result<std::string> validated_erc20_transfer_calldata(std::string_view recipient, UInt128 amount) {
  if (auto checked = parse_evm_address(recipient); !checked) return fail(std::move(checked.error()));
  if (amount == 0) return fail(refusal("ERC-20 transfer amount must be positive"));
  return erc20_transfer_calldata(recipient, amount);
}

Result<Erc20TransferPlan> build_erc20_transfer_plan(const PaymentWalletSecret& secret, std::uint64_t chain_id,
                                                    std::string_view token, std::string_view recipient,
                                                    UInt128 amount_minor, std::uint64_t nonce,
                                                    const EvmFeeEstimate& fee, UInt128 native_balance_wei,
                                                    UInt128 token_balance_minor) {
  if (!is_address(token) || chain_id == 0 || amount_minor == 0 || !is_address(recipient)) {
    return fail(refusal("invalid EVM network, token, recipient, or amount"));
  }
  auto maximum = maximum_fee_wei(fee);
  if (!maximum) return fail(std::move(maximum.error()));
  Erc20TransferPlan plan;
  plan.maximum_fee_wei = *maximum;
  plan.amount_minor = amount_minor;
  plan.fee = fee;
  plan.chain_id = chain_id;
  plan.nonce = nonce;
  plan.from = payment_wallet_address(secret);
  plan.token = lower_evm_text(token);
  plan.recipient = lower_evm_text(recipient);
  plan.data = erc20_transfer_calldata(plan.recipient, amount_minor);
  // A shortage sets a bit and the plan is still returned. Sending 10 with a token balance of 5 and
  // too little for gas gives readiness 3; an amount equal to the balance sets nothing.
  if (amount_minor > token_balance_minor) plan.readiness |= kInsufficientToken;
  if (native_balance_wei < *maximum) plan.readiness |= kInsufficientGas;
  return plan;
}

Result<SignedEvmTransaction> sign_erc20_transfer_plan(const PaymentWalletSecret& secret,
                                                      const Erc20TransferPlan& plan) {
  // The plan does not hold the balances, so readiness can only be read here, not worked out again.
  if (plan.readiness != 0) return fail(refusal(kErc20NotReady));
  auto maximum = maximum_fee_wei(plan.fee);
  if (!maximum) return fail(std::move(maximum.error()));
  // The fee is derived again from the plan's own estimate and the sender from the secret, so a
  // plan built for another wallet is refused.
  if (*maximum != plan.maximum_fee_wei || plan.from != payment_wallet_address(secret) || plan.chain_id == 0 ||
      plan.amount_minor == 0 || !is_address(plan.token) || !is_address(plan.recipient)) {
    return fail(refusal(kErc20NotReady));
  }
  // Building the calldata again from the recipient and amount ties the signed bytes to the fields
  // of the plan. The comparison is exact text, which is why the builder lower-cases the recipient
  // before encoding it.
  if (plan.data != erc20_transfer_calldata(plan.recipient, plan.amount_minor) || !plan.access_list.empty()) {
    return fail(refusal("withdrawal calldata is not the validated ERC-20 transfer"));
  }
  // The transaction is addressed to the token contract; the recipient and amount appear only
  // inside the calldata.
  return sign_eip1559_transaction(secret,
                                  transaction_of(plan.chain_id, plan.nonce, plan.fee, plan.token, 0, plan.data));
}

Result<PreparedNativeSeiTransfer> build_native_sei_transfer_plan(const PaymentWalletSecret& secret,
                                                                 std::uint64_t chain_id, std::string_view recipient,
                                                                 UInt128 amount_wei, std::string_view data,
                                                                 std::uint64_t nonce, const EvmFeeEstimate& fee,
                                                                 UInt128 native_balance_wei) {
  constexpr std::string_view kInvalid = "invalid native-SEI network, recipient, amount, or calldata";
  if (!is_address(recipient) || chain_id == 0 || amount_wei == 0) return fail(refusal(kInvalid));
  if (auto checked = check_native_data(data, kInvalid); !checked) return fail(std::move(checked.error()));
  auto maximum = maximum_fee_wei(fee);
  if (!maximum) return fail(std::move(maximum.error()));
  UInt128 total = 0;
  // The total is compared with the balance below; a wrapped sum would be small and could pass as
  // affordable.
  if (__builtin_add_overflow(amount_wei, *maximum, &total)) {
    return fail(refusal("native-SEI transfer total overflows"));
  }
  PreparedNativeSeiTransfer prepared;
  prepared.plan.chain_id = chain_id;
  prepared.plan.nonce = nonce;
  prepared.plan.from = payment_wallet_address(secret);
  prepared.plan.recipient = lower_evm_text(recipient);
  prepared.plan.amount_wei = amount_wei;
  prepared.plan.data = std::string(data);
  prepared.plan.fee = fee;
  prepared.maximum_fee_wei = *maximum;
  // Taken once every plan field is set. The hash covers the plan and the maximum fee, but not
  // insufficient_funds, which the signer tests separately.
  prepared.plan_hash = native_sei_transfer_plan_hash(prepared.plan, *maximum);
  prepared.insufficient_funds = native_balance_wei < total;
  return prepared;
}

Result<SignedEvmTransaction> sign_native_sei_transfer_plan(const PaymentWalletSecret& secret,
                                                           const PreparedNativeSeiTransfer& prepared) {
  const NativeSeiTransferPlan& plan = prepared.plan;
  if (prepared.insufficient_funds) return fail(refusal(kNativeNotReady));
  auto maximum = maximum_fee_wei(plan.fee);
  if (!maximum) return fail(std::move(maximum.error()));
  // The hash catches a change to fields without a check of their own, such as the nonce. It does
  // not depend on the secret, so the sender still has to be compared with the wallet's address.
  if (*maximum != prepared.maximum_fee_wei ||
      native_sei_transfer_plan_hash(plan, prepared.maximum_fee_wei) != prepared.plan_hash ||
      plan.from != payment_wallet_address(secret) || plan.chain_id == 0 || plan.amount_wei == 0 ||
      !is_address(plan.recipient)) {
    return fail(refusal(kNativeNotReady));
  }
  if (auto checked = check_native_data(plan.data, kNativeNotReady); !checked) return fail(std::move(checked.error()));
  return sign_eip1559_transaction(
      secret, transaction_of(plan.chain_id, plan.nonce, plan.fee, plan.recipient, plan.amount_wei, plan.data));
}

Bytes32 native_sei_transfer_plan_hash(const NativeSeiTransferPlan& plan, UInt128 maximum_fee_wei) {
  // Every field of the plan has a writer that cannot fail, so neither can the encoding.
  auto encoded = v1::encode_native_sei_transfer_plan(plan, maximum_fee_wei);
  return crypto::sha256(*encoded);
}

bool is_insufficient_funds_error(const NativeError& error) {
  if (error.kind() != NativeError::Kind::PaymentNotFinal) return false;
  const std::string text = lower_evm_text(error.message());
  return text.contains("insufficient funds") || text.contains("insufficient balance");
}

}  // namespace ruded::wallet
