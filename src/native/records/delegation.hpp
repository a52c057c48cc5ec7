// Key delegations, their capabilities and revocations: the payloads of the signed objects of
// kinds "key-delegation" and "revocation". A delegation lets a second Ed25519 key sign some
// kinds of a publisher's objects for a while; a revocation withdraws one signed object (in
// practice a delegation) by its object hash. Both are signed by the root key only.
//
// The records hold form only: whether one is genuine for a root key (version, publisher,
// delegate, capabilities, lifetime, reason) is identity/delegation_checks.hpp's business,
// and what it does to other objects is identity/authorization.hpp's. The byte layouts are
// in publishing_format.md. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

// What a delegation permits; the code (the declaration position) is what checks compare.
// Written as the variant's name, "SignCatalog" … "IssueAccess".
enum class Capability : std::uint8_t {
  SignCatalog = 0,  // comic manifests
  SignChapter = 1,  // chapter manifests
  SignOffer = 2,    // chapter offers and product offers
  IssueAccess = 3,  // carried and listed, never required
};
constexpr auto describe(For<Capability>) {
  return enumeration<Capability>("Capability", variant(Capability::SignCatalog, "SignCatalog"),
                                 variant(Capability::SignChapter, "SignChapter"),
                                 variant(Capability::SignOffer, "SignOffer"),
                                 variant(Capability::IssueAccess, "IssueAccess"));
}

struct Delegation {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};   // SHA-256 of the root public key
  Bytes32 delegation_id{};  // random, so equal delegations still differ in their hashes
  Bytes32 delegate_public_key{};
  std::vector<Capability> capabilities;  // in the author's order
  std::uint64_t not_before = 0;          // Unix seconds
  std::uint64_t expires_at = 0;          // Unix seconds
  friend bool operator==(const Delegation&, const Delegation&) = default;
};
constexpr auto describe(For<Delegation>) {
  return record<Delegation>("Delegation", UnknownKeys::Refuse, field("version", &Delegation::version),
                            field("publisher_id", &Delegation::publisher_id),
                            field("delegation_id", &Delegation::delegation_id),
                            field("delegate_public_key", &Delegation::delegate_public_key),
                            field("capabilities", &Delegation::capabilities),
                            field("not_before", &Delegation::not_before),
                            field("expires_at", &Delegation::expires_at));
}

struct Revocation {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};
  Bytes32 target_hash{};          // object hash of the withdrawn signed object
  std::uint64_t effective_at = 0;  // Unix seconds from which it is in force
  std::string reason;              // stored trimmed, 1 to 256 bytes, in what this system signs
  friend bool operator==(const Revocation&, const Revocation&) = default;
};
constexpr auto describe(For<Revocation>) {
  return record<Revocation>("Revocation", UnknownKeys::Refuse, field("version", &Revocation::version),
                            field("publisher_id", &Revocation::publisher_id),
                            field("target_hash", &Revocation::target_hash),
                            field("effective_at", &Revocation::effective_at), field("reason", &Revocation::reason));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::Capability);
RUDED_RECORD_CODECS_EXTERN(ruded::records::Delegation);
RUDED_RECORD_CODECS_EXTERN(ruded::records::Revocation);
