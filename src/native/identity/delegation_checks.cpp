/*
 * Checks that a signed delegation or revocation is well formed and comes from the publisher's root
 * key. Both verifiers run the same sequence, signature, payload version, then one combined rule,
 * and stop at the first failure, so the error tells which stage refused but not which part of the
 * combined rule.
 */
#include "native/identity/delegation_checks.hpp"

#include <string>

#include "native/identity/publisher_identity.hpp"
#include "native/text/unicode.hpp"

namespace ruded::identity {

Result<void> check_payload_version(std::uint16_t version) {
  if (version != kPayloadVersion) return fail_protocol("unsupported version " + std::to_string(version));
  return {};
}

// Compares each entry with those before it, so an empty or one-element list gives false. The work
// grows with the square of the length.
bool has_duplicate_capability(std::span<const records::Capability> capabilities) {
  for (std::size_t i = 1; i < capabilities.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (capabilities[i] == capabilities[j]) return true;
    }
  }
  return false;
}

Result<void> verify_key_delegation(const Bytes32& root_public_key, const SignedDelegation& delegation) {
  if (auto signature = delegation.verify_signature(); !signature) return signature;
  const records::Delegation& payload = delegation.payload;
  if (auto version = check_payload_version(payload.version); !version) return version;
  // verify_signature is not given the root key, so comparing signer_public_key here is what ties
  // the envelope to the root.
  const bool genuine = delegation.kind == v1::kDelegationKind && delegation.signer_public_key == root_public_key &&
                       payload.publisher_id == publisher_id_of(root_public_key) &&
                       payload.delegate_public_key != root_public_key && !payload.capabilities.empty() &&
                       payload.not_before < payload.expires_at && !has_duplicate_capability(payload.capabilities);
  if (!genuine) return fail_protocol("invalid key delegation");
  return {};
}

Result<void> verify_revocation(const Bytes32& root_public_key, const SignedRevocation& revocation) {
  if (auto signature = revocation.verify_signature(); !signature) return signature;
  const records::Revocation& payload = revocation.payload;
  if (auto version = check_payload_version(payload.version); !version) return version;
  // Blankness is judged on the trimmed reason, length on the stored bytes: 250 bytes of text
  // followed by 10 spaces make 260 and are refused.
  const bool genuine = revocation.kind == v1::kRevocationKind && revocation.signer_public_key == root_public_key &&
                       payload.publisher_id == publisher_id_of(root_public_key) &&
                       !text::trim_white_space(payload.reason).empty() &&
                       payload.reason.size() <= kMaxRevocationReasonBytes;
  if (!genuine) return fail_protocol("invalid revocation");
  return {};
}

}  // namespace ruded::identity
