/*
 * Supplies a data plane stop that ignores its arguments and reports success without suspending for
 * any work.
 */
#include "app/backup/data_plane_stop.hpp"

namespace ruded::app {

namespace {

class NothingToStop final : public DataPlaneRestoreStop {
 public:
  async::awaitable<std::expected<void, std::string>> stop_data_plane_for_restore(DataPlaneState&,
                                                                                 std::string) override {
    co_return std::expected<void, std::string>{};
  }
};

}  // namespace

DataPlaneRestoreStop& no_data_plane_to_stop() {
  // Function-local static: built on first use, so the returned reference outlives the call.
  static NothingToStop none;
  return none;
}

}  // namespace ruded::app
