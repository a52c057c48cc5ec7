/*
 * Tests the rule that decides at what time a payment counts as settled, and the text with which a
 * reader claims a grant. The window cases form a table run through one loop: a row names the time
 * to be returned or expects a refusal, which carries the same message each time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "native/author/access.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::author {
namespace {

constexpr std::uint64_t kIssued = 1'700'000'000;
constexpr std::uint64_t kExpires = kIssued + 86'400;
// The last row uses times at this maximum. Adding 300 to kMax - 1 would wrap round to 298 and look
// far too early, so the sum has to stop at the maximum.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SettlementWindowTest, JudgesTheSettlementTimeAgainstTheOfferAndTheRequest) {
  struct Case {
    const char* what;
    std::string rail;
    std::uint64_t issued, expires, request;
    // Without a settlement time the request's own time is judged instead, except on the rail
    // spelled exactly "evm-erc20", where a missing time is refused.
    std::optional<std::uint64_t> settled;
    std::optional<std::uint64_t> accepted;  // the returned time, or refused
  };
  // Offer and request each set a lower bound, 300 s before their own time. For a request at
  // kIssued + 1000, a settlement at kIssued + 700 passes and one at kIssued + 699 fails, though
  // both fall after the offer was issued. The rows before the offer give request and settlement
  // the same time, so only the offer's bound can refuse them.
  const Case cases[] = {
      {"settled at expiry", "sei-native", kIssued, kExpires, kIssued + 10, kExpires, kExpires},
      {"a second after expiry", "sei-native", kIssued, kExpires, kIssued + 10, kExpires + 1, std::nullopt},
      {"300 s before the offer", "sei-native", kIssued, kExpires, kIssued - 300, kIssued - 300, kIssued - 300},
      {"301 s before the offer", "sei-native", kIssued, kExpires, kIssued - 301, kIssued - 301, std::nullopt},
      {"300 s before the request", "sei-native", kIssued, kExpires, kIssued + 1000, kIssued + 700, kIssued + 700},
      {"301 s before the request", "sei-native", kIssued, kExpires, kIssued + 1000, kIssued + 699, std::nullopt},
      {"no settlement time: the request's", "free", kIssued, kExpires, kIssued + 5, std::nullopt, kIssued + 5},
      {"request after expiry, undated", "free", kIssued, kExpires, kExpires + 1, std::nullopt, std::nullopt},
      {"erc-20 must be dated", "evm-erc20", kIssued, kExpires, kIssued + 5, std::nullopt, std::nullopt},
      {"erc-20 dated", "evm-erc20", kIssued, kExpires, kIssued + 5, kIssued + 6, kIssued + 6},
      {"rail names are exact", "EVM-ERC20", kIssued, kExpires, kIssued + 5, std::nullopt, kIssued + 5},
      {"tolerance saturates", "free", kMax, kMax, kMax, kMax - 1, kMax - 1},
  };
  for (const Case& c : cases) {
    const auto t = check_settlement_window(c.rail, c.issued, c.expires, c.request, c.settled);
    if (c.accepted) {
      ASSERT_TRUE(t.has_value()) << c.what;
      EXPECT_EQ(*t, *c.accepted) << c.what;
    } else {
      ASSERT_FALSE(t.has_value()) << c.what;
      EXPECT_EQ(t.error().display(), "payment is not final: payment settled outside the signed offer window")
          << c.what;
    }
  }
}

TEST(GrantClaimTextTest, NamesTheGrantAndTheDigestOfTheNonce) {
  Bytes32 grant{};
  grant.fill(0xAB);
  Bytes32 nonce{};
  // Only the last byte is set, so hashing the nonce in reverse order would give another digest.
  nonce[31] = 1;
  // SHA-256 of 31 zero bytes and 0x01 (hashlib).
  EXPECT_EQ(grant_claim_text(grant, nonce),
            "grant:" + encoding::hex_encode(grant) +
                ":ec4916dd28fc4c10d78e287ca5d9cc51ee1ae73cbfde08c6b37324cbfaac8bc5");
}

}  // namespace
}  // namespace ruded::author
