// The history's window, wallet topic and log query text.
#include "native/wallet/wallet_history.hpp"

#include <gtest/gtest.h>

namespace ruded::wallet {
namespace {

// Checks text and number helpers that need no node. The lower bound is the latest block minus
// 9,999, held at 0 near the chain's start, so 12,000 gives 2,001.
TEST(WalletHistoryWindowTest, TheLowerBoundIsTenThousandBlocksBelowTheLatestInclusive) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {3'000, 0}, {9'998, 0}, {9'999, 0}, {10'000, 1},
                                                           {12'000, 2'001}};
  for (const auto& [latest, lower] : cases) EXPECT_EQ(history_lower_bound(latest), lower) << latest;
}

TEST(WalletHistoryWindowTest, TheLogQueryNamesTheWalletAsRecipientOrSender) {
  const std::string wallet = "0xAbCdEf0123456789abcdef0123456789ABCDEF01";
  // The address is lowercased and padded on the left with 24 zero digits to 32 bytes.
  const std::string topic = "0x000000000000000000000000abcdef0123456789abcdef0123456789abcdef01";
  EXPECT_EQ(wallet_topic(wallet), topic);
  const std::string token = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
  const std::string head = R"([{"address":")" + token + R"(","fromBlock":"0x0","toBlock":"0xff","topics":[")" +
                           std::string(kTransferTopic) + R"(",)";
  // After the event come sender and recipient; null matches any address there, so its place alone
  // tells incoming from outgoing.
  EXPECT_EQ(token_log_query(token, 0, 255, wallet, true), head + R"(null,")" + topic + R"("]}])");
  EXPECT_EQ(token_log_query(token, 0, 255, wallet, false), head + R"(")" + topic + R"(",null]}])");
}

}  // namespace
}  // namespace ruded::wallet
