// The prefetch cache index: the device's account of the blobs it keeps as cache rather than
// as its own content (one entry per cached blob, with its content roots, size, use and
// retention hints), the roots the cache holds completely, and their descriptors. This file
// is the index's rules: validation, the eviction order and what the index offers for
// registration. Nothing here adds entries or marks a root complete. Pure functions over a
// plain value; any thread. Failures are invalid-protocol-object errors unless stated.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native/data_plane/content_descriptor.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/data_plane.hpp"

namespace ruded::data_plane {

using records::CacheEntry;
using records::CacheIndex;

inline constexpr std::size_t kMaxCacheEntries = 4'096;
inline constexpr std::size_t kMaxAdditionalContentRoots = 64;
inline constexpr std::uint64_t kRecentAccessSeconds = 86'400;

// The first broken rule: entry count, then each entry (roots, blob ID, size, key), then the
// complete roots (each backed by an entry or a descriptor list), then the descriptor lists.
[[nodiscard]] Result<void> validate_cache_index(const CacheIndex& index);

// The primary root, then the additional ones ascending.
[[nodiscard]] std::vector<Bytes32> cache_entry_content_roots(const CacheEntry& entry);
[[nodiscard]] bool is_complete_content_root(const CacheIndex& index, const Bytes32& root);

// Removes the entry under blob_id; completions are left alone.
bool remove_cache_entry(CacheIndex& index, const Bytes32& blob_id);
// Drops the completion of every root whose descriptor list names a blob that is neither
// known nor cached under that root. True when any was dropped.
bool prune_cache_completions(CacheIndex& index, const std::set<Bytes32>& known);

// Evicts entries, least valuable first, until the sizes sum to at most byte_limit and at
// most entry_limit entries remain; an evicted entry's roots lose their completion. Order:
// no retain_for_offline, not under_replicated, not prefetched, not accessed within a day,
// fewer served, older access, smaller root, smaller blob ID. The evicted blob IDs in order,
// or the validation failure (nothing evicted), or a storage error when only protected
// entries are left (earlier evictions stay).
[[nodiscard]] Result<std::vector<Bytes32>> evict_cache_entries(CacheIndex& index, std::uint64_t byte_limit,
                                                               std::uint64_t entry_limit, std::uint64_t now,
                                                               const std::set<Bytes32>& protected_blobs);
[[nodiscard]] Result<std::vector<Bytes32>> evict_to_cache_limits(CacheIndex& index, std::uint64_t byte_limit,
                                                                 std::uint64_t now);

using PrefetchedContent = std::map<Bytes32, std::vector<ContentDescriptor>>;
// The complete content to register: every descriptor list, plus, for a complete root with
// none, the first prefetched entry covering it as a one-blob descriptor.
[[nodiscard]] std::expected<PrefetchedContent, std::string> prefetched_content(const CacheIndex& index);

struct EvictionCandidate {
  Bytes32 content_root{};
  std::vector<Bytes32> blob_ids;
  friend bool operator==(const EvictionCandidate&, const EvictionCandidate&) = default;
};
// Prefetched content that may be given up for `root`: never `root` itself nor content all
// of whose blobs are known; least recently used first, then ascending root.
[[nodiscard]] std::expected<std::vector<EvictionCandidate>, std::string> prefetch_eviction_candidates(
    const CacheIndex& index, const Bytes32& root, const std::set<Bytes32>& known);

}  // namespace ruded::data_plane
