// The seven managed state objects: exactly one of each per process, built empty at start-up
// in this order and handed to commands as shared references. They are never replaced; only
// their contents change.
#pragma once

#include <memory>

#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/state/device_vault.hpp"
#include "app/state/native_file_read_state.hpp"
#include "app/state/reader_network_state.hpp"
#include "app/state/updater_state.hpp"

namespace ruded::app {

struct ManagedStates {
  std::shared_ptr<AuthorNetworkState> author_network;
  std::shared_ptr<ReaderNetworkState> reader_network;
  std::shared_ptr<ContentStorageState> content_storage;
  std::shared_ptr<DataPlaneState> data_plane;
  std::shared_ptr<NativeFileReadState> native_file_read;
  std::shared_ptr<DeviceVault> device_vault;
  std::shared_ptr<UpdaterState> updater;
};

// `reader_role` goes into DeviceVault and UpdaterState only (false in this build).
[[nodiscard]] ManagedStates build_managed_states(bool reader_role);

}  // namespace ruded::app
