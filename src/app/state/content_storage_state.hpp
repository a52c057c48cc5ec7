// ContentStorageState: three shared asynchronous mutexes without data, built in this order:
//   publication_lock  held while a chapter is published; the draft commands and
//                     discard_staged_chapter_pages take it too, always before AuthorNetworkState's
//                     operation_lock
//   prefetch_lock     held while a reader prefetch runs
//   purchase_lock     held while a content purchase runs
// Shared cells, so a background task can keep a lock after its command has returned.
#pragma once

#include <memory>

#include "native/async/async_mutex.hpp"

namespace ruded::app {

struct ContentStorageState {
  std::shared_ptr<async::AsyncMutex> publication_lock = std::make_shared<async::AsyncMutex>();
  std::shared_ptr<async::AsyncMutex> prefetch_lock = std::make_shared<async::AsyncMutex>();
  std::shared_ptr<async::AsyncMutex> purchase_lock = std::make_shared<async::AsyncMutex>();
};

}  // namespace ruded::app
