/*
 * Hands a published manifest to a registration object on a background task. The spawn function
 * bundles state, generation and manifest into one job, and a small coroutine carries that job to
 * the registration.
 */
#include "app/publishing/data_plane_registration.hpp"

#include <utility>

namespace ruded::app {

namespace {

class NoDataPlaneRegistration final : public DataPlaneRegistration {
 public:
  async::awaitable<void> register_data_plane_manifests(DataPlaneRegistrationJob) override { co_return; }
};

// Takes the shared_ptr by value so the coroutine frame keeps the registration alive until the
// awaited call ends; a reference would dangle once the spawning function returned.
async::awaitable<void> run_registration(std::shared_ptr<DataPlaneRegistration> registration,
                                        DataPlaneRegistrationJob job) {
  co_await registration->register_data_plane_manifests(std::move(job));
}

}  // namespace

std::shared_ptr<DataPlaneRegistration> no_data_plane_registration() {
  static const auto none = std::make_shared<NoDataPlaneRegistration>();
  return none;
}

void spawn_data_plane_registration(BackgroundTasks& tasks, std::shared_ptr<DataPlaneRegistration> registration,
                                   const DataPlaneState& state, std::uint64_t generation,
                                   manifests::SignedChapterManifest manifest) {
  DataPlaneRegistrationJob job{state, generation, std::move(manifest)};
  tasks.spawn(run_registration(std::move(registration), std::move(job)));
}

}  // namespace ruded::app
