/*
 * Lets one process at a time claim a data folder and tells the others who has it. Taking the lock
 * opens the file, locks it without waiting and then writes the holder's line. A process that gets
 * no lock can read that line and test whether it names a live process in its own session. The line
 * outlives its writer, so it proves nothing until that test is made.
 */
#include "platform/data_folder_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace ruded::platform {

namespace {

constexpr std::string_view kRecordTag = "ruded-instance-v1";
constexpr std::size_t kMaxRecordBytes = 512;

std::string boot_id() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  return id;
}

// A word of the record: printable ASCII without spaces, so the line splits back as written.
bool plain_word(std::string_view word) {
  for (const char c : word) {
    if (c <= ' ' || c > '~') return false;
  }
  // An empty word would shift the fields after it when the line is split, so the caller writes "?"
  // in its place.
  return !word.empty() && word.size() <= 128;
}

std::string record_of(const LockHolder& holder) {
  std::string line(kRecordTag);
  // Process 4312 without a session bus gives "ruded-instance-v1 <boot id> 4312 -"; the dash keeps
  // the fourth word present for the reader.
  for (const std::string& word : {holder.boot_id, std::to_string(holder.process_id),
                                  holder.session_bus.empty() ? std::string("-") : holder.session_bus}) {
    line += ' ';
    line += plain_word(word) ? word : std::string("?");
  }
  line += '\n';
  return line;
}

int open_lock_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kDataFolderLockFile;
  // Never through a link: the record is written into whatever this opens.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

LockHolder this_process(std::string_view session_bus) {
  return {.boot_id = boot_id(), .process_id = static_cast<long>(::getpid()), .session_bus = std::string(session_bus)};
}

Result<std::optional<DataFolderLock>> try_lock_data_folder(const std::filesystem::path& data_dir,
                                                           const LockHolder& holder) {
  const int fd = open_lock_file(data_dir);
  if (fd < 0) return fail(NativeError::from_errno(errno));
  // Owns the descriptor from here on, so every early return below closes it.
  DataFolderLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(NativeError::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return fail(NativeError::from_errno(EINVAL));
  // Zeroed as a whole because open-file-description locks require l_pid to be 0.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however far the file grows
  if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::optional<DataFolderLock>();
    return fail(NativeError::from_errno(errno));
  }
  // Only the holder writes the record; the lock is as good without it.
  const std::string record = record_of(holder);
  // Runs only once the lock is held, or it would erase another holder's line. Truncating first
  // keeps the tail of a longer old record from staying behind a shorter new one.
  const bool recorded =
      ::ftruncate(fd, 0) == 0 && ::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
  (void)recorded;
  return std::optional<DataFolderLock>(std::move(lock));
}

std::optional<LockHolder> read_lock_holder(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kDataFolderLockFile;
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::array<char, kMaxRecordBytes> buffer{};
  // No lock is taken, so this can fall between the holder's truncate and write; the empty file
  // then reads as no holder. The longest record is 17 + 3 × 129 + 1 = 405 bytes, which fits the
  // buffer.
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::istringstream line(std::string(buffer.data(), static_cast<std::size_t>(got)));
  std::string tag, pid, bus;
  LockHolder holder;
  if (!(line >> tag >> holder.boot_id >> pid >> bus) || tag != kRecordTag) return std::nullopt;
  // The whole word must be a number, so "43x" is refused. Zero and negative values are too,
  // because kill would take them for process groups.
  const auto parsed = std::from_chars(pid.data(), pid.data() + pid.size(), holder.process_id);
  if (parsed.ec != std::errc() || parsed.ptr != pid.data() + pid.size() || holder.process_id <= 0) {
    return std::nullopt;
  }
  holder.session_bus = bus == "-" ? std::string() : bus;
  return holder;
}

bool holder_in_this_session(const LockHolder& holder, std::string_view bus) {
  // The boot ID is compared before the process is probed, since process IDs start over after a
  // reboot and may then belong to an unrelated program.
  if (holder.boot_id.empty() || holder.boot_id != boot_id() || holder.session_bus != bus) return false;
  // Alive: it exists, whether or not this process may signal it.
  return ::kill(static_cast<pid_t>(holder.process_id), 0) == 0 || errno == EPERM;
}

}  // namespace ruded::platform
