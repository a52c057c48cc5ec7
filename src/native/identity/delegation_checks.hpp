// When a key delegation or a revocation counts as genuine for a publisher's root key, and
// the payload version rule every object check applies. Delegations and revocations must be
// signed by the root key itself: a delegate can neither delegate further nor revoke.
//
// verify_key_delegation, in order: the envelope's signature (crypto and signing-input errors
// as verify_signature reports them), the payload version (check_payload_version's error),
// then kind "key-delegation", signer = root key, publisher_id = SHA-256(root key), delegate
// key != root key, capabilities non-empty, not_before < expires_at, no capability twice;
// these last rules fail alike with InvalidProtocolObject "invalid key delegation".
//
// verify_revocation, in order: signature, payload version, then kind "revocation", signer =
// root key, publisher_id = SHA-256(root key), a reason that is not empty once Unicode
// White_Space is trimmed from both ends, and at most 256 bytes as stored; these fail alike
// with "invalid revocation".
//
// No check looks at the clock: lifetimes and effective times are authorization.hpp's.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/delegation.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::identity {

using SignedDelegation = v1::SignedObject<records::Delegation>;
using SignedRevocation = v1::SignedObject<records::Revocation>;

inline constexpr std::uint16_t kPayloadVersion = 1;
inline constexpr std::size_t kMaxRevocationReasonBytes = 256;

// Succeeds for 1 only; otherwise InvalidProtocolObject "unsupported version <n>".
[[nodiscard]] Result<void> check_payload_version(std::uint16_t version);

[[nodiscard]] Result<void> verify_key_delegation(const Bytes32& root_public_key, const SignedDelegation& delegation);
[[nodiscard]] Result<void> verify_revocation(const Bytes32& root_public_key, const SignedRevocation& revocation);

// True when some capability occurs more than once.
[[nodiscard]] bool has_duplicate_capability(std::span<const records::Capability> capabilities);

}  // namespace ruded::identity
