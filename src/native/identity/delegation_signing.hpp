// Signing the publisher's key delegations and revocations with its root secret: the only
// two objects a publisher signs about its own keys. Both are signed by the root key itself,
// and each is checked here before it is signed, so nothing this system signs fails the
// checks of delegation_checks.hpp.
//
// sign_key_delegation refuses, with InvalidProtocolObject "delegation must target another
// key with unique capabilities and a valid lifetime", a delegate key equal to the root key
// or of small order (one that accepts signatures anyone can forge), an empty or repeating
// capability list, and not_before >= expires_at; it draws the 32-byte
// delegation_id from the system generator ("cryptographic operation failed" when that fails).
// sign_revocation trims Unicode White_Space from both ends of the reason and refuses one
// that is then empty or longer than 256 bytes ("revocation reason must contain 1 to 256
// bytes"); the trimmed reason is signed.
//
// The secret is borrowed, never kept. Pure apart from the generator; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "native/crypto/ed25519.hpp"
#include "native/error/native_error.hpp"
#include "native/identity/delegation_checks.hpp"

namespace ruded::identity {

inline constexpr std::string_view kInvalidDelegationRequest =
    "delegation must target another key with unique capabilities and a valid lifetime";
inline constexpr std::string_view kInvalidRevocationReason = "revocation reason must contain 1 to 256 bytes";

[[nodiscard]] Result<SignedDelegation> sign_key_delegation(crypto::Ed25519Secret root_secret,
                                                           const Bytes32& delegate_public_key,
                                                           std::vector<records::Capability> capabilities,
                                                           std::uint64_t not_before, std::uint64_t expires_at);

[[nodiscard]] Result<SignedRevocation> sign_revocation(crypto::Ed25519Secret root_secret, const Bytes32& target_hash,
                                                       std::uint64_t effective_at, std::string_view reason);

}  // namespace ruded::identity
