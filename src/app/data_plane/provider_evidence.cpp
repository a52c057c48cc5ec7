/*
 * Saves the live provider store to disk and adds holder observations to that same store. A save
 * copies the store under nested locks, releases them, then checks, encodes and writes the copy, so
 * new observations do not wait for file work. Both paths meet at the store's lock, so a copy holds
 * an observation whole or not at all.
 */
#include "app/data_plane/provider_evidence.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "app/data_plane/running_data_plane.hpp"
#include "app/data_plane/state_files.hpp"
#include "native/data_plane/provider_records.hpp"
#include "native/files/state_file.hpp"
#include "native/records/canonical.hpp"

namespace ruded::app {

async::awaitable<std::expected<bool, std::string>> save_provider_evidence(std::uint64_t generation,
                                                                          const DataPlaneState& state) {
  // Held through the write, so two saves cannot overlap and leave an older copy on top of a newer
  // one.
  auto persisting = co_await state.persistence_lock->lock();
  std::filesystem::path path;
  records::ProviderRecordStore copy;
  {
    auto running = co_await state.running->lock();
    // A start moves the generation while it holds this same lock, so the test and the run it
    // speaks for cannot drift apart before the copy is taken.
    if (!*running || state.generation->load() != generation) co_return false;
    {
      auto file = co_await state.provider_file->lock();
      if (!file->path) co_return true;
      path = *file->path;
    }
    const data_plane::ProviderState provider = (*running)->provider_state;
    auto store = co_await provider.provider_store->lock();
    copy = *store;
  }
  // A start refuses records that fail this check, so a bad store is stopped here and the file
  // already on disk stays as it was.
  if (auto valid = data_plane::validate_provider_store(copy); !valid)
    co_return std::unexpected(valid.error().display());
  auto bytes = records::to_canonical_cbor(copy);
  if (!bytes) co_return std::unexpected(bytes.error().display());
  if (bytes->size() > kStateFileSizeLimit) co_return std::unexpected(std::string(kProviderRecordsTooLarge));
  if (auto written = co_await files::write_state_file(path, *bytes); !written) {
    co_return std::unexpected(written.error().display());
  }
  co_return true;
}

async::awaitable<Result<bool>> record_holder_observation(const data_plane::ProviderState& state, Bytes32 content_root,
                                                         Bytes32 holder, std::uint64_t observed_at, std::uint64_t now) {
  auto store = co_await state.provider_store->lock();
  data_plane::prune_provider_store(*store, now);
  co_return data_plane::record_verified_holder(*store, content_root, holder, observed_at, now);
}

}  // namespace ruded::app
