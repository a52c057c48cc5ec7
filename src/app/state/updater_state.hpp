// UpdaterState: the updater's managed state, built in this order:
//   download_lock   no data; taken by download_update before it looks at the pending update
//   pending_update  the update candidate found by the last check; empty at start-up
//   reader_role     picks the role word of the update manifest ("author" or "reader")
#pragma once

#include <memory>
#include <string_view>

#include "native/async/async_mutex.hpp"

namespace ruded::app {

struct PendingUpdate;  // defined by the updater

struct UpdaterState {
  explicit UpdaterState(bool role_is_reader) : reader_role(role_is_reader) {}

  async::AsyncMutex download_lock;
  async::AsyncMutexCell<std::shared_ptr<PendingUpdate>> pending_update;
  const bool reader_role;

  [[nodiscard]] std::string_view role_word() const { return reader_role ? "reader" : "author"; }
};

}  // namespace ruded::app
