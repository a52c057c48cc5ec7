/*
 * Checks the wallet's EIP-1559 signing and the RLP encoding under it with fixed expected values,
 * needing neither a node nor a network. The RLP tests pin header bytes at the lengths where the
 * form changes, looking at the start of the output only. The signing tests share one fixed key and
 * cover which bad field is reported first and that address case does not reach the signed bytes.
 * The access-list JSON is checked apart from signing, as it needs no key.
 */
#include "native/wallet/eip1559.hpp"

#include <gtest/gtest.h>

#include "native/encoding/bytes.hpp"
#include "native/encoding/hex.hpp"
#include "native/wallet/rlp.hpp"

namespace ruded::wallet {
namespace eip1559_test {

PaymentWalletSecret test_secret() {
  std::array<std::uint8_t, 32> bytes{};
  bytes[31] = 7;
  return *PaymentWalletSecret::from_bytes(bytes);
}

std::string rlp_uint(records::UInt128 value) {
  Bytes out;
  rlp::append_uint(out, value);
  return encoding::hex_encode(out);
}

// Keeps at most the first three bytes, enough for the longest header tested here; a shorter
// encoding comes back whole.
std::string rlp_string(std::size_t size, std::uint8_t fill) {
  Bytes out;
  rlp::append_string(out, Bytes(size, fill));
  return encoding::hex_encode(ByteView(out).first(std::min<std::size_t>(out.size(), 3)));
}

TEST(RlpTest, IntegersAndStringsTakeTheirShortestForm) {
  EXPECT_EQ(rlp_uint(0), "80");
  EXPECT_EQ(rlp_uint(127), "7f");
  EXPECT_EQ(rlp_uint(128), "8180");
  // 1329 is 0x0531: two bytes, so the prefix is 0x80 + 2 = 0x82 and no leading zero byte is added.
  EXPECT_EQ(rlp_uint(1329), "820531");
  EXPECT_EQ(rlp_uint(8453), "822105");
  EXPECT_EQ(rlp_uint(84532), "83014a34");
  EXPECT_EQ(rlp_uint(~records::UInt128{0}), "90" + std::string(32, 'f'));
  EXPECT_EQ(rlp_string(1, 0x80), "8180");
  // 55 bytes is the last length held in the prefix itself (0x80 + 55 = 0xb7); 56 needs 0xb8 and a
  // length byte 0x38, and 1024 needs 0xb9 and two length bytes, 0x0400.
  EXPECT_EQ(rlp_string(55, 0xAA), "b7aaaa");
  EXPECT_EQ(rlp_string(56, 0xAA), "b838aa");
  EXPECT_EQ(rlp_string(1024, 0xAA), "b90400");
  Bytes list;
  rlp::append_list(list, {});
  EXPECT_EQ(encoding::hex_encode(list), "c0");
}

TEST(Eip1559Test, InputsAreRefusedInTheOrderOfTheFields) {
  const auto secret = test_secret();
  const std::string to = "0x" + std::string(40, 'a');
  const std::string key32 = "0x" + std::string(64, '0');
  struct Case {
    Eip1559Transaction tx;
    std::string error;
  };
  // The first case has a bad recipient and bad calldata, and the recipient's error must win.
  // Storage keys have two errors: a missing 0x counts as calldata, a wrong byte count (31 or 33)
  // as a storage key.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, "0X" + std::string(40, 'a'), 0, "zz", {}}, "payment is not final: invalid EVM address"},
      {{1, 0, 0, 0, 0, to, 0, "0x0", {}}, "payment is not final: invalid EVM calldata"},
      {{1, 0, 0, 0, 0, to, 0, "0x", {{"0x12", {}}}}, "payment is not final: invalid EVM address"},
      {{1, 0, 0, 0, 0, to, 0, "0x", {{to, {"00" + std::string(64, '0')}}}},
       "payment is not final: invalid EVM calldata"},
      {{1, 0, 0, 0, 0, to, 0, "0x", {{to, {"0x" + std::string(62, '0')}}}},
       "payment is not final: invalid EVM access-list storage key"},
      {{1, 0, 0, 0, 0, to, 0, "0x", {{to, {"0x" + std::string(66, '0')}}}},
       "payment is not final: invalid EVM access-list storage key"},
      {{1, 0, 0, 0, 0, to, 0, "0x", {{to, {key32}}}}, ""},
  };
  for (const auto& c : cases) {
    auto signed_tx = sign_eip1559_transaction(secret, c.tx);
    EXPECT_EQ(signed_tx ? "" : signed_tx.error().display(), c.error) << c.tx.data;
  }
}

TEST(Eip1559Test, UpperCaseRecipientSignsTheSameTransaction) {
  const auto secret = test_secret();
  Eip1559Transaction lower{1329, 1, 2, 3, 21000, "0x" + std::string(40, 'a'), 5, "0x", {}};
  Eip1559Transaction upper = lower;
  upper.to = "0x" + std::string(40, 'A');
  EXPECT_EQ(*sign_eip1559_transaction(secret, lower), *sign_eip1559_transaction(secret, upper));
  const auto raw = sign_eip1559_transaction(secret, lower)->raw_transaction;
  EXPECT_TRUE(raw.starts_with("0x02f8") || raw.starts_with("0x02f"));
}

// Mixed case must survive: the JSON carries the caller's spelling, and an item without keys still
// gets an empty array.
TEST(Eip1559Test, AccessListJsonKeepsTheTextsAsHeld) {
  const std::vector<AccessListItem> list = {{"0xAbC", {"0x01", "0xFF"}}, {"0x00", {}}};
  EXPECT_EQ(access_list_json(list),
            R"([{"address":"0xAbC","storageKeys":["0x01","0xFF"]},{"address":"0x00","storageKeys":[]}])");
  EXPECT_EQ(access_list_json({}), "[]");
}

}  // namespace eip1559_test
}  // namespace ruded::wallet
