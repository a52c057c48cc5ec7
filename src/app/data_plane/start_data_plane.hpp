// start_data_plane: one run of the QUIC data plane under the device's endpoint key, with the
// provider evidence kept from earlier runs, and the restore task that brings it up to date.
//
// The author application starts without the reader's seeding preferences: a prefetch cache
// budget of 256 MiB and no Wi-Fi-only monitor. A start while a run exists changes nothing and
// answers the status. Every bind raises the generation and empties both registration maps,
// so nothing recorded for an earlier run is shown or acted on for this one.
//
// Lock order: the reader network's lock for the whole command, then operation_lock and
// `running` while the run is looked for, bound and stored (released before the restore is
// spawned and the status built). A failure leaves DataPlaneState as it was and starts no
// task; what stays is a key store entry written, the data directory made, an unusable
// providers file deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/data_plane/data_plane_contract.hpp"
#include "app/data_plane/running_data_plane.hpp"
#include "app/key_store/key_store.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/state/device_vault.hpp"
#include "app/state/reader_network_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

inline constexpr std::uint64_t kAuthorPrefetchCacheBudget = 268'435'456;
inline constexpr std::string_view kInvalidEndpointKey = "Invalid data-plane endpoint key.";

// The restore task of one run, spawned detached by the start.
struct DataPlaneRestoreJob {
  std::filesystem::path data_directory;
  DataPlaneState state;  // shares the cells
  std::uint64_t generation = 0;
  ContentStorageState storage_locks;  // shares the locks
  std::uint64_t cache_budget = 0;
};

struct DataPlaneStartInputs {
  std::filesystem::path data_directory;
  DataPlaneState& data_plane;
  ReaderNetworkState& reader_network;
  const ContentStorageState& content_storage;
  const DeviceVault& device_vault;
  KeyStore& key_store;
};

struct DataPlaneStartServices {
  DataPlaneStartServices() = default;  // not an aggregate (awaitable.hpp)
  DataEndpointServices endpoint;
  // Starts the job's restore task without waiting for it.
  std::function<void(DataPlaneRestoreJob)> spawn_restore;
};

[[nodiscard]] async::awaitable<std::expected<contract::DataPlaneStatus, std::string>> start_data_plane(
    DataPlaneStartInputs inputs, DataPlaneStartServices services);

}  // namespace ruded::app
