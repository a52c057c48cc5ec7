/*
 * Checks the wallet key on its way from raw scalar to address. The hash is tested alone first,
 * then which scalars become a secret, then the addresses of known keys. Generation runs once on
 * byte sources chosen by the test, which makes redraws and failures repeatable, and once on the
 * real one.
 */
#include "native/wallet/wallet_key.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "native/crypto/keccak256.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::wallet {
namespace {

// Aligns the bytes to the right, as a big-endian number: "01" becomes 31 zero bytes and a 1. The
// hex must be valid and hold at most 32 bytes.
std::array<std::uint8_t, 32> scalar(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  const Bytes bytes = *encoding::hex_decode(hex);
  std::copy(bytes.begin(), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return out;
}

// The order n of the secp256k1 group; n - 1, below, is the largest valid private key.
constexpr std::string_view kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
constexpr std::string_view kOrderMinusOne = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";

TEST(KeccakTest, MatchesEthereumKeccak) {
  // Keccak-256 as Ethereum uses it (not FIPS 202 SHA3-256, whose empty digest is a7ffc6f8…).
  EXPECT_EQ(encoding::hex_encode(crypto::keccak256({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(encoding::hex_encode(crypto::keccak256(as_bytes("abc"))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(PaymentWalletSecretTest, AcceptsExactlyOneToOrderMinusOne) {
  struct Case {
    std::string_view scalar;
    bool valid;
  };
  const Case cases[] = {
      {"00", false}, {"01", true}, {kOrderMinusOne, true}, {kOrder, false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaymentWalletSecret::from_bytes(scalar(c.scalar)).has_value(), c.valid) << c.scalar;
  }
}

// Addresses from python3-cryptography's secp256k1 public keys hashed with @noble/hashes keccak_256;
// private key 1 is the well-known 0x7e5f4552….
TEST(PaymentWalletSecretTest, AddressOfKnownKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"01", "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
      {"02", "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf"},
      {kOrderMinusOne, "0x80c0dbf239224071c59dd8970ab9d542e3414ab2"},
  };
  for (const auto& [key, address] : cases) {
    EXPECT_EQ(payment_wallet_address(*PaymentWalletSecret::from_bytes(scalar(key))), address);
  }
}

TEST(PaymentWalletSecretTest, GenerationRedrawsInvalidScalars) {
  // Draws: 0, then n, then n − 1. The first two are refused (and wiped); the third is kept.
  std::vector<std::array<std::uint8_t, 32>> draws = {scalar("00"), scalar(kOrder), scalar(kOrderMinusOne)};
  std::size_t next = 0;
  // Hands out one prepared draw per call and counts the calls. Exactly three are expected, so
  // generation must stop at the first valid scalar.
  auto secret = detail::generate_payment_wallet_secret_with([&](std::span<std::uint8_t, 32> out) -> Result<void> {
    std::copy(draws[next].begin(), draws[next].end(), out.begin());
    ++next;
    return {};
  });
  ASSERT_TRUE(secret);
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(encoding::hex_encode(secret->bytes()), kOrderMinusOne);

  // A failing source ends the generation at once, unlike an invalid scalar, and its own message
  // gives way to a general one.
  auto failed = detail::generate_payment_wallet_secret_with(
      [](std::span<std::uint8_t, 32>) -> Result<void> { return fail(NativeError::io("no entropy")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "cryptographic operation failed");
}

TEST(PaymentWalletSecretTest, GeneratedSecretsGiveStableAddresses) {
  auto a = generate_payment_wallet_secret();
  auto b = generate_payment_wallet_secret();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string address = payment_wallet_address(*a);
  EXPECT_EQ(address.size(), 42u);
  EXPECT_EQ(address, payment_wallet_address(*a));
  // The x is allowed for the 0x prefix, which with 40 digits makes the 42 characters; capital
  // letters are not.
  EXPECT_EQ(address.find_first_not_of("0123456789abcdefx"), std::string::npos);
}

}  // namespace
}  // namespace ruded::wallet
