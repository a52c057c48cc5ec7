/*
 * Checks how the wallet reads EVM texts: addresses, hex data and hashes. All three want a
 * lower-case "0x" and take hex digits in either case. Addresses and data fail with an error, while
 * a bad hash gives an empty optional.
 */
#include "native/wallet/evm_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/encoding/hex.hpp"

namespace ruded::wallet {
namespace {

// 0x and 40 lower-case digits, 42 characters; the cases below derive their wrong lengths from it.
const std::string kAddress = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";

TEST(EvmTextTest, AddressAcceptance) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {kAddress, true},
      {"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf", true},  // case carries no meaning
      {"0X7e5f4552091a69125d5dfcb7b8c2659029395bdf", false},
      {kAddress.substr(0, 41), false},
      {kAddress + "0", false},
      {"0x7e5f4552091a69125d5dfcb7b8c2659029395bdg", false},
      {"007e5f4552091a69125d5dfcb7b8c2659029395bdf", false},
      {"", false},
  };
  // Parsing and decoding must agree on each text and report the same error, so callers may use
  // either one to validate.
  for (const auto& c : cases) {
    auto parsed = parse_evm_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    auto decoded = decode_evm_address(c.text);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(parsed.error().display(), "payment is not final: invalid EVM address");
      EXPECT_EQ(decoded.error().display(), "payment is not final: invalid EVM address");
    }
  }
  EXPECT_EQ(encoding::hex_encode(*decode_evm_address("0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf")),
            kAddress.substr(2));
}

TEST(EvmTextTest, HexData) {
  EXPECT_EQ(*decode_evm_hex_data("0x"), Bytes{});
  EXPECT_EQ(*decode_evm_hex_data("0xA9059cbb"), (Bytes{0xa9, 0x05, 0x9c, 0xbb}));
  // "0x0" fails for its odd digit count, and "" because the prefix is required even for empty
  // data, which is written "0x".
  for (std::string_view bad : {"0x0", "00", "", "0", "0xzz", "0X00", "x00"}) {
    auto decoded = decode_evm_hex_data(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().display(), "payment is not final: invalid EVM calldata");
  }
}

TEST(EvmTextTest, HashText) {
  const std::string hash = "0x" + std::string(32, 'a') + std::string(32, 'F');
  // The text comes back with its mixed case unchanged, so the spelling is not normalised.
  EXPECT_EQ(checked_evm_hash_text(hash), hash);
  for (const std::string& bad : {hash.substr(0, 65), hash + "0", "00" + hash.substr(2), "0x" + std::string(63, 'a') + "g"}) {
    EXPECT_EQ(checked_evm_hash_text(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ruded::wallet
