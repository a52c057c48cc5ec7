/*
 * Turns a publisher's root secret into a repeatable onion identity.
 * derive_onion_service_identity() gives the seed, and both the public address and the secret key
 * blob for tor are computed from that one seed. They therefore name the same key, which is what
 * lets the address be compared with the one tor reports.
 */
#include "native/network/onion_identity.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "native/crypto/hkdf.hpp"
#include "native/crypto/sha3_256.hpp"
#include "native/encoding/base32.hpp"
#include "native/encoding/base64.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/network/onion_authority.hpp"

namespace ruded::network {

namespace {

constexpr std::string_view kChecksumLabel = ".onion checksum";
constexpr std::uint8_t kOnionVersion = 3;

}  // namespace

Result<crypto::SecretKey32> derive_onion_service_identity(crypto::Ed25519Secret root_secret) {
  const Bytes32 publisher_id = identity::publisher_id_from_secret(root_secret);
  crypto::SecretKey32 seed;
  if (auto derived = crypto::hkdf_sha256(as_bytes(kOnionServiceIdentityLabel), root_secret, publisher_id, seed.span());
      !derived) {
    return fail(derived.error());
  }
  return seed;
}

Bytes32 onion_service_public_key(crypto::Ed25519Secret seed) { return crypto::ed25519_public_key(seed); }

std::string onion_address_of_public_key(const Bytes32& public_key) {
  const ByteView label = as_bytes(kChecksumLabel);
  // Label, key and version must be hashed in this order, because Tor clients recompute the
  // checksum and refuse an address that differs.
  Bytes checksum_input(label.begin(), label.end());
  checksum_input.insert(checksum_input.end(), public_key.begin(), public_key.end());
  checksum_input.push_back(kOnionVersion);
  const Bytes32 checksum = crypto::sha3_256(checksum_input);

  // 32 key bytes, 2 checksum bytes and 1 version byte make 35 bytes, or 280 bits: exactly 56
  // base32 characters, so no padding arises and the result has the length kOnionHostLabelSize.
  std::array<std::uint8_t, 35> address{};
  std::copy(public_key.begin(), public_key.end(), address.begin());
  address[32] = checksum[0];
  address[33] = checksum[1];
  address[34] = kOnionVersion;
  return encoding::base32_lower_unpadded(address) + std::string(kOnionSuffix);
}

std::string onion_service_address(crypto::Ed25519Secret seed) {
  return onion_address_of_public_key(onion_service_public_key(seed));
}

crypto::SecureString onion_service_key_blob(crypto::Ed25519Secret seed) {
  crypto::SecretArray<64> expanded;
  unsigned int length = 0;
  // EVP_Digest's context clears its state when freed. It fails only when OpenSSL cannot
  // allocate: treat it like any allocation failure.
  if (EVP_Digest(seed.data(), seed.size(), expanded.data(), &length, EVP_sha512(), nullptr) != 1) std::abort();
  // Clamping touches the scalar half only: the low three bits are cleared, the top bit is cleared
  // and the one below it set, so a last byte of 0xFF becomes 0x7F and 0x00 becomes 0x40. Bytes 32
  // to 63 stay as hashed.
  expanded.data()[0] &= 248;
  expanded.data()[31] &= 127;
  expanded.data()[31] |= 64;
  // The text is encoded straight into a wiping buffer, so the key never passes through an ordinary
  // string.
  crypto::SecureBuffer text(encoding::base64_encoded_size(expanded.size()));
  encoding::base64_encode_into(expanded.view(), {reinterpret_cast<char*>(text.data()), text.size()});
  return crypto::SecureString(text.text_view());
}

}  // namespace ruded::network
