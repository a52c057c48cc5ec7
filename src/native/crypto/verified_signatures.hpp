// A bounded memory, for the life of the process, of the Ed25519 signatures this process has
// verified or made: the same object checked again (a catalogue at every start and again by
// the router, a history entry loaded and then served) skips the curve arithmetic.
//
// An entry is SHA-256(public key || signature || message) of a triple found valid; the key
// and the signature have fixed lengths, so no two triples share an input. A hit therefore
// proves that these exact bytes verified before (or that SHA-256 has a collision). Only
// valid triples are remembered; a refused one is verified again every time.
//
// 32,768 entries (1 MiB) in 4-way buckets indexed by the digest: a full bucket forgets its
// oldest entry, so the memory never grows, and whoever makes many valid signatures (any key
// can) costs only verifications later, never a wrong verdict. Any thread.
#pragma once

#include <cstddef>

#include "native/encoding/bytes.hpp"

namespace ruded::crypto {

inline constexpr std::size_t kVerifiedSignatureCapacity = 32'768;

// True when the triple is valid: remembered, or verified now (and then remembered). The
// signature must be 64 bytes to be valid at all.
[[nodiscard]] bool ed25519_verify_remembered(const Bytes32& public_key, ByteView message, ByteView signature);

// Remembers a triple this process has just made with the key's secret.
void ed25519_remember_signature(const Bytes32& public_key, ByteView message, ByteView signature);

// True when the triple is remembered; verifies nothing.
[[nodiscard]] bool ed25519_signature_remembered(const Bytes32& public_key, ByteView message, ByteView signature);

// Forgets every triple: for tests and benchmarks that measure a first check.
void forget_remembered_signatures();

}  // namespace ruded::crypto
