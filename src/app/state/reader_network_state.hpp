// ReaderNetworkState: the reader role's network state, one per process, built empty at
// start-up. This build registers no reader command; only start_data_plane, stop_data_plane
// and apply_update take it. Seven asynchronous mutexes, built in this order:
//   network_lock           no data; held for a whole data-plane start or stop
//   reader_operation_lock  no data
//   reader_record          an optional record of the reader role
//   reader_flag            false at start-up
//   network_session        held while a reader network operation runs
//   reader_extra_record    a further optional record of the reader role
//   reader_entries         an ordered map, empty at start-up
// The reader role defines the records and the roles of the unnamed members.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "native/async/async_mutex.hpp"

namespace ruded::app {

struct ReaderRecord;
struct ReaderNetworkSession;
struct ReaderExtraRecord;
struct ReaderEntry;

struct ReaderNetworkState {
  async::AsyncMutex network_lock;
  async::AsyncMutex reader_operation_lock;
  async::AsyncMutexCell<std::shared_ptr<ReaderRecord>> reader_record;
  async::AsyncMutexCell<bool> reader_flag{false};
  async::AsyncMutexCell<std::shared_ptr<ReaderNetworkSession>> network_session;
  async::AsyncMutexCell<std::shared_ptr<ReaderExtraRecord>> reader_extra_record;
  async::AsyncMutexCell<std::map<std::string, std::shared_ptr<ReaderEntry>>> reader_entries;
};

}  // namespace ruded::app
