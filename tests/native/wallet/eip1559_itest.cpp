// Signed EIP-1559 transactions checked by ethers v6: every field and the sender read back
// from the raw bytes, the same hash, and ethers' own signature of the same fields
// byte for byte (so the RFC 6979 nonce, low s and parity agree), over the RLP edges.
#include "native/wallet/eip1559.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "native/encoding/hex.hpp"
#include "native/wallet/node_rpc.hpp"

namespace ruded::wallet {
namespace {

using records::UInt128;

PaymentWalletSecret test_secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return *PaymentWalletSecret::from_bytes(bytes);
}

std::string hex_data(std::size_t size, std::uint8_t fill) { return "0x" + encoding::hex_encode(Bytes(size, fill)); }

TEST(Eip1559Test, EthersReadsAndReproducesEverySignedTransaction) {
  const UInt128 u64_max = std::numeric_limits<std::uint64_t>::max();
  const UInt128 u128_max = ~UInt128{0};
  const std::string to = "0x" + std::string(20, 'A') + std::string(20, 'b');
  std::vector<Eip1559Transaction> cases = {
      {1329, 0, 0, 0, 21000, to, 0, "0x", {}},
      {8453, 127, 127, 127, 127, to, 127, "0x7f", {}},
      {84532, 128, 128, 128, 128, to, 128, "0x80", {}},
      {1, 1'000'000, u64_max, u64_max, std::numeric_limits<std::uint64_t>::max(), to, u64_max, hex_data(55, 0xAB), {}},
      {1329, 9, u128_max, u128_max, 30'000, to, u128_max, hex_data(56, 0x01), {}},
      {1329,
       3,
       1,
       2,
       60'000,
       to,
       5,
       hex_data(1024, 0xFF),
       {{to, {hex_data(32, 0x00), hex_data(32, 0x11)}}, {"0x" + std::string(40, '0'), {}}}},
  };
  const auto secret = test_secret();
  std::vector<test_nodes::SignedCase> signed_cases;
  for (const auto& tx : cases) {
    auto signed_tx = sign_eip1559_transaction(secret, tx);
    ASSERT_TRUE(signed_tx.has_value());
    // Deterministic: the same inputs give the same bytes.
    EXPECT_EQ(*sign_eip1559_transaction(secret, tx), *signed_tx);
    signed_cases.emplace_back(tx, *signed_tx);
  }
  EXPECT_EQ(test_nodes::ethers_check(secret, signed_cases), "ok\n");
}

}  // namespace
}  // namespace ruded::wallet
