// AuthorNetworkState: the author role's managed state, one per process, built empty at
// start-up. Five asynchronous mutexes, built in this order:
//   operation_lock          no data; held by every command that reads or changes publisher
//                           state (through require_author_service_stopped, publisher_state_guard.hpp),
//                           by the start and stop of the Author Onion Service, and taken directly
//                           by the draft, page import and staged page commands, which the running
//                           service does not stop (it never reads their files)
//   staged_page_cache       the staged chapter page last opened for chunked reading
//   preview_session         the chapter preview prepared for the author
//   wallet_send_preparation the one withdrawal prepared and awaiting confirmation
//   service_session         the running Author Onion Service; empty while it is stopped
// Lock order: ContentStorageState's publication_lock, then operation_lock, then
// service_session.
//
// The records are defined by the features that own them (publishing, wallet, sharing);
// an empty pointer is an empty slot.
#pragma once

#include <memory>

#include "native/async/async_mutex.hpp"

namespace ruded::app {

struct StagedPageCache;
struct PreviewSession;
struct WalletSendPreparation;
struct AuthorServiceSession;  // app/state/author_service_session.hpp

struct AuthorNetworkState {
  async::AsyncMutex operation_lock;
  async::AsyncMutexCell<std::shared_ptr<StagedPageCache>> staged_page_cache;
  async::AsyncMutexCell<std::shared_ptr<PreviewSession>> preview_session;
  async::AsyncMutexCell<std::shared_ptr<WalletSendPreparation>> wallet_send_preparation;
  async::AsyncMutexCell<std::shared_ptr<AuthorServiceSession>> service_session;
};

}  // namespace ruded::app
