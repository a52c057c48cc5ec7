// Two records of the reader library, sealed in the encrypted reader vault and read back
// without a canonical comparison, so both skip keys they do not know:
//
// AuthoritySet: what the reader keeps about one trusted publisher (its root key, its signed
// delegations and revocations, the hashes of the objects it authorised); `authorized_objects`
// is always written and reads as empty when missing.
//
// ChapterKeyEnvelope: one chapter key the reader holds, with its chapter and the hash of the
// key envelope it came from. The chapter key is secret: it lives in a wiping array.
//
// Plain values; any thread.
#pragma once

#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/records/delegation.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::records {

struct AuthoritySet {
  Bytes32 root_public_key{};
  std::vector<v1::SignedObject<Delegation>> delegations;
  std::vector<v1::SignedObject<Revocation>> revocations;
  std::vector<Bytes32> authorized_objects;
  friend bool operator==(const AuthoritySet&, const AuthoritySet&) = default;
};
constexpr auto describe(For<AuthoritySet>) {
  using A = AuthoritySet;
  return record<A>("AuthoritySet", UnknownKeys::Skip, field("root_public_key", &A::root_public_key),
                   field("delegations", &A::delegations), field("revocations", &A::revocations),
                   field("authorized_objects", &A::authorized_objects, empty_when_missing));
}

struct ChapterKeyEnvelope {
  Bytes32 chapter_id{};
  crypto::SecretKey32 chapter_key;
  Bytes32 envelope_hash{};
  friend bool operator==(const ChapterKeyEnvelope&, const ChapterKeyEnvelope&) = default;
};
constexpr auto describe(For<ChapterKeyEnvelope>) {
  using E = ChapterKeyEnvelope;
  return record<E>("ChapterKeyEnvelope", UnknownKeys::Skip, field("chapter_id", &E::chapter_id),
                   field("chapter_key", &E::chapter_key), field("envelope_hash", &E::envelope_hash));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::AuthoritySet);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ChapterKeyEnvelope);
