// NativeFileReadState: the open native file reads (picked files read through the core in
// chunks), one table per process, empty at start-up, in memory only. The table is guarded
// by a blocking mutex, never held across an await: it is used from blocking tasks and from
// the inline discard command. A blocking task that works on the table holds its own
// reference to it. The commands are in app/native_file_read/.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/files/file_system.hpp"

namespace ruded::app {

// One open read. Invariant: position <= size; position is also the file's own read position.
struct NativeFileRead {
  std::unique_ptr<PickedFile> file;  // closed when the entry leaves the table
  std::uint64_t size = 0;            // the size the page declared
  std::uint64_t position = 0;        // bytes handed out so far
};

struct NativeFileReadTable {
  std::mutex mutex;
  std::map<std::string, NativeFileRead> reads;  // read token -> open read
  // Numbers the read tokens ("native-file-<n>"), from 1; advanced by every begin that opened its file.
  std::atomic<std::uint64_t> next_token_number{1};
};

struct NativeFileReadState {
  std::shared_ptr<NativeFileReadTable> table = std::make_shared<NativeFileReadTable>();
};

}  // namespace ruded::app
