// One program per data folder: the process that works on a data folder holds an exclusive
// lock on its file "instance.lock" from before anything reads or sweeps the folder until it
// ends. Two copies on one folder would each publish, delegate or sweep as if alone, and
// damage what the other wrote.
//
// The lock is an open-file-description lock (fcntl F_OFD_SETLK) on the whole file: taken
// without waiting, held by the descriptor, released by the kernel when the process ends
// however it ends, and not inherited by the programs the process starts (the descriptor is
// close-on-exec). On an NFS home it is a lock the server keeps, so a copy on another machine
// sees it too (unless the home is mounted with local locks, "nolock" or "local_lock=posix").
// The file itself is never removed; an empty one is a folder nobody holds.
//
// The holder writes one line into the file: "ruded-instance-v1 <boot id> <process id> <session
// bus id>", so a second copy can tell a holder on this machine and in its own desktop session
// (which it can hand over to) from one it cannot reach. The line is advisory; the lock alone
// decides.
//
// Blocking file-system calls; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native/error/native_error.hpp"

namespace ruded::platform {

inline constexpr std::string_view kDataFolderLockFile = "instance.lock";

// The held lock; moving it hands the lock on, destroying it releases the lock.
class DataFolderLock {
 public:
  DataFolderLock() = default;
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What the lock file says of the process that holds it.
struct LockHolder {
  std::string boot_id;
  long process_id = 0;
  std::string session_bus;  // empty: it has no session bus
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// This process as a holder: this boot of this machine, its process id, and `session_bus`.
[[nodiscard]] LockHolder this_process(std::string_view session_bus);

// Takes the lock of `data_dir` without waiting (the lock file is created 0600 when missing)
// and records `holder` in it. Nothing, not an error, when another process holds it; the
// system's error when the file cannot be opened or the file system refuses locks (for
// example "No locks available" on an NFS mount whose lock service is down).
[[nodiscard]] Result<std::optional<DataFolderLock>> try_lock_data_folder(const std::filesystem::path& data_dir,
                                                                         const LockHolder& holder);

// The holder the lock file names; nothing when the file is missing, empty or unreadable.
[[nodiscard]] std::optional<LockHolder> read_lock_holder(const std::filesystem::path& data_dir);

// Whether `holder` is a live process of this boot of this machine in the session `bus`.
[[nodiscard]] bool holder_in_this_session(const LockHolder& holder, std::string_view bus);

}  // namespace ruded::platform
