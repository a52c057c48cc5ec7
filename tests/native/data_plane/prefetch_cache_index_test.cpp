// The prefetch cache index's rules: validation at its edges, the eviction order, the
// completion pruning and what the index offers for registration and for giving up.
#include "native/data_plane/prefetch_cache_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ruded::data_plane {
namespace prefetch_cache_index_test {

// Puts lead in byte 0 and n big-endian in the last two bytes, so ids compare first by lead and
// then by n, an order the eviction and tie tests rely on. For example id(0x40, 258) starts with
// 0x40 and ends in 0x01 0x02.
Bytes32 id(std::uint8_t lead, std::uint16_t n = 0) {
  Bytes32 value{};
  value[0] = lead;
  value[30] = static_cast<std::uint8_t>(n >> 8);
  value[31] = static_cast<std::uint8_t>(n);
  return value;
}

// Fields not set here keep the defaults of CacheEntry; the tests change them afterwards. The
// default size of 10 equals that of descriptor(), so an entry and a descriptor made for the same
// blob agree without further arguments.
CacheEntry entry(const Bytes32& root, const Bytes32& blob, std::uint64_t size = 10) {
  CacheEntry e;
  e.content_root = root;
  e.blob_id = blob;
  e.size_bytes = size;
  return e;
}

// Keys the entry by its own blob ID, so a second entry with the same ID replaces the first. A key
// that differs from its entry can therefore only come from an edit made after the insertion.
void put(CacheIndex& index, const CacheEntry& e) { index.entries[e.blob_id] = e; }

ContentDescriptor descriptor(const Bytes32& root, const Bytes32& blob, std::uint64_t size = 10) {
  return single_blob_descriptor(root, blob, size).value();
}

// Flattens the result into one string, empty when the index is valid, so that every row of the
// table can be checked with the same comparison.
std::string validation_error(const CacheIndex& index) {
  auto valid = validate_cache_index(index);
  return valid ? std::string() : valid.error().display();
}

TEST(PrefetchCacheIndex, ValidationAtItsEdges) {
  const Bytes32 root = id(1);
  // The blob IDs differ in i, so no insertion overwrites another and the index really holds count
  // entries. The cast is lossless for the counts used, which end at 4,097.
  const auto with_entries = [&](std::size_t count) {
    CacheIndex index;
    for (std::size_t i = 0; i < count; ++i) put(index, entry(root, id(2, static_cast<std::uint16_t>(i))));
    return index;
  };
  // The additional roots start with 3 and the primary root with 1, so they can't collide and only
  // the number of roots is under test.
  const auto with_roots = [&](std::size_t count) {
    CacheIndex index;
    auto e = entry(root, id(2));
    for (std::size_t i = 0; i < count; ++i) e.additional_content_roots.insert(id(3, static_cast<std::uint16_t>(i)));
    put(index, e);
    return index;
  };
  // Starts from a valid index of one entry and applies a single edit, so an error can be put down
  // to that edit. Returning a fresh index keeps the rows independent of each other.
  const auto edited = [&](const std::function<void(CacheIndex&)>& edit) {
    CacheIndex index;
    put(index, entry(root, id(2)));
    edit(index);
    return index;
  };
  struct Case {
    const char* name;
    CacheIndex index;
    std::string error;  // empty: valid
  };
  const std::string prefix = "invalid protocol object: ";
  const std::vector<Case> cases{
      {"4,096 entries", with_entries(4'096), ""},
      {"4,097 entries", with_entries(4'097), prefix + "cache index has too many entries"},
      {"64 additional roots", with_roots(64), ""},
      {"65 additional roots", with_roots(65), prefix + "cache entry has too many content roots"},
      {"primary repeated", edited([&](CacheIndex& i) { i.entries.begin()->second.additional_content_roots = {root}; }),
       prefix + "cache entry repeats its primary content root"},
      {"zero additional root",
       edited([](CacheIndex& i) { i.entries.begin()->second.additional_content_roots = {Bytes32{}}; }),
       prefix + "content root must not be zero"},
      {"zero root", edited([](CacheIndex& i) { i.entries.begin()->second.content_root = Bytes32{}; }),
       prefix + "content root must not be zero"},
      {"size 1", edited([](CacheIndex& i) { i.entries.begin()->second.size_bytes = 1; }), ""},
      {"size 64 MiB", edited([](CacheIndex& i) { i.entries.begin()->second.size_bytes = 67'108'864; }), ""},
      {"size 0", edited([](CacheIndex& i) { i.entries.begin()->second.size_bytes = 0; }),
       prefix + "cache entry size is invalid"},
      {"size 64 MiB + 1", edited([](CacheIndex& i) { i.entries.begin()->second.size_bytes = 67'108'865; }),
       prefix + "cache entry size is invalid"},
      {"key differs", edited([](CacheIndex& i) { i.entries.begin()->second.blob_id = id(9); }),
       prefix + "cache index key does not match its blob ID"},
      {"complete and covered", edited([&](CacheIndex& i) { i.complete_content_roots = {root}; }), ""},
      {"complete, uncovered, undescribed", edited([](CacheIndex& i) { i.complete_content_roots = {id(7)}; }),
       prefix + "cache index marks a root complete without cached blobs"},
      {"complete, uncovered, described", edited([](CacheIndex& i) {
         // Root 7 has no cache entry at all. A descriptor that names it is enough for it to count
         // as complete, even though blob 8 isn't cached; the row above shows the refusal without
         // one.
         i.complete_content_roots = {id(7)};
         i.complete_content_descriptors[id(7)] = {descriptor(id(7), id(8))};
       }),
       ""},
      {"descriptors of an incomplete root",
       edited([&](CacheIndex& i) { i.complete_content_descriptors[root] = {descriptor(root, id(2))}; }),
       prefix + "cache index has descriptors for an incomplete content root"},
      {"empty descriptor list", edited([&](CacheIndex& i) {
         // The root is marked complete and has a cached blob here, so it's the empty list itself
         // that is refused. A root without descriptors must have no key in the map.
         i.complete_content_roots = {root};
         i.complete_content_descriptors[root] = {};
       }),
       prefix + "cache index has descriptors for an incomplete content root"},
      {"descriptor of another root", edited([&](CacheIndex& i) {
         // The descriptor names the cached blob and sits under a complete root; only its own
         // content root, 7, disagrees with the map key.
         i.complete_content_roots = {root};
         i.complete_content_descriptors[root] = {descriptor(id(7), id(2))};
       }),
       prefix + "cache index completion descriptor has the wrong content root"},
      {"zero chunk hash", edited([&](CacheIndex& i) {
         // The descriptor is valid when built and is broken afterwards, which shows that
         // validation looks inside the stored descriptors and doesn't stop at the map keys.
         auto d = descriptor(root, id(2));
         d.chunk_hashes = {Bytes32{}};
         i.complete_content_roots = {root};
         i.complete_content_descriptors[root] = {d};
       }),
       prefix + "content chunk hashes do not match the content size"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.index), c.error) << c.name;
}

TEST(PrefetchCacheIndex, EvictionOrder) {
  // Large enough that the subtractions below, up to 200,000, don't wrap in unsigned arithmetic.
  const std::uint64_t now = 1'000'000;
  // Each row names a pair in which one entry has to go, and the loop checks that it is low.
  struct Case {
    const char* name;
    CacheEntry low;   // evicted
    CacheEntry high;  // kept
  };
  // The last access lies 100,000 seconds back, beyond the 86,400 second window, so a base entry
  // isn't recent unless a row changes that. Two entries of 60 bytes can't both fit in the limit of
  // 100.
  const auto base = [&](std::uint8_t root, std::uint8_t blob) {
    auto e = entry(id(root), id(0x40, blob), 60);
    e.last_accessed_at = now - 100'000;
    return e;
  };
  // Takes the entry by value, so an edit touches only the copy that goes into the row.
  const auto with = [](CacheEntry e, const std::function<void(CacheEntry&)>& edit) {
    edit(e);
    return e;
  };
  // The rows for the hints, the served count and the older access give the evicted entry root 2
  // and the kept one root 1. The tie-break on the smaller root would pick the other entry, so
  // these rows pass only if the tested field is compared before the root. In the first row the
  // evicted entry has the larger blob ID, which shows that the root is compared before the blob.
  const std::vector<Case> cases{
      {"smaller root", base(1, 2), base(2, 1)},
      {"same root, smaller blob ID", base(1, 1), base(1, 2)},
      {"retained for offline goes last",
       with(base(2, 1),
            [&](CacheEntry& e) {
              // A high served count and an access right now both speak for keeping this entry, yet
              // it goes, because the offline hint of the other one outranks them.
              e.served_count = 1'000;
              e.last_accessed_at = now;
            }),
       with(base(1, 2), [](CacheEntry& e) { e.hints.retain_for_offline = true; })},
      {"under-replicated after", base(2, 1), with(base(1, 2), [](CacheEntry& e) { e.hints.under_replicated = true; })},
      {"prefetched after", base(2, 1), with(base(1, 2), [](CacheEntry& e) { e.hints.prefetched = true; })},
      {"accessed exactly a day ago is recent",
       with(base(1, 1), [&](CacheEntry& e) { e.last_accessed_at = now - 86'401; }),
       with(base(1, 2), [&](CacheEntry& e) { e.last_accessed_at = now - 86'400; })},
      {"an access in the future is recent", base(1, 1),
       with(base(1, 2), [&](CacheEntry& e) { e.last_accessed_at = now + 50; })},
      {"fewer served first", with(base(2, 1), [](CacheEntry& e) { e.served_count = 1; }),
       with(base(1, 2), [](CacheEntry& e) { e.served_count = 2; })},
      {"older access first", with(base(2, 1), [&](CacheEntry& e) { e.last_accessed_at = now - 200'000; }), base(1, 2)},
  };
  for (const auto& c : cases) {
    CacheIndex index;
    put(index, c.low);
    put(index, c.high);
    // 60 + 60 bytes against a limit of 100: one goes.
    auto evicted = evict_cache_entries(index, 100, 4'096, now, {});
    ASSERT_TRUE(evicted) << c.name;
    // Comparing the whole list also checks that eviction stops as soon as the rest fits: 120 bytes
    // become 60, which is under 100.
    EXPECT_EQ(*evicted, std::vector<Bytes32>{c.low.blob_id}) << c.name;
    EXPECT_TRUE(index.entries.contains(c.high.blob_id)) << c.name;
  }
}

TEST(PrefetchCacheIndex, EvictionLimitsCompletionsAndProtection) {
  const Bytes32 a = id(1);
  const Bytes32 b = id(2);
  CacheIndex index;
  put(index, entry(a, id(0x40, 1), 60));
  // Covers root a only as an additional root. Its served count of 9 makes the 60 byte entry go
  // first, and the total of 110 then falls to 50.
  auto shared = entry(b, id(0x40, 2), 50);
  shared.additional_content_roots = {a};
  shared.served_count = 9;
  put(index, shared);
  index.complete_content_roots = {a, b};
  // Evicting the first entry removes a's completion although the second still covers it.
  auto evicted = evict_to_cache_limits(index, 100, 0);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, std::vector<Bytes32>{id(0x40, 1)});
  // Root b stays complete because no blob that covers it was evicted.
  EXPECT_EQ(index.complete_content_roots, std::set<Bytes32>{b});

  // The entry cap alone.
  CacheIndex many;
  // One byte per entry and the largest possible byte limit below leave the number of entries as
  // the only reason to evict.
  for (std::uint16_t n = 0; n < 4'098; ++n) put(many, entry(a, id(0x41, n), 1));
  auto capped = evict_cache_entries(many, ~std::uint64_t{0}, 4'096, 0, {});
  ASSERT_FALSE(capped);  // 4,098 entries break validation first
  // Dropping two entries by hand leaves 4,096, the most that validation accepts, so the next call
  // gets as far as evicting.
  many.entries.erase(many.entries.begin());
  many.entries.erase(many.entries.begin());
  // 4,096 entries against a cap of 4,000 means 96 evictions.
  EXPECT_EQ(evict_cache_entries(many, ~std::uint64_t{0}, 4'000, 0, {}).value().size(), 96U);

  // Only protected entries left.
  CacheIndex guarded;
  put(guarded, entry(a, id(0x42, 1), 60));
  put(guarded, entry(a, id(0x42, 2), 60));
  put(guarded, entry(a, id(0x42, 3), 60));
  // The three entries add up to 180 bytes. Evicting the unprotected one leaves 120, still over
  // 100, and the other two may not go. The failure doesn't roll back that eviction, so a caller
  // has to treat the index as changed even when it gets an error.
  auto refused = evict_cache_entries(guarded, 100, 4'096, 0, {id(0x42, 2), id(0x42, 3)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "storage error: cache limits cannot evict protected content");
  EXPECT_EQ(guarded.entries.size(), 2U);  // the unprotected one went first
}

TEST(PrefetchCacheIndex, CompletionsWithoutTheirBlobsArePruned) {
  const Bytes32 a = id(1);
  const Bytes32 b = id(2);
  const Bytes32 c = id(3);
  CacheIndex index;
  put(index, entry(a, id(0x40, 1)));
  put(index, entry(c, id(0x40, 3)));
  // Roots a and b survive the pruning and c does not. The blob of b isn't cached but is passed in
  // as known. The entry c does have, blob 3, is no help, since its descriptor asks for blob 1.
  index.complete_content_roots = {a, b, c};
  index.complete_content_descriptors[a] = {descriptor(a, id(0x40, 1))};  // cached under a
  index.complete_content_descriptors[b] = {descriptor(b, id(0x40, 9))};  // known
  index.complete_content_descriptors[c] = {descriptor(c, id(0x40, 1))};  // cached, but under a only
  // The return value tells whether anything was pruned, so the same call further down, with
  // nothing left to drop, returns false.
  EXPECT_TRUE(prune_cache_completions(index, {id(0x40, 9)}));
  EXPECT_EQ(index.complete_content_roots, (std::set<Bytes32>{a, b}));
  EXPECT_FALSE(index.complete_content_descriptors.contains(c));
  EXPECT_FALSE(prune_cache_completions(index, {id(0x40, 9)}));
  // Returns whether an entry was there to remove. Removal and pruning are separate steps: root a
  // stays complete here although its only blob has just gone.
  EXPECT_TRUE(remove_cache_entry(index, id(0x40, 1)));
  EXPECT_FALSE(remove_cache_entry(index, id(0x40, 1)));
  EXPECT_EQ(index.complete_content_roots, (std::set<Bytes32>{a, b}));  // left alone
}

TEST(PrefetchCacheIndex, PrefetchedContentAndEvictionCandidates) {
  const Bytes32 listed = id(1);      // complete with a descriptor list
  const Bytes32 single = id(2);      // complete without: its first prefetched entry
  const Bytes32 incomplete = id(3);  // prefetched but not complete: nothing
  const Bytes32 own = id(4);         // complete, every blob known
  CacheIndex index;
  auto listed_entry = entry(listed, id(0x40, 1));
  listed_entry.hints.prefetched = true;
  listed_entry.last_accessed_at = 500;
  put(index, listed_entry);
  // Blob 2 gets size 22 and last use 200, blob 3 gets size 23 and last use 300. The size
  // identifies the blob chosen for the plan, and the later time is the one that ranks the root.
  for (std::uint8_t n : {2, 3}) {
    auto e = entry(single, id(0x40, n), 20 + n);
    e.hints.prefetched = true;
    e.last_accessed_at = 100 * n;
    put(index, e);
  }
  auto incomplete_entry = entry(incomplete, id(0x40, 4));
  incomplete_entry.hints.prefetched = true;
  put(index, incomplete_entry);
  index.complete_content_roots = {listed, single, own};
  // Blob 7 has no entry in the index. The plan and the eviction candidates still carry the full
  // descriptor list, not just its cached part.
  index.complete_content_descriptors[listed] = {descriptor(listed, id(0x40, 1)), descriptor(listed, id(0x40, 7))};
  // No entry covers this root; its descriptor alone keeps the index valid.
  index.complete_content_descriptors[own] = {descriptor(own, id(0x50, 1))};
  ASSERT_EQ(validation_error(index), "");

  const auto plan = prefetched_content(index).value();
  // The three roots are listed, single and own. Being known elsewhere doesn't take own out of the
  // plan, only out of the candidates below.
  ASSERT_EQ(plan.size(), 3U);
  EXPECT_EQ(plan.at(listed), index.complete_content_descriptors.at(listed));
  // Without a descriptor list the plan falls back to one descriptor built from the entry with the
  // lowest blob ID, so blob 3 doesn't appear.
  EXPECT_EQ(plan.at(single), std::vector<ContentDescriptor>{descriptor(single, id(0x40, 2), 22)});
  EXPECT_FALSE(plan.contains(incomplete));

  // Holds the one blob that own describes, which is what keeps that root from being offered for
  // eviction.
  const std::set<Bytes32> known{id(0x50, 1)};
  // single (last use 300) before listed (500); own never; the root being registered never.
  EXPECT_EQ(prefetch_eviction_candidates(index, id(9), known).value(),
            (std::vector<EvictionCandidate>{{single, {id(0x40, 2)}}, {listed, {id(0x40, 1), id(0x40, 7)}}}));
  EXPECT_EQ(prefetch_eviction_candidates(index, single, known).value(),
            (std::vector<EvictionCandidate>{{listed, {id(0x40, 1), id(0x40, 7)}}}));
  // Equal last use: ascending root.
  index.entries.at(id(0x40, 1)).last_accessed_at = 300;
  // Both roots now have 300 as their latest use, so the smaller root, listed, moves ahead of
  // single.
  const auto tied = prefetch_eviction_candidates(index, id(9), known).value();
  ASSERT_EQ(tied.size(), 2U);
  EXPECT_EQ(tied[0].content_root, listed);
}

}  // namespace prefetch_cache_index_test
}  // namespace ruded::data_plane
