/*
 * Derives in one chain, from secret to root public key to SHA-256 identifier, so both ways to an
 * identifier agree for one key.
 */
#include "native/identity/publisher_identity.hpp"

#include "native/crypto/sha256.hpp"

namespace ruded::identity {

Bytes32 root_public_key_from_secret(crypto::Ed25519Secret secret) { return crypto::ed25519_public_key(secret); }

Bytes32 publisher_id_from_secret(crypto::Ed25519Secret secret) {
  return publisher_id_of(root_public_key_from_secret(secret));
}

Bytes32 publisher_id_of(const Bytes32& root_public_key) { return crypto::sha256(root_public_key); }

}  // namespace ruded::identity
