// The identity rule of the author's onion service: the 32-byte seed of the service's
// Ed25519 identity key, derived from the publisher's root secret, so the same publisher
// always has the same onion address and no onion key is ever stored.
//
//   seed = HKDF-SHA256(salt = "ruded-onion-service-identity-v1" (31 bytes),
//                      IKM  = root secret (32 bytes),
//                      info = publisher identifier (SHA-256 of the root public key), L = 32)
//
// The seed is the secret seed of an Ed25519 key pair (RFC 8032 section 5.1.5); its public key
// written as a Tor v3 onion address (rend-spec-v3, "Encoding onion addresses") is the
// service's address:
//
//   address  = base32(pub || checksum[0..2] || 0x03) in lower case, unpadded, + ".onion"
//   checksum = SHA3-256(".onion checksum" || pub || 0x03)
//
// Tor is handed the key as ADD_ONION's "ED25519-V3:" key blob: the base64 of the 64-byte
// expanded secret key (SHA-512 of the seed, its first half clamped as RFC 8032 5.1.5 says),
// the form Tor keeps its own keys in. The blob is as secret as the seed: it lives only in a
// wiping string and is never logged, shown or stored.
//
// Pure and deterministic; any thread. The root secret and seed are borrowed; the seed is
// returned in a wiping array, and every intermediate key (the root key pair, the HKDF
// state, the expanded key) is cleared.
#pragma once

#include <string>
#include <string_view>

#include "native/crypto/ed25519.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/error/native_error.hpp"

namespace ruded::network {

inline constexpr std::string_view kOnionServiceIdentityLabel = "ruded-onion-service-identity-v1";

// CryptographicOperationFailed when the expansion fails.
[[nodiscard]] Result<crypto::SecretKey32> derive_onion_service_identity(crypto::Ed25519Secret root_secret);

// The Ed25519 public key of the identity seed.
[[nodiscard]] Bytes32 onion_service_public_key(crypto::Ed25519Secret seed);
// The 62-character v3 onion host name of a public key ("....onion"). Never fails.
[[nodiscard]] std::string onion_address_of_public_key(const Bytes32& public_key);
// The v3 onion host name of the identity seed; it passes validate_onion_authority.
[[nodiscard]] std::string onion_service_address(crypto::Ed25519Secret seed);
// The base64 text (88 characters) that follows "ED25519-V3:" in ADD_ONION.
[[nodiscard]] crypto::SecureString onion_service_key_blob(crypto::Ed25519Secret seed);

}  // namespace ruded::network
