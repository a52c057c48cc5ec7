/*
 * Allocates one object of each state type and returns the shared owners; a second call would make
 * a separate set, whose locks would not exclude holders of the first.
 */
#include "app/state/managed_states.hpp"

namespace ruded::app {

ManagedStates build_managed_states(bool reader_role) {
  ManagedStates states;
  states.author_network = std::make_shared<AuthorNetworkState>();
  states.reader_network = std::make_shared<ReaderNetworkState>();
  states.content_storage = std::make_shared<ContentStorageState>();
  states.data_plane = std::make_shared<DataPlaneState>();
  states.native_file_read = std::make_shared<NativeFileReadState>();
  states.device_vault = std::make_shared<DeviceVault>(reader_role);
  states.updater = std::make_shared<UpdaterState>(reader_role);
  return states;
}

}  // namespace ruded::app
