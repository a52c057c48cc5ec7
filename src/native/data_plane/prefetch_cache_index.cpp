/*
 * Checks a cache index, chooses which cached blobs to give up, and works out which complete
 * content can be offered. Two links tie the index together: an entry covers a root through its
 * primary or its additional roots, and a root marked complete may have a descriptor list. Eviction
 * validates the index first, then repeatedly removes the entry with the smallest eviction key and
 * withdraws the completion of its roots. The candidate listing starts from the offered content,
 * takes out what must stay and sorts the rest by last use.
 */
#include "native/data_plane/prefetch_cache_index.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

namespace ruded::data_plane {

namespace {

bool covers(const CacheEntry& entry, const Bytes32& root) {
  return entry.content_root == root || entry.additional_content_roots.contains(root);
}

bool covered_by_any(const CacheIndex& index, const Bytes32& root) {
  return std::ranges::any_of(index.entries, [&root](const auto& item) { return covers(item.second, root); });
}

// The number of additional roots is tested before the loop, so an oversized set is refused without
// checking each of its identifiers.
Result<void> validate_entry(const Bytes32& key, const CacheEntry& entry) {
  if (auto ok = check_identifier(entry.content_root, "content root"); !ok) return ok;
  if (entry.additional_content_roots.size() > kMaxAdditionalContentRoots) {
    return fail_protocol("cache entry has too many content roots");
  }
  for (const Bytes32& root : entry.additional_content_roots) {
    if (auto ok = check_identifier(root, "content root"); !ok) return ok;
    // The set cannot hold a root twice, so the primary root is the only possible repeat. Refusing
    // it lets cache_entry_content_roots list each root once.
    if (root == entry.content_root) return fail_protocol("cache entry repeats its primary content root");
  }
  if (auto ok = check_identifier(entry.blob_id, "blob ID"); !ok) return ok;
  if (entry.size_bytes < 1 || entry.size_bytes > kMaxContentSize) return fail_protocol("cache entry size is invalid");
  // Eviction reports the map key while prefetched_content builds its descriptor from
  // entry.blob_id, so the two must name the same blob.
  if (key != entry.blob_id) return fail_protocol("cache index key does not match its blob ID");
  return {};
}

// Stops at the largest 64-bit value instead of wrapping, so a huge sum of sizes cannot pass as a
// small one. With a two below the maximum and b = 3, the room left is 2, so the result is the
// maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > ~std::uint64_t{0} - a ? ~std::uint64_t{0} : a + b;
}

// Smaller is evicted first.
auto eviction_key(const CacheEntry& entry, std::uint64_t now) {
  // An access time ahead of now gives age 0 and so counts as recent; a plain subtraction would
  // wrap to a huge age.
  const std::uint64_t age = now > entry.last_accessed_at ? now - entry.last_accessed_at : 0;
  // False sorts before true, so each hint that is set moves an entry away from eviction, and
  // earlier fields outweigh later ones. Of two entries without hints, one last used 100,000
  // seconds ago goes before one used 10 seconds ago, even if it was served more often.
  return std::make_tuple(entry.hints.retain_for_offline, entry.hints.under_replicated, entry.hints.prefetched,
                         age <= kRecentAccessSeconds, entry.served_count, entry.last_accessed_at, entry.content_root);
}

// Both are erased together because validation refuses a descriptor list whose root is not marked
// complete.
void drop_completion(CacheIndex& index, const Bytes32& root) {
  index.complete_content_roots.erase(root);
  index.complete_content_descriptors.erase(root);
}

}  // namespace

Result<void> validate_cache_index(const CacheIndex& index) {
  if (index.entries.size() > kMaxCacheEntries) return fail_protocol("cache index has too many entries");
  for (const auto& [key, entry] : index.entries) {
    if (auto ok = validate_entry(key, entry); !ok) return ok;
  }
  for (const Bytes32& root : index.complete_content_roots) {
    if (auto ok = check_identifier(root, "content root"); !ok) return ok;
    // A descriptor list that is not empty backs a root by itself, so its blobs need no entries in
    // this index.
    const auto listed = index.complete_content_descriptors.find(root);
    const bool described = listed != index.complete_content_descriptors.end() && !listed->second.empty();
    if (!covered_by_any(index, root) && !described) {
      return fail_protocol("cache index marks a root complete without cached blobs");
    }
  }
  for (const auto& [root, descriptors] : index.complete_content_descriptors) {
    if (!index.complete_content_roots.contains(root) || descriptors.empty()) {
      return fail_protocol("cache index has descriptors for an incomplete content root");
    }
    if (auto ok = check_identifier(root, "content root"); !ok) return ok;
    for (const auto& descriptor : descriptors) {
      if (auto ok = validate_descriptor(descriptor); !ok) return ok;
      if (descriptor.content_root != root) {
        return fail_protocol("cache index completion descriptor has the wrong content root");
      }
    }
  }
  return {};
}

std::vector<Bytes32> cache_entry_content_roots(const CacheEntry& entry) {
  std::vector<Bytes32> roots{entry.content_root};
  roots.insert(roots.end(), entry.additional_content_roots.begin(), entry.additional_content_roots.end());
  return roots;
}

bool is_complete_content_root(const CacheIndex& index, const Bytes32& root) {
  return index.complete_content_roots.contains(root);
}

bool remove_cache_entry(CacheIndex& index, const Bytes32& blob_id) { return index.entries.erase(blob_id) > 0; }

