/*
 * Answers whether a public key, message and signature were already found valid, and runs the full
 * verification only when they are not remembered. The triple is hashed to one digest, part of
 * which picks a bucket in a process-wide table. One mutex guards the table but is not held while
 * hashing or verifying, so two threads may verify the same triple at once; the second insert then
 * changes nothing.
 */
#include "native/crypto/verified_signatures.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "native/crypto/ed25519.hpp"
#include "native/crypto/sha256.hpp"

namespace ruded::crypto {

namespace {

constexpr std::size_t kWays = 4;
constexpr std::size_t kBuckets = kVerifiedSignatureCapacity / kWays;
// index() masks with kBuckets - 1, which reaches every bucket only for a power of two: 32,768 / 4
// = 8,192 buckets, mask 8,191.
static_assert((kBuckets & (kBuckets - 1)) == 0);

struct Bucket {
  std::array<Bytes32, kWays> entries{};  // all zero: empty (no digest is, in practice)
  std::uint8_t next = 0;                 // the slot written next: the oldest
};

class Memory {
 public:
  bool contains(const Bytes32& digest) {
    const std::lock_guard lock(mutex_);
    if (!buckets_) return false;
    const Bucket& bucket = buckets_[index(digest)];
    return std::ranges::find(bucket.entries, digest) != bucket.entries.end();
  }

  void insert(const Bytes32& digest) {
    const std::lock_guard lock(mutex_);
    if (!buckets_) buckets_ = std::make_unique<Bucket[]>(kBuckets);
    Bucket& bucket = buckets_[index(digest)];
    // A digest already present keeps its slot and its age, so seeing it again does not delay its
    // eviction.
    if (std::ranges::find(bucket.entries, digest) != bucket.entries.end()) return;
    bucket.entries[bucket.next] = digest;
    // After slot 3, (3 + 1) % 4 = 0 turns back to the slot filled longest ago.
    bucket.next = static_cast<std::uint8_t>((bucket.next + 1) % kWays);
  }

  void clear() {
    const std::lock_guard lock(mutex_);
    buckets_.reset();
  }

 private:
  static std::size_t index(const Bytes32& digest) {
    std::uint64_t value = 0;
    // Host byte order is good enough here, since the index is used only inside this process.
    std::memcpy(&value, digest.data(), sizeof value);
    return static_cast<std::size_t>(value) & (kBuckets - 1);
  }

  std::mutex mutex_;
  std::unique_ptr<Bucket[]> buckets_;  // made at the first insert
};

Memory& memory() {
  static Memory instance;
  return instance;
}

Bytes32 digest_of(const Bytes32& public_key, ByteView message, ByteView signature) {
  Sha256 hash;
  hash.update(public_key);
  hash.update(signature);
  hash.update(message);
  return hash.finish();
}

}  // namespace

bool ed25519_verify_remembered(const Bytes32& public_key, ByteView message, ByteView signature) {
  // Checked before hashing: digest_of joins the parts without separators, so another signature
  // length could move bytes between signature and message.
  if (signature.size() != kEd25519SignatureSize) return false;
  const Bytes32 digest = digest_of(public_key, message, signature);
  if (memory().contains(digest)) return true;
  if (!ed25519_verify(public_key, message, signature)) return false;
  memory().insert(digest);
  return true;
}

// Stores the digest without verifying, so the caller must pass only a valid triple:
// ed25519_verify_remembered returns true for it while it is remembered.
void ed25519_remember_signature(const Bytes32& public_key, ByteView message, ByteView signature) {
  if (signature.size() != kEd25519SignatureSize) return;
  memory().insert(digest_of(public_key, message, signature));
}

bool ed25519_signature_remembered(const Bytes32& public_key, ByteView message, ByteView signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  return memory().contains(digest_of(public_key, message, signature));
}

void forget_remembered_signatures() { memory().clear(); }

}  // namespace ruded::crypto
