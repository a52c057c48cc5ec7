/*
 * Checks how numbers and documents in a node's answers are read, without a node. JSON texts go
 * through the u128 and u64 readers and come back as a decimal or as the failure's message, so one
 * string comparison covers both outcomes. Quantities are also written out as hex, and the JSON
 * parser is tried around its nesting limit, where the reported line and column matter.
 */
#include "native/wallet/rpc_quantity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/records/cbor_decoder.hpp"
#include "native/wallet/evm_rpc.hpp"

namespace ruded::wallet {
namespace {

// `wide` picks the reader, and with it the name that must turn up in the message: "token transfer
// amount" for u128, "chain ID" for u64.
std::string read(std::string_view json, bool wide = true) {
  auto document = records::JsonDocument::parse(json);
  if (!document) return "<bad json>";
  if (wide) {
    auto value = parse_rpc_u128(document->root(), "token transfer amount");
    return value ? records::decimal(*value) : value.error().message();
  }
  auto value = parse_rpc_u64(document->root(), "chain ID");
  return value ? std::to_string(*value) : value.error().message();
}

TEST(RpcQuantityTest, QuantitiesAreStrictHexTexts) {
  const std::string invalid = "RPC returned an invalid token transfer amount";
  const std::string too_wide = "RPC token transfer amount exceeds u128";
  struct Case {
    std::string json;
    std::string expected;
  };
  // Width goes by value, not by digit count: 64 zeros read as 0, while 1 followed by 32 zeros is
  // 2^128 and too wide even behind leading zeros. The "0x" prefix must be in lower case, though
  // the digits may be in either.
  const Case cases[] = {
      {R"("0x0")", "0"},
      {"\"0x" + std::string(64, '0') + "\"", "0"},
      {R"("0x531")", "1329"},
      {R"("0x0001")", "1"},
      {R"("0xAbC")", "2748"},
      {"\"0x" + std::string(32, 'f') + "\"", "340282366920938463463374607431768211455"},
      {"\"0x0001" + std::string(32, '0') + "\"", too_wide},
      {R"("0x")", invalid},
      {R"("0X1")", invalid},
      {R"("531")", invalid},
      {R"(" 0x1")", invalid},
      {R"("0x1g")", invalid},
      {R"("-0x1")", invalid},
      {"1329", invalid},
      {"null", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.json;
  EXPECT_EQ(read("\"0x" + std::string(16, 'f') + "\"", false), "18446744073709551615");
  EXPECT_EQ(read("\"0x1" + std::string(16, '0') + "\"", false), "RPC chain ID exceeds u64");
  // 2^64 in the row above fails as exceeding u64, but 2^128 fails as exceeding u128, even in the
  // 64-bit reader.
  EXPECT_EQ(read("\"0x1" + std::string(32, '0') + "\"", false), "RPC chain ID exceeds u128");
}

TEST(RpcQuantityTest, QuantityTextsHaveNoLeadingZeros) {
  EXPECT_EQ(rpc_quantity_text(0), "0x0");
  EXPECT_EQ(rpc_quantity_text(1329), "0x531");
  EXPECT_EQ(rpc_quantity_text(~records::UInt128{0}), "0x" + std::string(32, 'f'));
}

TEST(RpcJsonTest, NestingPastTheLimitIsRefusedWithItsPlace) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // 128 open brackets pass and the 129th is refused at its own column. An earlier syntax error
  // wins over the limit: in a run of "{" the second one stands where a key must be, so column 2 is
  // reported. The leading newlines show that columns start again on each line.
  const Case cases[] = {
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
      {"\n\n" + std::string(200, '['), "recursion limit exceeded at line 3 column 129"},
      {"\n\n" + std::string(200, '{'), "key must be a string at line 3 column 2"},
      {"[\"" + std::string(300, '[') + "\"]", ""},  // brackets inside a string do not nest
      {"[\"\\\"" + std::string(300, '[') + "\"]", ""},
      {"[x" + std::string(300, '['), "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto document = detail::parse_rpc_json(c.text);
    EXPECT_EQ(document ? "" : document.error().message(), c.error) << c.text.substr(0, 8);
  }
}

}  // namespace
}  // namespace ruded::wallet
