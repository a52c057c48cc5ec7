// The registration of a newly published chapter with the peer data plane: the publication
// starts it and never waits for it, and its outcome never changes the publication's result.
//
// The job owns its own reference to each of DataPlaneState's nine shared parts (a copy of
// the state), so it reaches the data plane after the publishing command has returned; the
// generation it was made under, read by the caller, so a data plane stopped or restarted
// meanwhile is left alone; and a copy of the signed chapter manifest. The data plane
// implements DataPlaneRegistration (manifest_registration(), app/data_plane/): it compares
// the generations, registers the manifest's content, and keeps any failure as its last
// registration error ("Data-plane registration skipped: <cause>").
#pragma once

#include <cstdint>
#include <memory>

#include "app/shell/background_tasks.hpp"
#include "app/state/data_plane_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/manifests/manifest_files.hpp"

namespace ruded::app {

struct DataPlaneRegistrationJob {
  DataPlaneState state;
  std::uint64_t generation = 0;
  manifests::SignedChapterManifest manifest;
};

class DataPlaneRegistration {
 public:
  virtual ~DataPlaneRegistration() = default;
  // Runs once per job in its background task; reports to no one.
  [[nodiscard]] virtual async::awaitable<void> register_data_plane_manifests(DataPlaneRegistrationJob job) = 0;
};

// A registration that does nothing, for publications with no data plane to reach (the
// publishing tests').
[[nodiscard]] std::shared_ptr<DataPlaneRegistration> no_data_plane_registration();

// Makes the job and starts its task in `tasks`; returns at once, takes no lock.
void spawn_data_plane_registration(BackgroundTasks& tasks, std::shared_ptr<DataPlaneRegistration> registration,
                                   const DataPlaneState& state, std::uint64_t generation,
                                   manifests::SignedChapterManifest manifest);

}  // namespace ruded::app
