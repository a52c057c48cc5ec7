// The payment wallet's key: a secp256k1 secret created on the device and kept only inside
// the encrypted vault records, and the EVM address it controls. Synchronous, no shared
// state; any thread.
//
// Every PaymentWalletSecret in memory is a valid private scalar (1 ≤ k ≤ n − 1, n the
// order of the secp256k1 group); the two ways to get one check it. The secret wipes itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "native/crypto/secure_buffer.hpp"
#include "native/error/native_error.hpp"

namespace ruded::wallet {

inline constexpr std::size_t kWalletSecretBytes = 32;

class PaymentWalletSecret {
 public:
  // The 32 bytes, read as a big-endian integer k, when 1 ≤ k ≤ n − 1; nullopt otherwise.
  // Record decoders turn nullopt into "invalid payment wallet secret".
  [[nodiscard]] static std::optional<PaymentWalletSecret> from_bytes(std::span<const std::uint8_t, 32> bytes);

  // The big-endian scalar, for the record encoder and the transaction signer only.
  [[nodiscard]] std::span<const std::uint8_t, 32> bytes() const { return secret_.view(); }

  friend bool operator==(const PaymentWalletSecret&, const PaymentWalletSecret&) = default;

 private:
  explicit PaymentWalletSecret(std::span<const std::uint8_t, 32> bytes) : secret_(bytes) {}
  crypto::SecretKey32 secret_;
};

// Draws 32 bytes from the system generator until they form a valid secret; each rejected
// draw is wiped. CryptographicOperationFailed when the generator fails (nothing is kept).
[[nodiscard]] Result<PaymentWalletSecret> generate_payment_wallet_secret();

// The wallet's EVM address: Keccak-256 of the uncompressed public key X ‖ Y (64 bytes, no
// 0x04 prefix), last 20 bytes, as "0x" and 40 lower-case hex digits (no checksum capitals).
[[nodiscard]] std::string payment_wallet_address(const PaymentWalletSecret& secret);

namespace detail {
// generate_payment_wallet_secret with the draw passed in (tests exercise the rejection loop).
using SecretDraw = std::function<Result<void>(std::span<std::uint8_t, 32>)>;
[[nodiscard]] Result<PaymentWalletSecret> generate_payment_wallet_secret_with(const SecretDraw& draw);
}  // namespace detail

}  // namespace ruded::wallet
