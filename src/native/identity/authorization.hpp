// verify_authorized: whether the key that signed an object was entitled to sign it for a
// publisher. Either it is the root key, or a delegate key holding the needed capability
// through a genuine, unrevoked delegation that covers the time the object claims.
//
// The steps, in order; the first that decides ends the call:
//   1. the object's signature (verify_signature; its error unchanged);
//   2. every revocation of the list must be genuine for the root key (verify_revocation):
//      one that is not fails the whole call, whatever it targets;
//   3. a revocation in force (effective_at <= now) that targets the object's hash refuses it;
//   4. the root key as signer succeeds, with no time rule;
//   5. t = signed_at, or now when absent; t later than now + 300 s (saturating) refuses;
//   6. the first delegation, in list order, that names the signer as its delegate, holds
//      the capability, covers t (not_before <= t <= expires_at), covers now as well unless
//      allow_lapsed_delegation, is genuine (verify_key_delegation), and is not revoked by a
//      revocation in force, authorizes; the key, capability and time tests run before any
//      signature or hash work on a delegation. None: refused.
// Every refusal is SignatureVerificationFailed; revocations are judged against now, never
// against signed_at. Capability and signed_at per payload: comic manifests SignCatalog,
// chapter manifests SignChapter, chapter and product offers SignOffer; signed_at is the
// payload's issued_at. The kind and payload fields are the caller's to check.
//
// Reads the clock never; keeps nothing. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/records/canonical.hpp"
#include "native/records/delegation.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::identity {

// How far ahead of now a delegate-signed object may be dated.
inline constexpr std::uint64_t kMaxDelegateClockSkewSeconds = 300;

namespace detail {

// What step 6 learnt about each delegation of one list, for one root key, one revocation
// list and one `now`: a check over many objects (a whole catalogue) passes one memo to
// every authorize_signer call, so each delegation's signature and hash are worked out
// once. Results are those of a call without the memo. Create one per check; not shared
// between threads.
class DelegationMemo {
 public:
  explicit DelegationMemo(std::size_t delegations) : states_(delegations, State::Unknown), hashes_(delegations) {}
  // Delegation `index` already passed verify_key_delegation and has this object hash.
  void set_genuine(std::size_t index, const Bytes32& hash) {
    states_.at(index) = State::Genuine;
    hashes_.at(index) = hash;
  }

 private:
  friend Result<void> authorize_signer(const Bytes32&, const Bytes32&, const Bytes32&, records::Capability,
                                       std::span<const SignedDelegation>, std::span<const SignedRevocation>,
                                       std::optional<std::uint64_t>, std::uint64_t, bool, DelegationMemo*);
  enum class State : std::uint8_t { Unknown, Genuine, Usable, Unusable };
  std::vector<State> states_;
  std::vector<Bytes32> hashes_;
};

[[nodiscard]] Result<void> check_revocation_list(const Bytes32& root_public_key,
                                                 std::span<const SignedRevocation> revocations);
// Steps 3 to 6 for an object whose hash and signer are known. A memo must have been made
// for exactly `delegations`.
[[nodiscard]] Result<void> authorize_signer(const Bytes32& object_hash, const Bytes32& signer_public_key,
                                            const Bytes32& root_public_key, records::Capability capability,
                                            std::span<const SignedDelegation> delegations,
                                            std::span<const SignedRevocation> revocations,
                                            std::optional<std::uint64_t> signed_at, std::uint64_t now,
                                            bool allow_lapsed_delegation, DelegationMemo* memo = nullptr);
}  // namespace detail

template <class T>
[[nodiscard]] Result<void> verify_authorized(const v1::SignedObject<T>& object, const Bytes32& root_public_key,
                                             records::Capability capability,
                                             std::span<const SignedDelegation> delegations,
                                             std::span<const SignedRevocation> revocations,
                                             std::optional<std::uint64_t> signed_at, std::uint64_t now,
                                             bool allow_lapsed_delegation) {
  if (auto signature = object.verify_signature(); !signature) return signature;
  if (auto listed = detail::check_revocation_list(root_public_key, revocations); !listed) return listed;
  auto hash = records::object_hash(object);
  if (!hash) return fail(std::move(hash.error()));
  return detail::authorize_signer(*hash, object.signer_public_key, root_public_key, capability, delegations,
                                  revocations, signed_at, now, allow_lapsed_delegation);
}

}  // namespace ruded::identity
