// The wallet's records as the pages receive them, as exact texts, and the views the wallet
// makes of what the core reads.
#include "app/wallet/wallet_contract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "app/wallet/wallet_access.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/wallet_networks.hpp"
#include "native/wallet/token_logs.hpp"
#include "native/wallet/transaction_status.hpp"
#include "native/wallet/wallet_history.hpp"

namespace ruded::app {
namespace {

using records::to_json_text;

// Every field is checked against exact text, so key names, key order and the lack of spaces are
// part of what the pages rely on. The amount is 2^128 - 1: a reader that parses numbers as doubles
// would round it, which is why it stays a quoted string.
TEST(WalletContractJsonTest, AbsentValuesAreNullAndAmountsStayTexts) {
  EXPECT_EQ(to_json_text(contract::WalletHistoryView{
                {{"0x1", "7", "12", "in", "0x2", "340282366920938463463374607431768211455"}}, true}),
            R"({"transfers":[{"transactionHash":"0x1","blockNumber":"7","confirmations":"12","direction":"in",)"
            R"("counterparty":"0x2","amountMinor":"340282366920938463463374607431768211455"}],"partial":true})");
  // An empty optional keeps its key and becomes a bare null, while a count of zero is still the
  // quoted text "0".
  EXPECT_EQ(to_json_text(contract::WalletTransactionStatus{"0x1", std::nullopt, "0", "pending"}),
            R"({"transactionHash":"0x1","blockNumber":null,"confirmations":"0","status":"pending"})");
  EXPECT_EQ(to_json_text(contract::WalletSendSubmission{"0xab", true}),
            R"({"transactionHash":"0xab","acceptedByRpc":true})");
  // The same wallet sits inside both records below, so its text is written once and spliced into
  // each expected string.
  const contract::WalletStateView wallet{"0xaa", "1329", "SEI", "5", "5", "0"};
  const std::string wallet_json =
      R"({"address":"0xaa","chainId":"1329","token":"SEI","nativeBalanceWei":"5","tokenBalanceMinor":"5",)"
      R"("pendingNonce":"0"})";
  // A wallet without transfers gives an empty array, not null and not a missing key.
  EXPECT_EQ(to_json_text(contract::AuthorWalletOverview{wallet, {}}),
            R"({"wallet":)" + wallet_json + R"(,"transfers":[]})");
  // Both optionals are empty here, so preparationId and maximumFeeWei are null while readiness
  // carries the reason.
  EXPECT_EQ(to_json_text(contract::WalletSendPreparationView{std::nullopt, wallet, "0xbb", "7", std::nullopt,
                                                             "insufficient_funds"}),
            R"({"preparationId":null,"wallet":)" + wallet_json +
                R"(,"recipient":"0xbb","amountMinor":"7","maximumFeeWei":null,"readiness":"insufficient_funds"})");
}

TEST(WalletViewsTest, StateViewsWriteDecimalTexts) {
  // The input puts the token before the chain id and the view puts them the other way round.
  // Inverting a zero sets all 128 bits, so the token balance must come out as 2^128 - 1, the
  // largest value the type holds.
  const auto evm = evm_wallet_state_view({"0xaa", "0xToken", 8453, 0, ~records::UInt128{0}, 7});
  EXPECT_EQ(evm, (contract::WalletStateView{"0xaa", "8453", "0xToken", "0",
                                            "340282366920938463463374607431768211455", "7"}));
  // The native state names no token here, so the view supplies "SEI" itself. Zeros must become
  // "0", not empty text.
  const auto native = native_sei_wallet_state_view({"0xbb", 1329, 0, 0});
  EXPECT_EQ(native, (contract::WalletStateView{"0xbb", "1329", "SEI", "0", "0", "0"}));
}

TEST(WalletViewsTest, TransfersAreRowsOfDecimalTexts) {
  // The amount comes first here but last in the view, and the closing flag picks the direction:
  // false gives "incoming", true gives "outgoing".
  const wallet::WalletHistoryTransfer in{~records::UInt128{0}, "0x01", "0x02", 16, 12, false};
  // Covers both ends of the 64-bit range: block 0 stays "0" and 2^64 - 1 confirmations keep all
  // twenty digits.
  const wallet::WalletHistoryTransfer out{1000, "0x03", "0x04", 0, 18446744073709551615u, true};
  EXPECT_EQ(wallet_transfer_view(in),
            (contract::WalletTransferView{"0x01", "16", "12", "incoming", "0x02",
                                          "340282366920938463463374607431768211455"}));
  // Rows are expected in the order given, out before in, and the partial flag passes through
  // unchanged.
  const auto history = wallet_history_view({{out, in}, true});
  ASSERT_EQ(history.transfers.size(), 2u);
  EXPECT_EQ(history.transfers[0],
            (contract::WalletTransferView{"0x03", "0", "18446744073709551615", "outgoing", "0x04", "1000"}));
  EXPECT_EQ(history.transfers[1], wallet_transfer_view(in));
  EXPECT_TRUE(history.partial);
  EXPECT_EQ(wallet_history_view({}), (contract::WalletHistoryView{{}, false}));
}

TEST(WalletViewsTest, ATransactionsStageIsOneOfFourWords) {
  using wallet::TransactionStage;
  struct Case {
    wallet::TransactionProgress progress;
    contract::WalletTransactionStatus view;
  };
  // Block 0 in the third row is a real block and must give "0", whereas only an empty optional
  // leaves the block number absent. The fourth row shows that a failed transaction still reports
  // its block and confirmations.
  const Case cases[] = {
      {{"0xab", std::nullopt, 0, TransactionStage::Pending}, {"0xab", std::nullopt, "0", "pending"}},
      {{"0xab", 7, 3, TransactionStage::Confirming}, {"0xab", "7", "3", "confirming"}},
      {{"0xab", 0, 12, TransactionStage::Confirmed}, {"0xab", "0", "12", "confirmed"}},
      {{"0xab", 18446744073709551615u, 1, TransactionStage::Failed},
       {"0xab", "18446744073709551615", "1", "failed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(transaction_status_view(c.progress), c.view) << c.view.status;
}

// A WalletFailure holds either a WalletRefusal or a NativeError. A refusal has a fixed sentence,
// while an error shows its kind, a colon and its own message, as in "payment is not final: RPC
// receipt has an invalid status".
TEST(WalletFailureTextsTest, EachRefusalIsItsSentenceAndAnyOtherErrorItsDisplayText) {
  using payment::WalletRefusal;
  struct Case {
    wallet::WalletFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {WalletRefusal::InvalidChainId, "Enter a valid Sei chain ID."},
      {WalletRefusal::UnsupportedNetwork, "This build only supports Sei Pacific-1 (chain 1329 and asset SEI)."},
      {WalletRefusal::InvalidConfirmationCount, "The signed offer has an invalid confirmation count."},
      {NativeError::payment_not_final("RPC receipt has an invalid status"),
       "payment is not final: RPC receipt has an invalid status"},
      {NativeError::invalid_protocol_object("invalid native-SEI wallet RPC URL"),
       "invalid protocol object: invalid native-SEI wallet RPC URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wallet_failure_text(c.failure), c.text);
    // get_if returns null for the NativeError rows, so only the three refusals are also checked
    // against wallet_refusal_sentence; both functions must give the same words.
    if (const auto* refusal = std::get_if<WalletRefusal>(&c.failure)) {
      EXPECT_EQ(wallet_refusal_sentence(*refusal), c.text);
    }
  }
}

}  // namespace
}  // namespace ruded::app
