/*
 * Decides whether a signer may act for a publisher, once the caller has checked the object's own
 * signature. The revocation list has to pass check_revocation_list first, because authorize_signer
 * reads target hashes and times from it without verifying a signature. From there a revoked object
 * is refused, a root-signed one accepted, and any other needs one usable delegation; an optional
 * memo carries the costly per-delegation results from one object to the next.
 */
#include "native/identity/authorization.hpp"

#include <algorithm>
#include <limits>

namespace ruded::identity::detail {

namespace {

bool revoked(const Bytes32& hash, std::span<const SignedRevocation> revocations, std::uint64_t now) {
  return std::ranges::any_of(revocations, [&](const SignedRevocation& r) {
    return r.payload.target_hash == hash && r.payload.effective_at <= now;
  });
}

// Both ends count: a window of 100 to 200 covers 100 and 200 but not 201.
bool covers(const records::Delegation& d, std::uint64_t t) { return d.not_before <= t && t <= d.expires_at; }

}  // namespace

Result<void> check_revocation_list(const Bytes32& root_public_key, std::span<const SignedRevocation> revocations) {
  for (const SignedRevocation& revocation : revocations) {
    if (auto genuine = verify_revocation(root_public_key, revocation); !genuine) return genuine;
  }
  return {};
}

Result<void> authorize_signer(const Bytes32& object_hash, const Bytes32& signer_public_key,
                              const Bytes32& root_public_key, records::Capability capability,
                              std::span<const SignedDelegation> delegations,
                              std::span<const SignedRevocation> revocations, std::optional<std::uint64_t> signed_at,
                              std::uint64_t now, bool allow_lapsed_delegation, DelegationMemo* memo) {
  const auto refused = [] { return fail(NativeError::signature_verification_failed()); };
  // Comes before the root shortcut, so an object signed by the root key can be revoked too.
  if (revoked(object_hash, revocations, now)) return refused();
  if (signer_public_key == root_public_key) return {};

  const std::uint64_t t = signed_at.value_or(now);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing before adding keeps the sum from wrapping near the top of the range. With now = 1000
  // the limit is 1300: a t of 1300 passes, 1301 is refused.
  const std::uint64_t limit = now > kMax - kMaxDelegateClockSkewSeconds ? kMax : now + kMaxDelegateClockSkewSeconds;
  if (t > limit) return refused();

  // Memo entries are matched to delegations by position, so a memo of another length is ignored
  // and the work done afresh.
  if (memo != nullptr && memo->states_.size() != delegations.size()) memo = nullptr;
  using State = DelegationMemo::State;
  for (std::size_t i = 0; i < delegations.size(); ++i) {
    const SignedDelegation& delegation = delegations[i];
    const records::Delegation& d = delegation.payload;
    // The cheap tests first: a delegation of another key costs one comparison.
    if (d.delegate_public_key != signer_public_key) continue;
    if (std::ranges::find(d.capabilities, capability) == d.capabilities.end()) continue;
    if (!covers(d, t)) continue;
    if (!allow_lapsed_delegation && !covers(d, now)) continue;
    State state = memo != nullptr ? memo->states_[i] : State::Unknown;
    if (state == State::Unknown) {
      // Stands unless the checks below succeed. A failed verification is thus remembered and the
      // loop moves on to the next delegation, whereas a hash error ends the call before anything
      // is stored.
      state = State::Unusable;
      if (verify_key_delegation(root_public_key, delegation)) {
        auto hash = records::object_hash(delegation);
        if (!hash) return fail(std::move(hash.error()));
        state = revoked(*hash, revocations, now) ? State::Unusable : State::Usable;
      }
    } else if (state == State::Genuine) {
      // The hash came in through set_genuine, so only the revocation test is left.
      state = revoked(memo->hashes_[i], revocations, now) ? State::Unusable : State::Usable;
    }
    // Holds only what does not depend on the object; key, capability and times are tested again on
    // every call.
    if (memo != nullptr) memo->states_[i] = state;
    if (state == State::Usable) return {};
  }
  return refused();
}

}  // namespace ruded::identity::detail
