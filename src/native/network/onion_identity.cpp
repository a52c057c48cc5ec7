#include "native/network/onion_identity.hpp"

#include "native/crypto/hkdf.hpp"
#include "native/identity/publisher_identity.hpp"

namespace ruded::network {

Result<crypto::SecretKey32> derive_onion_service_identity(crypto::Ed25519Secret root_secret) {
  const Bytes32 publisher_id = identity::publisher_id_from_secret(root_secret);
  crypto::SecretKey32 seed;
  if (auto derived = crypto::hkdf_sha256(as_bytes(kOnionServiceIdentityLabel), root_secret, publisher_id, seed.span());
      !derived) {
    return fail(derived.error());
  }
  return seed;
}

}  // namespace ruded::network
