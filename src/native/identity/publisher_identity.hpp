// Publisher identity keys: the root public key and the publisher identifier derived from
// the publisher's 32-byte root secret (the RFC 8032 private key kept in the author vault).
// Only the secret is stored; both values are derived again on every call, never cached.
//
//   root public key       A = [a]B of the expanded secret (RFC 8032 section 5.1.5)
//   publisher identifier  SHA-256 of the 32 raw bytes of A (no label, no length, not hex)
//
// The secret is borrowed and neither changed nor kept; every working copy and the expanded
// secret are cleared before the call returns (see crypto/ed25519.hpp). Cannot fail: every
// 32-byte value is a valid secret. Pure functions; any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "native/crypto/ed25519.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::identity {

[[nodiscard]] Bytes32 root_public_key_from_secret(crypto::Ed25519Secret secret);
[[nodiscard]] Bytes32 publisher_id_from_secret(crypto::Ed25519Secret secret);
// The identifier of a root public key: what every `publisher_id` field must equal.
[[nodiscard]] Bytes32 publisher_id_of(const Bytes32& root_public_key);

// The same derivations as operations of the author vault's payload, whatever record holds
// the secret in its `root_secret` member (a crypto::SecretKey32).
template <class VaultPayload>
  requires requires(const VaultPayload& p) {
    { p.root_secret.view() } -> std::convertible_to<crypto::Ed25519Secret>;
  }
[[nodiscard]] Bytes32 vault_root_public_key(const VaultPayload& payload) {
  return root_public_key_from_secret(payload.root_secret.view());
}
template <class VaultPayload>
  requires requires(const VaultPayload& p) {
    { p.root_secret.view() } -> std::convertible_to<crypto::Ed25519Secret>;
  }
[[nodiscard]] Bytes32 vault_publisher_id(const VaultPayload& payload) {
  return publisher_id_from_secret(payload.root_secret.view());
}

}  // namespace ruded::identity
