// Transfer plans: the checked description of one withdrawal from the payment wallet, built
// from the nonce, balances and fee estimate the send preparation read, with its worst-case
// fee and a readiness verdict; and its signing, which checks the plan again and refuses a
// plan that is not ready or was changed since it was built. Two kinds: an ERC-20 token
// transfer (a call of the token contract) and a native-SEI payment, whose plan also
// carries the SHA-256 of its canonical encoding so that any change is caught.
//
// Plans are plain values owned by the caller; nothing here is stored. Failures are
// PaymentNotFinal with the texts below; signing failures of the transaction itself pass
// through (CryptographicOperationFailed). The secret is read in place, never copied. Pure;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/record.hpp"
#include "native/wallet/eip1559.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::wallet {

using records::UInt128;

// What a node's fee estimate gives: valid when gas_limit > 0, max_fee_per_gas_wei > 0 and
// max_fee_per_gas_wei ≥ max_priority_fee_per_gas_wei.
struct EvmFeeEstimate {
  UInt128 max_fee_per_gas_wei = 0;
  UInt128 max_priority_fee_per_gas_wei = 0;
  std::uint64_t gas_limit = 0;
  friend bool operator==(const EvmFeeEstimate&, const EvmFeeEstimate&) = default;
};

// Readiness bits of an ERC-20 plan: the amount exceeds the token balance; the native
// balance is below the maximum fee.
inline constexpr std::uint8_t kInsufficientToken = 1;
inline constexpr std::uint8_t kInsufficientGas = 2;

struct Erc20TransferPlan {
  UInt128 maximum_fee_wei = 0;
  UInt128 amount_minor = 0;
  EvmFeeEstimate fee;
  std::uint64_t chain_id = 0;
  std::uint64_t nonce = 0;
  std::string from;                         // the signing secret's address
  std::string token;                        // lower-cased
  std::string recipient;                    // lower-cased
  std::string data;                         // erc20_transfer_calldata(recipient, amount_minor)
  std::vector<AccessListItem> access_list;  // always empty
  std::uint8_t readiness = 0;
};

// The plan whose canonical encoding is hashed: the record below is its writer.
struct NativeSeiTransferPlan {
  std::uint64_t chain_id = 0;
  std::uint64_t nonce = 0;
  std::string from;
  std::string recipient;  // lower-cased
  UInt128 amount_wei = 0;
  std::string data;  // hex data as the caller gave it ("0x" from the wallet commands)
  EvmFeeEstimate fee;
  friend bool operator==(const NativeSeiTransferPlan&, const NativeSeiTransferPlan&) = default;
};

struct PreparedNativeSeiTransfer {
  Bytes32 plan_hash{};
  UInt128 maximum_fee_wei = 0;
  NativeSeiTransferPlan plan;
  bool insufficient_funds = false;  // native balance < amount + maximum fee
};

constexpr auto describe(records::For<EvmFeeEstimate>) {
  using namespace records;
  using F = EvmFeeEstimate;
  return record<F>("EvmFeeEstimate", UnknownKeys::Refuse, field("gas_limit", &F::gas_limit),
                   field("max_fee_per_gas_wei", &F::max_fee_per_gas_wei),
                   field("max_priority_fee_per_gas_wei", &F::max_priority_fee_per_gas_wei));
}
constexpr auto describe(records::For<NativeSeiTransferPlan>) {
  using namespace records;
  using P = NativeSeiTransferPlan;
  return record<P>("NativeSeiTransferPlan", UnknownKeys::Refuse, field("chain_id", &P::chain_id),
                   field("nonce", &P::nonce), field("from", &P::from), field("recipient", &P::recipient),
                   field("amount_wei", &P::amount_wei), field("data", &P::data), field("fee", &P::fee));
}

// Calldata larger than this is refused for a native plan (0x40000 bytes).
inline constexpr std::size_t kNativeTransferDataLimit = 262'144;

inline constexpr std::string_view kInvalidFeeEstimate = "invalid EVM fee estimate";

// gas_limit × max_fee_per_gas_wei: "invalid EVM fee estimate" / "EVM fee estimate overflows".
[[nodiscard]] Result<UInt128> maximum_fee_wei(const EvmFeeEstimate& fee);

// "0xa9059cbb", the recipient's 40 digits lower-cased and left-padded to 64, the amount as
// 64 hex digits: 138 characters for an accepted address. Checks nothing.
[[nodiscard]] std::string erc20_transfer_calldata(std::string_view recipient, UInt128 amount);
// The same after the checks: "invalid EVM address", "ERC-20 transfer amount must be positive".
[[nodiscard]] Result<std::string> validated_erc20_transfer_calldata(std::string_view recipient, UInt128 amount);

// "invalid EVM network, token, recipient, or amount", then the fee estimate's texts.
[[nodiscard]] Result<Erc20TransferPlan> build_erc20_transfer_plan(const PaymentWalletSecret& secret,
                                                                  std::uint64_t chain_id, std::string_view token,
                                                                  std::string_view recipient, UInt128 amount_minor,
                                                                  std::uint64_t nonce, const EvmFeeEstimate& fee,
                                                                  UInt128 native_balance_wei,
                                                                  UInt128 token_balance_minor);
// A call of the token contract (value 0). "transaction plan is not ready or was modified
// after confirmation" for a plan that is not ready or inconsistent; "withdrawal calldata is
// not the validated ERC-20 transfer" when its data or access list is not the transfer's.
[[nodiscard]] Result<SignedEvmTransaction> sign_erc20_transfer_plan(const PaymentWalletSecret& secret,
                                                                    const Erc20TransferPlan& plan);

// "invalid native-SEI network, recipient, amount, or calldata", "invalid EVM calldata",
// the fee estimate's texts, "native-SEI transfer total overflows".
[[nodiscard]] Result<PreparedNativeSeiTransfer> build_native_sei_transfer_plan(
    const PaymentWalletSecret& secret, std::uint64_t chain_id, std::string_view recipient, UInt128 amount_wei,
    std::string_view data, std::uint64_t nonce, const EvmFeeEstimate& fee, UInt128 native_balance_wei);
// A plain payment to the recipient. "native-SEI transaction plan is not ready or was
// modified after confirmation" for insufficient funds, a changed plan or hash, or any
// inconsistency; the fee estimate's and the calldata's own texts where they fail.
[[nodiscard]] Result<SignedEvmTransaction> sign_native_sei_transfer_plan(const PaymentWalletSecret& secret,
                                                                         const PreparedNativeSeiTransfer& prepared);

// SHA-256 of the canonical labelled encoding of [label, plan map, maximum fee].
[[nodiscard]] Bytes32 native_sei_transfer_plan_hash(const NativeSeiTransferPlan& plan, UInt128 maximum_fee_wei);

// A node's refusal for lack of funds: PaymentNotFinal whose text contains "insufficient
// funds" or "insufficient balance" in any letter case.
[[nodiscard]] bool is_insufficient_funds_error(const NativeError& error);

}  // namespace ruded::wallet
