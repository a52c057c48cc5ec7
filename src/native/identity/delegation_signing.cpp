/*
 * Builds delegation and revocation payloads and signs them with the root secret. Both functions
 * check their input first, then fill the payload and pass it to sign() with the kind constant for
 * its type, so a refused request reaches neither the generator nor the signer. The publisher id is
 * derived from the secret, so a caller cannot supply one that does not match.
 */
#include "native/identity/delegation_signing.hpp"

#include <string>
#include <utility>

#include "native/crypto/random.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/text/unicode.hpp"

namespace ruded::identity {

Result<SignedDelegation> sign_key_delegation(crypto::Ed25519Secret root_secret, const Bytes32& delegate_public_key,
                                             std::vector<records::Capability> capabilities, std::uint64_t not_before,
                                             std::uint64_t expires_at) {
  // Derived before the checks because the first of them compares the delegate key with it;
  // publisher_id_of reuses it below.
  const Bytes32 root_public_key = root_public_key_from_secret(root_secret);
  // A key of small order accepts signatures anyone can make: no one may be given rights by it.
  if (delegate_public_key == root_public_key || crypto::ed25519_has_small_order(delegate_public_key) ||
      capabilities.empty() || not_before >= expires_at || has_duplicate_capability(capabilities)) {
    return fail_protocol(std::string(kInvalidDelegationRequest));
  }
  auto delegation_id = crypto::random_bytes32();
  if (!delegation_id) return fail(NativeError::cryptographic_operation_failed());
  records::Delegation payload;
  payload.version = kPayloadVersion;
  payload.publisher_id = publisher_id_of(root_public_key);
  payload.delegation_id = *delegation_id;
  payload.delegate_public_key = delegate_public_key;
  payload.capabilities = std::move(capabilities);
  // Strictly less than expires_at by now: 100 with 100 was refused above, 100 with 101 passes.
  payload.not_before = not_before;
  payload.expires_at = expires_at;
  return SignedDelegation::sign(root_secret, v1::kDelegationKind, std::move(payload));
}

Result<SignedRevocation> sign_revocation(crypto::Ed25519Secret root_secret, const Bytes32& target_hash,
                                         std::uint64_t effective_at, std::string_view reason) {
  const std::string_view trimmed = text::trim_white_space(reason);
  // The limit counts bytes, not characters: 128 two-byte UTF-8 letters fill the 256 and pass, 129
  // are refused.
  if (trimmed.empty() || trimmed.size() > kMaxRevocationReasonBytes) {
    return fail_protocol(std::string(kInvalidRevocationReason));
  }
  records::Revocation payload;
  payload.version = kPayloadVersion;
  payload.publisher_id = publisher_id_from_secret(root_secret);
  payload.target_hash = target_hash;
  payload.effective_at = effective_at;
  payload.reason = std::string(trimmed);
  return SignedRevocation::sign(root_secret, v1::kRevocationKind, std::move(payload));
}

}  // namespace ruded::identity
