// The identity rule of the author's onion service: the 32-byte seed of the service's
// Ed25519 identity key, derived from the publisher's root secret, so the same publisher
// always has the same onion address and no onion key is ever stored.
//
//   seed = HKDF-SHA256(salt = "ruded-onion-service-identity-v1" (31 bytes),
//                      IKM  = root secret (32 bytes),
//                      info = publisher identifier (SHA-256 of the root public key), L = 32)
//
// Pure and deterministic; any thread. The root secret is borrowed; the seed is returned in a
// wiping array, and every intermediate key (the root key pair, the HKDF state) is cleared.
#pragma once

#include <string_view>

#include "native/crypto/ed25519.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/error/native_error.hpp"

namespace ruded::network {

inline constexpr std::string_view kOnionServiceIdentityLabel = "ruded-onion-service-identity-v1";

// CryptographicOperationFailed when the expansion fails.
[[nodiscard]] Result<crypto::SecretKey32> derive_onion_service_identity(crypto::Ed25519Secret root_secret);

}  // namespace ruded::network
