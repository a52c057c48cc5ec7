// SHA-256 of a buffer that grows by appends (a blob being read), computed on a thread of its
// own while the caller goes on reading, so a large read costs about its hashing time rather
// than hashing plus copying. The thread is used only when the buffer was given a capacity of
// at least kBackgroundDigestMin before the first append, and only while appends fit that
// capacity (the hashing thread reads the bytes in place, so they must not move); an append
// beyond it lets the thread catch up and hashes the rest on the caller's thread.
//
// One caller thread appends and finishes; the object may be moved to another thread between
// calls, not shared. The destructor stops and joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "native/crypto/sha256.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::storage {

inline constexpr std::size_t kBackgroundDigestMin = 1 << 20;

// Reserves room for a blob of `size` bytes in the empty `buffer`. A large reservation asks
// the kernel for transparent huge pages: filling 64 MiB of fresh 4 KiB pages costs tens of
// thousands of page faults, which on some machines (virtual ones above all) take longer than
// hashing the bytes. Only advice; nothing fails.
void reserve_blob(Bytes& buffer, std::size_t size);

class AppendingDigest {
 public:
  // `buffer` must be empty and outlive this object; appends go to its end.
  explicit AppendingDigest(Bytes& buffer);
  ~AppendingDigest();
  AppendingDigest(const AppendingDigest&) = delete;
  AppendingDigest& operator=(const AppendingDigest&) = delete;

  void append(ByteView piece);
  // The digest of everything appended; call once.
  [[nodiscard]] Bytes32 finish();

 private:
  void stop();
  void publish(std::uint64_t state);
  void run(const std::uint8_t* base);

  // The count of bytes the thread may hash, with kDone set once no more will come.
  static constexpr std::uint64_t kDone = std::uint64_t{1} << 63;

  Bytes& buffer_;
  crypto::Sha256 digest_;
  std::size_t capacity_ = 0;
  std::atomic<std::uint64_t> state_{0};
  // The thread sleeps only once it has caught up; appends wake it only then, so the common
  // case (the reader ahead) costs one atomic store per append.
  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
};

}  // namespace ruded::storage
