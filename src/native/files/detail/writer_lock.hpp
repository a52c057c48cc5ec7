// The state-file writer's one process-wide, first-in first-out asynchronous lock. A single
// write and a whole set each hold it across their one blocking step, so no other state-file
// write lands inside either. Private to native/files.
#pragma once

#include "native/async/async_mutex.hpp"

namespace ruded::files::detail {

[[nodiscard]] async::AsyncMutex& state_file_writer_lock();

}  // namespace ruded::files::detail
