/*
 * Brings the prefetch cache index in line with the device's own content and the byte budget, then
 * returns it. The path is load, decode, drop known content, evict, delete the evicted blobs, and
 * write the index back if it changed. An index that cannot be decoded or evicted from is discarded
 * and an empty one returned, whereas failures of file access come back as error text.
 */
#include "app/data_plane/prefetch_cache_file.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "app/data_plane/state_files.hpp"
#include "native/error/native_error.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/file_ops.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/records/canonical.hpp"
#include "native/storage/local_blob_prune.hpp"

namespace ruded::app {

namespace {

namespace fs = std::filesystem;
using data_plane::CacheIndex;

std::expected<StateFileRead, std::string> load_index_file(const fs::path& path) {
  auto read = read_state_file_within_limit(files::system_file_ops(), path);
  if (!read) return std::unexpected(read.error().display());
  return std::move(*read);
}

CacheIndex empty_index() { return {}; }

}  // namespace

async::awaitable<std::expected<void, std::string>> discard_prefetch_cache_index(fs::path data_dir) {
  const fs::path path = data_dir / kCacheIndexFileName;
  auto removed = co_await files::remove_staged_file(path);
  if (!removed) co_return std::unexpected(removed.error().display());
  co_return std::expected<void, std::string>{};
}

async::awaitable<std::expected<CacheIndex, std::string>> save_prefetch_cache_index(fs::path data_dir, std::uint64_t now,
                                                                                   std::uint64_t cache_byte_budget,
                                                                                   fs::path blobs_dir,
                                                                                   std::set<Bytes32> known) {
  const fs::path path = data_dir / kCacheIndexFileName;
  // Capturing the path by reference works because it lives in this coroutine's frame, which stays
  // in place until the awaited read has finished.
  auto load = [&path] { return load_index_file(path); };
  auto loaded = co_await files::run_blocking_io(std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  std::optional<CacheIndex> decoded;
  if (loaded->bytes) {
    // A decoding error is not passed on; it leaves `decoded` empty and takes the same way out as
    // an oversized file.
    if (auto index = records::from_canonical_cbor<CacheIndex>(*loaded->bytes)) decoded = std::move(*index);
  }
  if (!decoded) {
    // No usable index, so nothing says which blob files are cache: they all stay.
    if (loaded->oversized || loaded->bytes) {
      if (auto discarded = co_await discard_prefetch_cache_index(data_dir); !discarded) {
        co_return std::unexpected(std::move(discarded.error()));
      }
    }
    co_return empty_index();
  }

  CacheIndex& index = *decoded;
  bool changed = false;
  // The device's own content never stays a cache entry.
  for (const Bytes32& blob_id : known) changed = data_plane::remove_cache_entry(index, blob_id) || changed;
  changed = data_plane::prune_cache_completions(index, known) || changed;
  // Must follow the removal of known content: evicted IDs have their blob files deleted below, and
  // the device's own blobs must not be among them.
  auto evicted = data_plane::evict_to_cache_limits(index, cache_byte_budget, now);
  if (!evicted) {
    if (auto discarded = co_await discard_prefetch_cache_index(data_dir); !discarded) {
      co_return std::unexpected(std::move(discarded.error()));
    }
    co_return empty_index();
  }
  for (const Bytes32& blob_id : *evicted) {
    // Listed by the index and not known content: the one kind of blob file deleted here.
    if (auto removed = co_await storage::remove_local_blob(blobs_dir, blob_id); !removed) {
      co_return std::unexpected(removed.error().display());
    }
  }
  // `changed` does not cover evictions, so they are tested separately. An index with neither is
  // not written again.
  if (changed || !evicted->empty()) {
    auto bytes = records::to_canonical_cbor(index);
    if (!bytes) co_return std::unexpected(bytes.error().display());
    // An index over the limit is refused before writing, so the file on disk stays as it was,
    // although evicted blobs are already deleted.
    if (bytes->size() > kStateFileSizeLimit) co_return std::unexpected(std::string(kCacheIndexTooLarge));
    if (auto written = co_await files::write_state_file(path, *bytes); !written) {
      co_return std::unexpected(written.error().display());
    }
  }
  // `index` is a reference into `decoded`, so without the explicit move the whole index would be
  // copied.
  co_return std::move(index);
}

}  // namespace ruded::app
