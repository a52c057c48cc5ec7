// The one way a run of the data plane ends.
//
// A shutdown saves the evidence first, while the transport still stands, then retires the
// run (generation one higher, registered_content emptied, `running` emptied) and only then
// tears the transport down; a failed save never stops the teardown, and registration_errors
// is kept. Work that captured an older generation finds its run gone and does nothing.
//
// Callers hold operation_lock around shutdown_data_plane (stop_running_data_plane takes it);
// no DataPlaneState lock is held while the evidence is written or the transport closes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/backup/data_plane_stop.hpp"
#include "app/data_plane/provider_evidence.hpp"
#include "app/data_plane/running_data_plane.hpp"
#include "app/state/data_plane_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"

namespace ruded::app {

struct ShutdownOutcome {
  enum class Kind { EvidenceSaveFailed, ShutdownWarning, Clean };
  Kind kind = Kind::Clean;
  std::string text;      // EvidenceSaveFailed, ShutdownWarning
  bool stopped = false;  // Clean: a running data plane was torn down
  friend bool operator==(const ShutdownOutcome&, const ShutdownOutcome&) = default;
};

// Ends one run's transport: registration canceled, the announcement queue closed, the stop
// signal fired, the holder task cancelled and awaited, the router shut down, the endpoint
// closed gracefully. The router's failure is the result ("network error: ...").
[[nodiscard]] async::awaitable<Result<void>> shutdown_transport(RunningDataPlane& running);

// With an expected generation that is no longer current: Clean{false} and nothing touched.
[[nodiscard]] async::awaitable<ShutdownOutcome> shutdown_data_plane(std::optional<std::uint64_t> expected_generation,
                                                                    DataPlaneState& state);

// shutdown_data_plane without an expected generation, under operation_lock.
[[nodiscard]] async::awaitable<ShutdownOutcome> stop_running_data_plane(DataPlaneState& state);

// The restore's wording: a failed save refuses ("<label> could not stop the data plane
// before replacing persisted state: <text>"); a warning goes to standard error.
[[nodiscard]] std::expected<void, std::string> map_restore_shutdown_outcome(std::string_view label,
                                                                            const ShutdownOutcome& outcome);

// The stop before a publisher backup restore replaces persisted state.
class DataPlaneStopForRestore final : public DataPlaneRestoreStop {
 public:
  [[nodiscard]] async::awaitable<std::expected<void, std::string>> stop_data_plane_for_restore(
      DataPlaneState& state, std::string reason) override;
};

[[nodiscard]] DataPlaneRestoreStop& data_plane_stop_for_restore();

}  // namespace ruded::app
