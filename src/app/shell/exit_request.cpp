/*
 * Holds one process-wide exit handler that can be replaced or withdrawn at run time.
 */
#include "app/shell/exit_request.hpp"

#include <mutex>

namespace ruded::app {
namespace {
std::mutex exit_mutex;
std::function<void()> exit_handler;  // guarded by exit_mutex
}  // namespace

void set_exit_handler(std::function<void()> handler) {
  std::lock_guard lock(exit_mutex);
  exit_handler = std::move(handler);
}

bool request_app_exit() {
  std::function<void()> handler;
  {
    std::lock_guard lock(exit_mutex);
    // The copy lets the handler run with the mutex released, so it may itself call
    // set_exit_handler without deadlock.
    handler = exit_handler;
  }
  if (!handler) return false;
  handler();
  return true;
}

}  // namespace ruded::app
