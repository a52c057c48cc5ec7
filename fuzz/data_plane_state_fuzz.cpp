// Any bytes as each of the data plane's state files kept between runs, through what the start
// and the restore do with them: the provider records store "data-plane-providers.cbor"
// (canonical reading, the store's rules, pruning at a clock) and the prefetch cache index
// "data-plane-cache.cbor" (its rules, reconciliation with known content, eviction to a
// budget, what it offers for registration). No crash, no undefined behaviour; what is kept
// still keeps the rules and writes back canonically; eviction leaves the index within its
// limits.
//
// RUDED_FUZZ_WRITE_SEEDS=<dir> writes a store and an index that keep the rules into <dir> and
// exits: how fuzz/corpus/data_plane_state_fuzz was made.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "native/data_plane/content_descriptor.hpp"
#include "native/data_plane/prefetch_cache_index.hpp"
#include "native/data_plane/provider_records.hpp"
#include "native/records/canonical.hpp"

using namespace ruded;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::uint64_t kNow = 1'700'000'000;

template <class T>
void writes_back(const T& value) {
  auto bytes = records::to_canonical_cbor(value);
  check(bytes.has_value());
  auto again = records::from_canonical_cbor<T>(*bytes);
  check(again.has_value() && *again == value);
}

void providers(ByteView input) {
  auto store = records::from_canonical_cbor<records::ProviderRecordStore>(input);
  if (!store || !data_plane::validate_provider_store(*store)) return;
  data_plane::prune_provider_store(*store, kNow);
  check(data_plane::validate_provider_store(*store).has_value());
  writes_back(*store);
}

void cache_index(ByteView input) {
  auto index = records::from_canonical_cbor<data_plane::CacheIndex>(input);
  if (!index) return;
  (void)data_plane::validate_cache_index(*index);
  (void)data_plane::prefetched_content(*index);
  std::set<Bytes32> known;
  if (!index->entries.empty()) known.insert(index->entries.begin()->first);
  (void)data_plane::prefetch_eviction_candidates(*index, Bytes32{}, known);
  for (const Bytes32& blob_id : known) (void)data_plane::remove_cache_entry(*index, blob_id);
  (void)data_plane::prune_cache_completions(*index, known);
  const std::uint64_t budget = input.size() * 1'000;
  auto evicted = data_plane::evict_to_cache_limits(*index, budget, kNow);
  if (!evicted) return;
  check(data_plane::validate_cache_index(*index).has_value());
  check(index->entries.size() <= data_plane::kMaxCacheEntries);
  std::uint64_t total = 0;
  for (const auto& [blob_id, entry] : index->entries) {
    total = entry.size_bytes > budget - std::min(total, budget) ? budget + 1 : total + entry.size_bytes;
  }
  check(total <= budget);
  writes_back(*index);
}

Bytes32 filled(std::uint8_t byte) {
  Bytes32 value{};
  value.fill(byte);
  return value;
}

template <class T>
void write_seed(const std::string& dir, const std::string& name, const T& value) {
  auto bytes = records::to_canonical_cbor(value);
  check(bytes.has_value());
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* seeds = std::getenv("RUDED_FUZZ_WRITE_SEEDS");
  if (seeds == nullptr) return 0;
  records::ProviderRecordStore store;
  for (std::uint8_t i = 1; i <= 2; ++i) {
    const records::ProviderRecord record{filled(0xc0), filled(i), i, kNow - 600, kNow + 3'000};
    store.records[record.content_root][record.endpoint_id] = record;
  }
  store.verified_holders[filled(0xc0)][filled(0x01)] = kNow - 60;
  check(data_plane::validate_provider_store(store).has_value());
  write_seed(seeds, "providers", store);

  data_plane::CacheIndex index;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    records::CacheEntry entry;
    entry.content_root = filled(0xc0 + i % 2);
    if (i == 3) entry.additional_content_roots = {filled(0xc0)};
    entry.blob_id = filled(0xb0 + i);
    entry.size_bytes = 1'000u * i;
    entry.verified_at = kNow - 3'600;
    entry.last_accessed_at = kNow - 100u * i;
    entry.served_count = i;
    entry.hints = {.retain_for_offline = i == 1, .prefetched = i != 1, .under_replicated = i == 2};
    index.entries.emplace(entry.blob_id, entry);
  }
  index.complete_content_roots = {filled(0xc0), filled(0xc1)};
  auto descriptor = data_plane::single_blob_descriptor(filled(0xc1), filled(0xb1), 1'000);
  check(descriptor.has_value());
  index.complete_content_descriptors[filled(0xc1)] = {*descriptor};
  check(data_plane::validate_cache_index(index).has_value());
  write_seed(seeds, "cache-index", index);
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  providers(input);
  cache_index(input);
  return 0;
}
