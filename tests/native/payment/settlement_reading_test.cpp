// The settle steps' lenient reading of a node's values, kept apart from the wallet's strict
// quantities, and the confirmation rule.
#include "native/payment/settlement_reading.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "native/wallet/rpc_quantity.hpp"

namespace ruded::payment {
namespace {

using records::UInt128;

// The parse result is dereferenced unchecked, so the text must be valid JSON. A bare string,
// number or null counts as a whole document.
records::JsonDocument parse(std::string_view text) { return std::move(*records::JsonDocument::parse(text)); }

TEST(SettlementReadingTest, ReadsQuantitiesLeniently) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string json;
    std::optional<std::uint64_t> u64;
    std::optional<UInt128> u128;
  };
  // 2^64 is the first value that needs the wider reading: the 64-bit reader returns nothing for
  // it, the 128-bit one succeeds.
  const UInt128 two_64 = UInt128{1} << 64;
  // The raw strings keep their JSON quotes. Repeated lowercase "0x" prefixes are dropped, then one
  // plus may stand before the hex digits: "0x+1f" reads as 31, but "+0x1" fails because x is no
  // digit. Range is judged by value and not by length, so 64 digits ending in f4240 give
  // 1,000,000. The unquoted 31 gives nothing, since a quantity must be a JSON string.
  const Case cases[] = {
      {R"("0x1f")", 31, 31},
      {R"("0x0x1f")", 31, 31},
      {R"("0x0x0x1F")", 31, 31},
      {R"("1f")", 31, 31},
      {R"("0x+1f")", 31, 31},
      {R"("+1f")", 31, 31},
      {R"("0x01")", 1, 1},
      {R"("0x0")", 0, 0},
      {R"("0x")", std::nullopt, std::nullopt},
      {R"("")", std::nullopt, std::nullopt},
      {R"("+")", std::nullopt, std::nullopt},
      {R"("-")", std::nullopt, std::nullopt},
      {R"("0x-1")", std::nullopt, std::nullopt},
      {R"("0X1f")", std::nullopt, std::nullopt},
      {R"("0x++1")", std::nullopt, std::nullopt},
      {R"("+0x1")", std::nullopt, std::nullopt},
      {R"("0x1 ")", std::nullopt, std::nullopt},
      {R"("0xffffffffffffffff")", u64_max, u64_max},
      {R"("0x10000000000000000")", std::nullopt, two_64},
      {R"("0x00000000000000000000000000000000000000000000000000000000000f4240")", 1'000'000, 1'000'000},
      {R"("0xffffffffffffffffffffffffffffffff")", std::nullopt, ~UInt128{0}},
      {R"("0x100000000000000000000000000000000")", std::nullopt, std::nullopt},
      {"31", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto document = parse(c.json);
    EXPECT_EQ(settlement_u64(document.root()), c.u64) << c.json;
    EXPECT_EQ(settlement_u128(document.root()), c.u128) << c.json;
  }
  EXPECT_EQ(settlement_u64(std::nullopt), std::nullopt);
}

TEST(SettlementReadingTest, StaysApartFromTheWalletsStrictQuantities) {
  // The same texts the wallet refuses: its reader wants exactly one "0x" and digits.
  for (const std::string_view text : {R"("0x0x1f")", R"("1f")", R"("+1f")"}) {
    const auto document = parse(text);
    EXPECT_FALSE(wallet::parse_rpc_u64(document.root(), "value").has_value()) << text;
    // Both readers get the same parsed node, so the different outcome comes from their rules
    // alone.
    EXPECT_EQ(settlement_u64(document.root()), 31u) << text;
  }
}

TEST(SettlementReadingTest, CountsConfirmationsFromTheReceiptBlock) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t latest, block, required;
    std::optional<bool> expected;  // nothing: inconsistent heights
  };
  // The receipt's own block counts as the first confirmation: 111 - 100 + 1 = 12 is enough, 110
  // gives 11 and is not. A latest height below the block is an error, and so is the range from 0
  // to the largest height, whose count of 2^64 does not fit in 64 bits. Starting at block 1 the
  // count is exactly the maximum and still works.
  const Case cases[] = {
      {111, 100, 12, true}, {110, 100, 12, false},          {99, 100, 12, std::nullopt}, {100, 100, 1, true},
      {100, 100, 0, true},  {u64_max, 0, 12, std::nullopt}, {u64_max, 1, u64_max, true}, {u64_max, 2, u64_max, false},
  };
  for (const Case& c : cases) {
    const auto result = count_confirmations(c.latest, c.block, c.required);
    // Too few confirmations is a value of false, while inconsistent heights are an error; callers
    // must keep the two apart.
    if (c.expected) {
      ASSERT_TRUE(result) << c.latest << " " << c.block;
      EXPECT_EQ(*result, *c.expected) << c.latest << " " << c.block;
    } else {
      EXPECT_EQ(result.error().display(), "payment is not final: RPC returned inconsistent block heights");
    }
  }
}

TEST(SettlementReadingTest, ComparesTextsIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(equals_ignoring_case("0xAbC", "0xaBc"));
  EXPECT_FALSE(equals_ignoring_case("0xabc", "0xabcd"));
  // The second bytes, 84 and a4, differ only in bit 0x20, as ASCII letter pairs do, so folding by
  // that bit without a letter check would wrongly match them.
  EXPECT_FALSE(equals_ignoring_case("\xc3\x84", "\xc3\xa4"));  // Ä and ä are not folded
  // A hash text is a lowercase "0x" and exactly 64 hex digits, whose letters may be of either
  // case.
  EXPECT_TRUE(is_hash_text("0x" + std::string(64, 'F')));
  EXPECT_FALSE(is_hash_text("0X" + std::string(64, 'f')));
  EXPECT_FALSE(is_hash_text("0x" + std::string(63, 'f')));
  EXPECT_FALSE(is_hash_text("0x" + std::string(63, 'f') + "g"));
}

}  // namespace
}  // namespace ruded::payment
