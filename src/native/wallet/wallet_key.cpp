#include "native/wallet/wallet_key.hpp"

#include <secp256k1.h>

#include <array>
#include <cstdlib>

#include "native/crypto/keccak256.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/hex.hpp"
#include "native/wallet/detail/secp256k1_context.hpp"

namespace ruded::wallet {

std::optional<PaymentWalletSecret> PaymentWalletSecret::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  // Range check only: the static context suffices and touches no secret-dependent tables.
  if (secp256k1_ec_seckey_verify(secp256k1_context_static, bytes.data()) != 1) return std::nullopt;
  return PaymentWalletSecret(bytes);
}

Result<PaymentWalletSecret> generate_payment_wallet_secret() {
  return detail::generate_payment_wallet_secret_with(
      [](std::span<std::uint8_t, 32> out) { return crypto::random_bytes(out); });
}

Result<PaymentWalletSecret> detail::generate_payment_wallet_secret_with(const SecretDraw& draw) {
  crypto::SecretKey32 candidate;
  for (;;) {
    if (auto ok = draw(candidate.span()); !ok) return fail(NativeError::cryptographic_operation_failed());
    if (auto secret = PaymentWalletSecret::from_bytes(candidate.view())) return std::move(*secret);
    candidate.wipe_now();  // k = 0 or k ≥ n: draw again
  }
}

std::string payment_wallet_address(const PaymentWalletSecret& secret) {
  secp256k1_pubkey public_key;
  // Cannot fail for a validated secret; a failure would be a broken invariant.
  if (secp256k1_ec_pubkey_create(detail::secp256k1_signing_context(), &public_key, secret.bytes().data()) != 1) {
    std::abort();
  }
  std::array<std::uint8_t, 65> encoded{};
  std::size_t length = encoded.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, encoded.data(), &length, &public_key,
                                SECP256K1_EC_UNCOMPRESSED);
  const Bytes32 digest = crypto::keccak256(ByteView(encoded).subspan(1));  // X ‖ Y without 0x04
  return "0x" + encoding::hex_encode(ByteView(digest).last(20));
}

}  // namespace ruded::wallet