// A cached blob backs the root only if its entry covers that root; the same blob cached under
// other roots does not count. Roots marked complete without a descriptor list are not looked at.
bool prune_cache_completions(CacheIndex& index, const std::set<Bytes32>& known) {
  std::vector<Bytes32> selected;
  for (const auto& [root, descriptors] : index.complete_content_descriptors) {
    const bool unbacked = std::ranges::any_of(descriptors, [&](const ContentDescriptor& descriptor) {
      if (known.contains(descriptor.blob_id)) return false;
      const auto entry = index.entries.find(descriptor.blob_id);
      return entry == index.entries.end() || !covers(entry->second, root);
    });
    if (unbacked) selected.push_back(root);
  }
  // Done after the loop because drop_completion erases from the map the loop walks.
  for (const Bytes32& root : selected) drop_completion(index, root);
  return !selected.empty();
}

Result<std::vector<Bytes32>> evict_cache_entries(CacheIndex& index, std::uint64_t byte_limit, std::uint64_t entry_limit,
                                                 std::uint64_t now, const std::set<Bytes32>& protected_blobs) {
  if (auto ok = validate_cache_index(index); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<Bytes32> evicted;
  for (;;) {
    // The total is summed afresh in each round. Each round that goes on removes one entry, so the
    // loop ends.
    std::uint64_t total = 0;
    for (const auto& item : index.entries) total = saturating_add(total, item.second.size_bytes);
    // Both limits are inclusive: sizes 60 and 40 fit a byte limit of 100, while 60 and 41 cost one
    // entry.
    if (total <= byte_limit && index.entries.size() <= entry_limit) return evicted;
    auto victim = index.entries.end();
    for (auto it = index.entries.begin(); it != index.entries.end(); ++it) {
      if (protected_blobs.contains(it->first)) continue;
      // Strictly less keeps the entry met first, which on equal keys is the one with the smaller
      // blob ID.
      if (victim == index.entries.end() || eviction_key(it->second, now) < eviction_key(victim->second, now)) {
        victim = it;
      }
    }
    if (victim == index.entries.end()) {
      return std::unexpected(NativeError::storage("cache limits cannot evict protected content"));
    }
    // Every root of the victim loses its completion, even if other entries still cover it. This
    // and the copy of the key come before the erase, which invalidates victim.
    for (const Bytes32& root : cache_entry_content_roots(victim->second)) drop_completion(index, root);
    evicted.push_back(victim->first);
    index.entries.erase(victim);
  }
}

// Validation already holds the index to kMaxCacheEntries, so only the byte limit can cause an
// eviction here. With nothing protected, the protected-content error cannot arise.
Result<std::vector<Bytes32>> evict_to_cache_limits(CacheIndex& index, std::uint64_t byte_limit, std::uint64_t now) {
  return evict_cache_entries(index, byte_limit, kMaxCacheEntries, now, {});
}

std::expected<PrefetchedContent, std::string> prefetched_content(const CacheIndex& index) {
  PrefetchedContent plan = index.complete_content_descriptors;
  for (const auto& [blob_id, entry] : index.entries) {
    if (!entry.hints.prefetched) continue;
    std::optional<Bytes32> complete;
    for (const Bytes32& root : cache_entry_content_roots(entry)) {
      if (is_complete_content_root(index, root)) {
        complete = root;
        break;
      }
    }
    if (!complete) continue;
    auto descriptor = single_blob_descriptor(*complete, entry.blob_id, entry.size_bytes);
    // One entry that cannot be described fails the whole call, with no partial plan.
    if (!descriptor) return std::unexpected(descriptor.error().display());
    // A root already in the plan keeps its list. Entries are walked in ascending blob ID, so of
    // several that pick the same root the smallest ID supplies the descriptor.
    plan.try_emplace(*complete, std::vector<ContentDescriptor>{std::move(*descriptor)});
  }
  return plan;
}

std::expected<std::vector<EvictionCandidate>, std::string> prefetch_eviction_candidates(
    const CacheIndex& index, const Bytes32& root, const std::set<Bytes32>& known) {
  auto plan = prefetched_content(index);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::set<Bytes32> own;
  for (const auto& [candidate, descriptors] : index.complete_content_descriptors) {
    if (std::ranges::all_of(descriptors, [&known](const ContentDescriptor& d) { return known.contains(d.blob_id); })) {
      own.insert(candidate);
    }
  }
  std::vector<std::pair<std::uint64_t, EvictionCandidate>> kept;
  for (const auto& [candidate, descriptors] : *plan) {
    if (candidate == root || own.contains(candidate)) continue;
    // The newest access among the prefetched entries covering the candidate: entries used at 500
    // and 900 give 900. Without such an entry it stays 0, and the candidate sorts first.
    std::uint64_t last_use = 0;
    for (const auto& item : index.entries) {
      if (item.second.hints.prefetched && covers(item.second, candidate)) {
        last_use = std::max(last_use, item.second.last_accessed_at);
      }
    }
    EvictionCandidate offered{candidate, {}};
    for (const auto& descriptor : descriptors) offered.blob_ids.push_back(descriptor.blob_id);
    kept.emplace_back(last_use, std::move(offered));
  }
  // The plan is in ascending root order, so a stable sort by last use breaks ties by root.
  std::ranges::stable_sort(kept, {}, &std::pair<std::uint64_t, EvictionCandidate>::first);
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(kept.size());
  for (auto& item : kept) candidates.push_back(std::move(item.second));
  return candidates;
}

}  // namespace ruded::data_plane
