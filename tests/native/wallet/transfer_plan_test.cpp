/*
 * Checks the building and signing of ERC-20 and native transfer plans without a node, using fixed
 * keys, fees and balances. A builder validates its inputs, works out the maximum fee and records
 * whether the balances cover the payment; a shortage is a state of the finished plan, not an
 * error. Signing then checks the plan again and refuses one that is short of funds or was altered
 * after it was built. The tables pin the exact limits and, through the error texts, which check
 * speaks first. The last test covers how a lack of funds is recognised in an error message.
 */
#include "native/wallet/transfer_plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "native/records/cbor_decoder.hpp"

namespace ruded::wallet {
namespace transfer_plan_test {

// Held in 128 bits, so that kU64Max + 2 below is 2^64 + 1 instead of wrapping round to 1.
constexpr UInt128 kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr UInt128 kU128Max = ~UInt128{0};

// A key that is zero except for its last byte. Another last byte gives another wallet, which is
// how the cases below obtain a foreign sender.
PaymentWalletSecret test_secret(std::uint8_t last = 7) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[31] = last;
  return *PaymentWalletSecret::from_bytes(bytes);
}

// Both addresses are in mixed case, while finished plans hold them in lower case, so the expected
// values below are spelled out separately.
const std::string kToken = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
const std::string kRecipient = "0xAbCdEf0123456789aBcDeF0123456789AbCdEf01";
const EvmFeeEstimate kFee{100, 2, 21'000};  // maximum fee 2,100,000 wei

// Turns success into "<ok>", so a case can expect success or a particular error through the same
// string comparison.
std::string error_of(const auto& result) { return result ? "<ok>" : result.error().display(); }
std::string not_final(std::string_view text) { return "payment is not final: " + std::string(text); }

TEST(TransferPlanTest, TheMaximumFeeIsCheckedAndNeverWraps) {
  struct Case {
    EvmFeeEstimate fee;
    std::string expected;
  };
  const std::string invalid = not_final("invalid EVM fee estimate");
  // The fifth fee is (2^64 + 1) * (2^64 - 1) = 2^128 - 1, the largest product that fits. The next,
  // 2^65 * (2^64 - 1), is nearly 2^129 and must be reported, as must twice the 128-bit maximum. A
  // zero gas limit or a zero fee per gas is invalid, but a zero priority fee is not.
  const Case cases[] = {
      {{100, 100, 1}, "100"},  // the maximum fee per gas may equal the priority fee
      {{100, 101, 1}, invalid},
      {{100, 0, 0}, invalid},
      {{0, 0, 1}, invalid},
      {{kU64Max + 2, 0, std::numeric_limits<std::uint64_t>::max()}, records::decimal(kU128Max)},
      {{UInt128{1} << 65, 0, std::numeric_limits<std::uint64_t>::max()}, not_final("EVM fee estimate overflows")},
      {{kU128Max, 0, 2}, not_final("EVM fee estimate overflows")},
  };
  for (const auto& c : cases) {
    auto fee = maximum_fee_wei(c.fee);
    EXPECT_EQ(fee ? records::decimal(*fee) : fee.error().display(), c.expected)
        << records::decimal(c.fee.max_fee_per_gas_wei);
  }
}

TEST(TransferPlanTest, Erc20CalldataIsTheLowerCaseTransfer) {
  const std::string expected =
      "0xa9059cbb000000000000000000000000abcdef0123456789abcdef0123456789abcdef01" + std::string(61, '0') + "3e8";
  EXPECT_EQ(erc20_transfer_calldata(kRecipient, 1000), expected);
  // Two characters of prefix, 8 of function selector and two words of 64 digits: 2 + 8 + 64 + 64 =
  // 138.
  EXPECT_EQ(expected.size(), 138u);
  EXPECT_EQ(*validated_erc20_transfer_calldata("0xabcdef0123456789ABCDEF0123456789abcdef01", 1000), expected);
  // Position 74 is where the amount word begins, after 2 + 8 + 64 characters. A 128-bit amount
  // fills its lower 32 digits, and the upper 32 stay zero.
  EXPECT_EQ(erc20_transfer_calldata(kRecipient, kU128Max).substr(74), std::string(32, '0') + std::string(32, 'f'));
  EXPECT_EQ(error_of(validated_erc20_transfer_calldata("0x1234", 1)), not_final("invalid EVM address"));
  EXPECT_EQ(error_of(validated_erc20_transfer_calldata(kRecipient, 0)),
            not_final("ERC-20 transfer amount must be positive"));
}

TEST(TransferPlanTest, Erc20ReadinessComparesBothBalancesStrictly) {
  struct Case {
    UInt128 amount;
    UInt128 native_balance;
    std::uint8_t readiness;
  };
  // The token balance is 500 and the maximum fee 2,100,000, so the first row has exactly enough of
  // both and is ready. One unit less on either side sets that side's flag, and the flags combine
  // when both fall short.
  const Case cases[] = {
      {500, 2'100'000, 0},
      {501, 2'100'000, kInsufficientToken},
      {500, 2'099'999, kInsufficientGas},
      {501, 2'099'999, kInsufficientToken | kInsufficientGas},
  };
  for (const auto& c : cases) {
    auto plan =
        build_erc20_transfer_plan(test_secret(), 8453, kToken, kRecipient, c.amount, 3, kFee, c.native_balance, 500);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->readiness, c.readiness) << records::decimal(c.amount);
    EXPECT_EQ(plan->maximum_fee_wei, 2'100'000u);
    EXPECT_EQ(plan->from, payment_wallet_address(test_secret()));
    EXPECT_EQ(plan->token, "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913");
    EXPECT_EQ(plan->recipient, "0xabcdef0123456789abcdef0123456789abcdef01");
    EXPECT_EQ(plan->data, erc20_transfer_calldata(kRecipient, c.amount));
    EXPECT_TRUE(plan->access_list.empty());
    // A plan that lacks token or gas is still built in full, so it can be shown, but signing turns
    // it down.
    EXPECT_EQ(sign_erc20_transfer_plan(test_secret(), *plan).has_value(), c.readiness == 0);
  }
}

TEST(TransferPlanTest, Erc20PlansRefuseBadInputs) {
  const std::string invalid = not_final("invalid EVM network, token, recipient, or amount");
  struct Case {
    std::uint64_t chain;
    std::string token;
    std::string recipient;
    UInt128 amount;
    EvmFeeEstimate fee;
    std::string expected;
  };
  // Cutting the token to 41 characters leaves 39 digits, one too few, and a prefix of "0X" is
  // refused even though the digits may be in either case. Both balances are zero throughout, yet
  // the input errors are what comes back.
  const Case cases[] = {
      {0, kToken, kRecipient, 1, kFee, invalid},
      {8453, kToken.substr(0, 41), kRecipient, 1, kFee, invalid},
      {8453, "0X" + kToken.substr(2), kRecipient, 1, kFee, invalid},
      {8453, kToken, kRecipient + "0", 1, kFee, invalid},
      {8453, kToken, kRecipient, 0, kFee, invalid},
      {8453, kToken, kRecipient, 1, {1, 2, 21'000}, not_final("invalid EVM fee estimate")},
      {8453, kToken, kRecipient, 1, {kU128Max, 0, 2}, not_final("EVM fee estimate overflows")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        error_of(build_erc20_transfer_plan(test_secret(), c.chain, c.token, c.recipient, c.amount, 0, c.fee, 0, 0)),
        c.expected)
        << c.token << " " << c.recipient;
  }
}

// The signer does not rely on the builder having run: it works out the fee again and compares
// sender, readiness and calldata with the plan in hand.
TEST(TransferPlanTest, Erc20SigningRefusesAChangedPlan) {
  auto built = build_erc20_transfer_plan(test_secret(), 8453, kToken, kRecipient, 500, 3, kFee, 2'100'000, 500);
  ASSERT_TRUE(built);
  const std::string not_ready = not_final("transaction plan is not ready or was modified after confirmation");
  const std::string calldata = not_final("withdrawal calldata is not the validated ERC-20 transfer");
  struct Case {
    std::string name;
    std::function<void(Erc20TransferPlan&)> change;
    std::string expected;
  };
  // Fee errors keep their own message and come before the general refusal; calldata is compared
  // last. One more unit of gas makes the fee 2,100,100 against the recorded 2,100,000. An amount
  // of 499 is valid by itself, but the data still encodes 500, so the mismatch is found in the
  // calldata.
  const Case cases[] = {
      {"unchanged", [](Erc20TransferPlan&) {}, "<ok>"},
      {"readiness", [](Erc20TransferPlan& p) { p.readiness = kInsufficientGas; }, not_ready},
      {"fee invalid", [](Erc20TransferPlan& p) { p.fee.max_priority_fee_per_gas_wei = 101; },
       not_final("invalid EVM fee estimate")},
      {"fee overflows", [](Erc20TransferPlan& p) { p.fee.max_fee_per_gas_wei = kU128Max; },
       not_final("EVM fee estimate overflows")},
      {"fee changed", [](Erc20TransferPlan& p) { p.fee.gas_limit += 1; }, not_ready},
      {"maximum fee", [](Erc20TransferPlan& p) { p.maximum_fee_wei -= 1; }, not_ready},
      {"from", [](Erc20TransferPlan& p) { p.from = payment_wallet_address(test_secret(8)); }, not_ready},
      {"from case",
       [](Erc20TransferPlan& p) {
         // Subtracting 32 raises a to f. The address stays the same, yet the plan is refused,
         // because the sender is compared as exact text with the lower-case wallet address.
         for (char& ch : p.from) ch = ch >= 'a' && ch <= 'f' ? static_cast<char>(ch - 32) : ch;
       },
       not_ready},
      {"chain", [](Erc20TransferPlan& p) { p.chain_id = 0; }, not_ready},
      {"amount zero", [](Erc20TransferPlan& p) { p.amount_minor = 0; }, not_ready},
      {"token", [](Erc20TransferPlan& p) { p.token = "0x1"; }, not_ready},
      {"recipient", [](Erc20TransferPlan& p) { p.recipient += "0"; }, not_ready},
      {"amount", [](Erc20TransferPlan& p) { p.amount_minor = 499; }, calldata},
      {"data", [](Erc20TransferPlan& p) { p.data = erc20_transfer_calldata(p.recipient, 499); }, calldata},
      {"access list",
       [](Erc20TransferPlan& p) {
         // The data is untouched here; an ERC-20 plan must also keep its access list empty to be
         // signed.
         p.access_list.push_back({kToken, {}});
       },
       calldata},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so the plan built above stays intact for the next one and
    // for the comparison after the loop.
    Erc20TransferPlan plan = *built;
    c.change(plan);
    EXPECT_EQ(error_of(sign_erc20_transfer_plan(test_secret(), plan)), c.expected) << c.name;
  }
  // Signing is deterministic: the same plan gives the same bytes.
  EXPECT_EQ(*sign_erc20_transfer_plan(test_secret(), *built), *sign_erc20_transfer_plan(test_secret(), *built));
}

// Takes a length in bytes and writes two hex digits for each, matching the calldata limit, which
// also counts bytes.
std::string hex_data(std::size_t bytes) { return "0x" + std::string(2 * bytes, 'a'); }

TEST(TransferPlanTest, NativePlansCheckTheirInputsAndTotal) {
  const std::string invalid = not_final("invalid native-SEI network, recipient, amount, or calldata");
  struct Case {
    std::uint64_t chain;
    std::string recipient;
    UInt128 amount;
    std::string data;
    EvmFeeEstimate fee;
    UInt128 balance;
    std::string expected;  // "ready", "insufficient" or the error
  };
  // Ready means the balance covers amount plus maximum fee: 900,000 + 2,100,000 = 3,000,000 passes
  // and 2,999,999 does not. An amount of 2^128 - 1 - 2,100,000 brings the total to exactly the
  // 128-bit maximum; one wei more is an overflow error, not a shortage. Calldata needs its prefix
  // and an even number of digits, and may be as long as the limit but no longer.
  const Case cases[] = {
      {1329, kRecipient, 900'000, "0x", kFee, 3'000'000, "ready"},
      {1329, kRecipient, 900'000, "0x", kFee, 2'999'999, "insufficient"},
      {1329, kRecipient, 1, hex_data(kNativeTransferDataLimit), kFee, 2'100'001, "ready"},
      {1329, kRecipient, 1, hex_data(kNativeTransferDataLimit + 1), kFee, 0, invalid},
      {1329, kRecipient, 1, "0xabc", kFee, 0, not_final("invalid EVM calldata")},
      {1329, kRecipient, 1, "ab", kFee, 0, not_final("invalid EVM calldata")},
      {0, kRecipient, 1, "0x", kFee, 0, invalid},
      {1329, kRecipient, 0, "0x", kFee, 0, invalid},
      {1329, "0x12", 1, "0x", kFee, 0, invalid},
      {1329, kRecipient, 1, "0x", {1, 2, 1}, 0, not_final("invalid EVM fee estimate")},
      {1329, kRecipient, kU128Max - 2'100'000, "0x", kFee, kU128Max, "ready"},
      {1329, kRecipient, kU128Max - 2'099'999, "0x", kFee, kU128Max, not_final("native-SEI transfer total overflows")},
  };
  for (const auto& c : cases) {
    auto prepared =
        build_native_sei_transfer_plan(test_secret(), c.chain, c.recipient, c.amount, c.data, 4, c.fee, c.balance);
    const std::string got =
        prepared ? (prepared->insufficient_funds ? "insufficient" : "ready") : prepared.error().display();
    EXPECT_EQ(got, c.expected) << records::decimal(c.amount) << " " << c.data.size();
    // A refused build has no plan to look into; the checks below hold for ready and underfunded
    // plans alike.
    if (!prepared) continue;
    EXPECT_EQ(prepared->plan.recipient, "0xabcdef0123456789abcdef0123456789abcdef01");
    EXPECT_EQ(prepared->plan.data, c.data);
    // The stored hash covers the plan and the maximum fee, which is what later lets signing notice
    // a change to either.
    EXPECT_EQ(prepared->plan_hash, native_sei_transfer_plan_hash(prepared->plan, prepared->maximum_fee_wei));
    EXPECT_EQ(sign_native_sei_transfer_plan(test_secret(), *prepared).has_value(), !prepared->insufficient_funds);
  }
}

TEST(TransferPlanTest, NativeSigningRefusesAnyChangeSincePreparation) {
  auto built = build_native_sei_transfer_plan(test_secret(), 1329, kRecipient, 900'000, "0xc0ffee", 4, kFee, 3'000'000);
  ASSERT_TRUE(built);
  const std::string changed = not_final("native-SEI transaction plan is not ready or was modified after confirmation");
  struct Case {
    std::string name;
    std::function<void(PreparedNativeSeiTransfer&)> change;
    std::string expected;
  };
  // Index 41 is the recipient's last digit, turning the address into a different one, while index
  // 3 only changes the case of a letter; both count as changes because the text itself is hashed.
  // Lowering the priority fee leaves the maximum fee at 2,100,000, so the hash is what gives it
  // away. A fee per gas of 1 lies below the priority fee of 2 and is reported as an invalid
  // estimate first.
  const Case cases[] = {
      {"unchanged", [](PreparedNativeSeiTransfer&) {}, "<ok>"},
      {"insufficient", [](PreparedNativeSeiTransfer& p) { p.insufficient_funds = true; }, changed},
      {"amount", [](PreparedNativeSeiTransfer& p) { p.plan.amount_wei += 1; }, changed},
      {"recipient", [](PreparedNativeSeiTransfer& p) { p.plan.recipient[41] = '2'; }, changed},
      {"recipient case", [](PreparedNativeSeiTransfer& p) { p.plan.recipient[3] = 'B'; }, changed},
      {"nonce", [](PreparedNativeSeiTransfer& p) { p.plan.nonce += 1; }, changed},
      {"chain", [](PreparedNativeSeiTransfer& p) { p.plan.chain_id = 1328; }, changed},
      {"priority fee", [](PreparedNativeSeiTransfer& p) { p.plan.fee.max_priority_fee_per_gas_wei = 1; }, changed},
      {"fee per gas", [](PreparedNativeSeiTransfer& p) { p.plan.fee.max_fee_per_gas_wei = 99; }, changed},
      {"data", [](PreparedNativeSeiTransfer& p) { p.plan.data = "0xc0ffef"; }, changed},
      {"data case", [](PreparedNativeSeiTransfer& p) { p.plan.data = "0xC0FFEE"; }, changed},
      {"maximum fee", [](PreparedNativeSeiTransfer& p) { p.maximum_fee_wei += 1; }, changed},
      {"hash", [](PreparedNativeSeiTransfer& p) { p.plan_hash[31] ^= 1; }, changed},
      {"from", [](PreparedNativeSeiTransfer& p) { p.plan.from = payment_wallet_address(test_secret(8)); }, changed},
      {"fee invalid", [](PreparedNativeSeiTransfer& p) { p.plan.fee.max_fee_per_gas_wei = 1; },
       not_final("invalid EVM fee estimate")},
  };
  for (const auto& c : cases) {
    PreparedNativeSeiTransfer prepared = *built;
    c.change(prepared);
    EXPECT_EQ(error_of(sign_native_sei_transfer_plan(test_secret(), prepared)), c.expected) << c.name;
  }
  // Another key cannot sign a plan made for this wallet, even with the hash recomputed.
  EXPECT_EQ(error_of(sign_native_sei_transfer_plan(test_secret(8), *built)), changed);
}

TEST(TransferPlanTest, InsufficientFundsIsReadFromPaymentErrorsOnly) {
  struct Case {
    NativeError error;
    bool expected;
  };
  // The phrase may stand anywhere in the text and in any case, but it must be whole and
  // single-spaced: "insufficient" alone does not count. The same words in a network or protocol
  // error are ignored, because the kind of error matters as well as its text.
  const Case cases[] = {
      {NativeError::payment_not_final(
           "RPC eth_estimateGas rejected the request: insufficient funds for gas * price + value"),
       true},
      {NativeError::payment_not_final("node says: INSUFFICIENT BALANCE here"), true},
      {NativeError::payment_not_final("Insufficient Funds"), true},
      {NativeError::payment_not_final("insufficient  funds"), false},
      {NativeError::payment_not_final("insufficient"), false},
      {NativeError::network("insufficient funds"), false},
      {NativeError::invalid_protocol_object("insufficient balance"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_insufficient_funds_error(c.error), c.expected) << c.error.display();
}

}  // namespace transfer_plan_test
}  // namespace ruded::wallet
