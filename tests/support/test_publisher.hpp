// Signed-object fixtures for the native tests: deterministic keys and a publisher that
// signs delegations, revocations and manifests with them. Header-only; include it only from
// tests that link ruded_native.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/records/delegation.hpp"
#include "native/records/manifests.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::testing {

// Builds key pairs from one repeated byte and uses them to make signed records, so a given seed
// yields the same keys and publisher identifier in each run. TestPublisher derives its identifier
// from the root public key once, and its payload builders copy it into unsigned records.
// delegation() and revocation() pass such a record through sign_with() with the root secret, while
// manifests are handed back unsigned for the test to sign. Failures are reported as gtest
// expectations, so the helpers belong inside a running test.
struct TestKey {
  crypto::SecretKey32 secret;
  Bytes32 public_key{};
};

// A key whose secret is 32 bytes of `seed`.
inline TestKey test_key(std::uint8_t seed) {
  Bytes32 bytes{};
  bytes.fill(seed);
  TestKey key{crypto::SecretKey32(bytes), {}};
  // Derived from the stored secret rather than passed in, so the two halves of the pair cannot
  // disagree.
  key.public_key = identity::root_public_key_from_secret(key.secret.view());
  return key;
}

// Gives identifiers and hashes that are easy to tell apart: filled(0x41) is the byte 0x41 repeated
// 32 times.
inline Bytes32 filled(std::uint8_t byte) {
  Bytes32 value{};
  value.fill(byte);
  return value;
}

// Takes the payload by value and moves it into the signing call, so a test that passes a named
// record keeps its own copy unchanged.
template <class P>
v1::SignedObject<P> sign_with(const TestKey& key, std::string_view kind, P payload) {
  auto signed_object = v1::SignedObject<P>::sign(key.secret.view(), kind, std::move(payload));
  EXPECT_TRUE(signed_object.has_value());
  return std::move(*signed_object);
}

// A failed hash marks the test as failed and yields 32 zero bytes, so the caller still gets a
// value to go on with.
template <class P>
Bytes32 hash_of(const v1::SignedObject<P>& object) {
  auto hash = records::object_hash(object);
  EXPECT_TRUE(hash.has_value());
  return hash.value_or(Bytes32{});
}

// On failure the test is marked failed and the result is an empty byte string.
template <class P>
Bytes canonical_bytes(const P& object) {
  auto bytes = records::to_canonical_cbor(object);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// A publisher with a root key; every object it signs names its identifier.
class TestPublisher {
 public:
  // The root key must exist before the body runs, as the identifier is computed from it. Two
  // publishers made with the default seed share key and identifier, so a test that needs a second
  // one passes another seed.
  explicit TestPublisher(std::uint8_t seed = 0x11) : root_(test_key(seed)) {
    publisher_id_ = identity::publisher_id_of(root_.public_key);
  }

  [[nodiscard]] const TestKey& root() const { return root_; }
  [[nodiscard]] const Bytes32& root_public_key() const { return root_.public_key; }
  [[nodiscard]] const Bytes32& publisher_id() const { return publisher_id_; }

  // Unsigned, so a test can change fields or sign with a different key. The times are stored as
  // given, which also permits an empty or reversed window.
  [[nodiscard]] records::Delegation delegation_payload(const Bytes32& delegate,
                                                       std::vector<records::Capability> capabilities,
                                                       std::uint64_t not_before, std::uint64_t expires_at,
                                                       std::uint8_t id = 1) const {
    records::Delegation d;
    d.publisher_id = publisher_id_;
    // The id byte is repeated 32 times, so delegations that must differ in identifier need
    // different id arguments; the default gives 0x01 throughout.
    d.delegation_id = filled(id);
    d.delegate_public_key = delegate;
    d.capabilities = std::move(capabilities);
    d.not_before = not_before;
    d.expires_at = expires_at;
    return d;
  }
  [[nodiscard]] identity::SignedDelegation delegation(const Bytes32& delegate,
                                                      std::vector<records::Capability> capabilities,
                                                      std::uint64_t not_before, std::uint64_t expires_at,
                                                      std::uint8_t id = 1) const {
    return sign_with(root_, v1::kDelegationKind,
                     delegation_payload(delegate, std::move(capabilities), not_before, expires_at, id));
  }

  // The target goes in unchanged and is not looked up or compared with anything this publisher has
  // signed.
  [[nodiscard]] records::Revocation revocation_payload(const Bytes32& target, std::uint64_t effective_at,
                                                       std::string reason = "key retired") const {
    records::Revocation r;
    r.publisher_id = publisher_id_;
    r.target_hash = target;
    r.effective_at = effective_at;
    r.reason = std::move(reason);
    return r;
  }
  [[nodiscard]] identity::SignedRevocation revocation(const Bytes32& target, std::uint64_t effective_at,
                                                      std::string reason = "key retired") const {
    return sign_with(root_, v1::kRevocationKind, revocation_payload(target, effective_at, std::move(reason)));
  }

  // Passing nullopt for previous or issued_at leaves that field without a value, as for the first
  // manifest of a chain.
  [[nodiscard]] records::ComicManifest comic_payload(const Bytes32& comic_id, std::uint64_t sequence,
                                                     std::optional<Bytes32> previous,
                                                     std::optional<std::uint64_t> issued_at) const {
    records::ComicManifest m;
    m.publisher_id = publisher_id_;
    m.comic_id = comic_id;
    m.title = "Night Ferry";
    m.summary = "A crossing in " + std::to_string(sequence) + " parts.";
    // One placeholder chapter hash that varies with the sequence: 1 gives 0x41 repeated, 2 gives
    // 0x42. The cast keeps the low eight bits, so sequence 192 gives 0x00 and values 256 apart
    // share a hash.
    m.chapter_manifests = {filled(static_cast<std::uint8_t>(0x40 + sequence))};
    m.sequence = sequence;
    m.previous = previous;
    m.issued_at = issued_at;
    return m;
  }

  [[nodiscard]] records::PublisherManifest publisher_payload(std::uint64_t sequence, std::optional<Bytes32> previous,
                                                             std::uint64_t issued_at = 1'700'000'000) const {
    records::PublisherManifest m;
    m.publisher_id = publisher_id_;
    m.root_public_key = root_.public_key;
    m.display_name = "Harbour Press";
    // Filler with the length of a v3 onion name: 56 characters plus the six of the suffix, 62 in
    // all.
    m.author_onion = std::string(56, 'a') + ".onion";
    m.sequence = sequence;
    m.previous = previous;
    m.issued_at = issued_at;
    return m;
  }

 private:
  TestKey root_;
  Bytes32 publisher_id_{};
};

}  // namespace ruded::testing
