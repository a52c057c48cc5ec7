// What the publisher backup import needs of the peer data plane: stopping it before the
// persisted state it serves is replaced. The data plane implements DataPlaneRestoreStop
// (data_plane_stop_for_restore(), data_plane/data_plane_shutdown.hpp), which
// register_backup_commands passes; no_data_plane_to_stop() is for tests without a data plane.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/state/data_plane_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

class DataPlaneRestoreStop {
 public:
  virtual ~DataPlaneRestoreStop() = default;
  // Stops a running data plane as stop_data_plane does. Fails with "<reason> could not stop
  // the data plane before replacing persisted state: <cause>".
  [[nodiscard]] virtual async::awaitable<std::expected<void, std::string>> stop_data_plane_for_restore(
      DataPlaneState& state, std::string reason) = 0;
};

// The stop while no data plane exists: succeeds at once.
[[nodiscard]] DataPlaneRestoreStop& no_data_plane_to_stop();

}  // namespace ruded::app
