// A FileOps over the real file system that records every call and can make chosen calls
// fail: fault(op, path, call_number) returns 0 to let the call through, or an errno value to
// fail it with. It can also slow writes down, to widen race windows. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/files/file_ops.hpp"

namespace ruded::testing {

class ScriptedFileOps final : public files::FileOps {
 public:
  struct Call {
    std::string op;              // "open", "write", "read", "sync", "close", "size", "rename", "remove", "status"
    std::filesystem::path path;  // for descriptor calls, the path the descriptor was opened with
    std::filesystem::path to;    // rename only
  };
  using Fault = std::function<int(const Call& call, int call_number)>;

  explicit ScriptedFileOps(files::FileOps& inner = files::system_file_ops()) : inner_(inner) {}

  void set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
  }
  // Fails the n-th call (1-based) with `error_number`.
  void fail_call(int n, int error_number) {
    set_fault([n, error_number](const Call&, int number) { return number == n ? error_number : 0; });
  }
  void set_write_delay(std::chrono::milliseconds delay) { write_delay_ = delay; }

  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.op);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  Result<int> open(const std::filesystem::path& path, files::OpenMode mode) override {
    if (int e = record({"open", path, {}})) return fail(NativeError::from_errno(e));
    auto fd = inner_.open(path, mode);
    if (fd) {
      std::lock_guard lock(mutex_);
      paths_[*fd] = path;
    }
    return fd;
  }
  Result<std::size_t> write(int fd, ByteView bytes) override {
    if (int e = record({"write", path_of(fd), {}})) return fail(NativeError::from_errno(e));
    if (write_delay_.count() > 0) std::this_thread::sleep_for(write_delay_);
    return inner_.write(fd, bytes);
  }
  Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    if (int e = record({"read", path_of(fd), {}})) return fail(NativeError::from_errno(e));
    return inner_.read(fd, buffer);
  }
  Result<void> sync(int fd) override {
    if (int e = record({"sync", path_of(fd), {}})) return fail(NativeError::from_errno(e));
    return inner_.sync(fd);
  }
  Result<void> close(int fd) override {
    const int e = record({"close", path_of(fd), {}});
    // The descriptor is released even when the close reports an error.
    auto closed = inner_.close(fd);
    if (e) return fail(NativeError::from_errno(e));
    return closed;
  }
  Result<std::uint64_t> size(const std::filesystem::path& path) override {
    if (int e = record({"size", path, {}})) return fail(NativeError::from_errno(e));
    return inner_.size(path);
  }
  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (int e = record({"rename", from, to})) return fail(NativeError::from_errno(e));
    return inner_.rename(from, to);
  }
  Result<void> remove(const std::filesystem::path& path) override {
    if (int e = record({"remove", path, {}})) return fail(NativeError::from_errno(e));
    return inner_.remove(path);
  }
  Result<files::FileStatus> status(const std::filesystem::path& path) override {
    if (int e = record({"status", path, {}})) return fail(NativeError::from_errno(e));
    return inner_.status(path);
  }

 private:
  int record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    return fault_ ? fault_(calls_.back(), static_cast<int>(calls_.size())) : 0;
  }
  std::filesystem::path path_of(int fd) {
    std::lock_guard lock(mutex_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::filesystem::path() : it->second;
  }

  files::FileOps& inner_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<int, std::filesystem::path> paths_;
  Fault fault_;
  std::chrono::milliseconds write_delay_{0};
};

}  // namespace ruded::testing
