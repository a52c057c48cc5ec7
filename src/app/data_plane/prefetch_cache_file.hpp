// The prefetch cache index file "data-plane-cache.cbor" at a data-plane start: loaded,
// reconciled with the device's own content (the known blob set), evicted down to the cache
// budget and the entry cap, and written back when that changed it.
//
// Deleting is narrow, because the known set can be incomplete (a restored older backup
// brings back older manifests but no blobs, so newer chapters' pages are unknown then): a
// blob file is deleted only when a decoded index lists it, as an evicted entry, and it is
// not known content. An index that is missing leaves the blob directory alone; one that is
// oversized, undecodable or breaks a rule is deleted, and only the index file goes. Files no
// index accounts for stay.
//
// Run by the restore while it holds the content-storage locks, so nothing else writes the
// index or the blob directory meanwhile. File work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/data_plane/prefetch_cache_index.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::app {

inline constexpr std::string_view kCacheIndexFileName = "data-plane-cache.cbor";
inline constexpr std::string_view kCacheIndexTooLarge = "The prefetch cache index exceeds its size limit.";

// The reconciled index (the empty index when none could be loaded), or an error text.
[[nodiscard]] async::awaitable<std::expected<data_plane::CacheIndex, std::string>> save_prefetch_cache_index(
    std::filesystem::path data_dir, std::uint64_t now, std::uint64_t cache_byte_budget, std::filesystem::path blobs_dir,
    std::set<Bytes32> known);

// Deletes the index file; a missing one counts as deleted.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> discard_prefetch_cache_index(
    std::filesystem::path data_dir);

}  // namespace ruded::app
