// The secret-residue probe: while it holds, every block this binary releases is kept instead of
// freed, so that once a call and its device are gone the blocks can be searched for secrets
// (some only known at the end: the recovery key an export makes, the device secret an import
// makes); then they are freed. It replaces the global operator new and delete; with
// RUDED_RESIDUE_PROBE_FREE defined before the include it also takes the C library's free(),
// through which libcurl and the other C libraries release theirs. Include it in one source
// file of a binary.
//
// Beside it, the device the residue tests drive: a data directory, a key store, a runtime
// and the whole application, called through the dispatcher as the pages call it.
#pragma once

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup/backup_app_fixture.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "app/shell/application.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/records/json_document.hpp"
#include "support/sandbox.hpp"

#if defined(RUDED_RESIDUE_PROBE_FREE)
extern "C" void __libc_free(void* block);  // glibc's own, beneath the free() below
#endif

namespace ruded::testing::residue {

struct HeldBlock {
  void* block;
  std::size_t size;
};
inline std::atomic<bool> g_holding{false};
inline std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
inline HeldBlock* g_held = nullptr;  // malloc'd: the probe must not allocate through itself
inline std::size_t g_held_count = 0;
inline std::size_t g_held_capacity = 0;

inline void lock() {
  while (g_lock.test_and_set(std::memory_order_acquire)) {
  }
}
inline void unlock() { g_lock.clear(std::memory_order_release); }

inline void free_block(void* p) noexcept {
#if defined(RUDED_RESIDUE_PROBE_FREE)
  __libc_free(p);
#else
  std::free(p);
#endif
}

inline void release(void* p) noexcept {
  if (p == nullptr) return;
  if (g_holding.load(std::memory_order_relaxed)) {
    lock();
    if (g_holding.load(std::memory_order_relaxed)) {
      if (g_held_count == g_held_capacity) {
        const std::size_t capacity = g_held_capacity == 0 ? 1 << 16 : g_held_capacity * 2;
        auto* grown = static_cast<HeldBlock*>(std::realloc(g_held, capacity * sizeof(HeldBlock)));
        if (grown == nullptr) std::abort();
        g_held = grown;
        g_held_capacity = capacity;
      }
      g_held[g_held_count++] = {p, malloc_usable_size(p)};
      unlock();
      return;
    }
    unlock();
  }
  free_block(p);
}

inline void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

// From now on released blocks are kept.
inline void hold_released_blocks() {
  lock();
  g_held_count = 0;
  g_holding = true;
  unlock();
}

// Stops keeping blocks; true when one of those kept holds one of `secrets`. Frees them all.
inline bool released_blocks_hold(const std::vector<const crypto::SecureString*>& secrets) {
  lock();
  g_holding = false;
  unlock();
  bool found = false;
  for (std::size_t i = 0; i < g_held_count; ++i) {
    for (const crypto::SecureString* secret : secrets) {
      const std::string_view text = secret->view();
      if (!text.empty() && g_held[i].size >= text.size() &&
          memmem(g_held[i].block, g_held[i].size, text.data(), text.size()) != nullptr) {
        found = true;
      }
    }
    free_block(g_held[i].block);
  }
  g_held_count = 0;
  return found;
}

// {"<key>":"<secret>"<rest>} in wiping storage (the secrets here need no escaping).
inline crypto::SecureString arguments_with(std::string_view key, const crypto::SecureString& secret,
                                           std::string_view rest) {
  crypto::SecureBuffer text;
  text.reserve(key.size() + secret.size() + rest.size() + 8);
  for (const std::string_view part : {std::string_view("{\""), key, std::string_view("\":\""), secret.view(),
                                      std::string_view("\""), rest, std::string_view("}")}) {
    text.append(as_bytes(part));
  }
  return crypto::SecureString(text.text_view());
}

// One device: its data directory, key store, runtime and the whole application.
class Device {
 public:
  Device() {
    std::filesystem::create_directories(data());
    application_ = app::build_app(false, app::AppServices{data(), &events_, &dialog_, runtime_->executor(), keys_});
  }
  ~Device() { shut_down(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  [[nodiscard]] std::filesystem::path data() const { return dir_.path() / "data"; }
  [[nodiscard]] app::MemoryKeyStore& keys() { return keys_; }

  app::commands::Reply call(std::string_view name, crypto::SecureString arguments) {
    using namespace std::chrono_literals;
    std::promise<app::commands::Reply> promise;
    auto future = promise.get_future();
    app::commands::CommandCall call{
        std::string(name), std::move(arguments),
        app::commands::ReplyChannel(std::string(name),
                                    [&promise](app::commands::Reply reply) { promise.set_value(std::move(reply)); })};
    EXPECT_TRUE(application_->dispatcher().dispatch(call)) << name;
    if (future.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return {};
    }
    return future.get();
  }
  // The call's JSON result; a failure is reported and gives nothing.
  std::optional<records::JsonDocument> result(std::string_view name, crypto::SecureString arguments) {
    auto reply = call(name, std::move(arguments));
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text.view();
    if (!reply.ok) return std::nullopt;
    auto document = records::JsonDocument::parse(reply.text.view());
    EXPECT_TRUE(document);
    if (!document) return std::nullopt;
    return std::move(*document);
  }

  // The tasks stop before the application they use goes away.
  void shut_down() {
    runtime_.reset();
    application_.reset();
  }

 private:
  TempDir dir_;
  app::MemoryKeyStore keys_;
  NoEvents events_;
  ScriptedSaveDialog dialog_;
  std::unique_ptr<async::Runtime> runtime_ =
      std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<app::Application> application_;
};

}  // namespace ruded::testing::residue

// Every unaligned single-object form (the array forms call these; the aligned ones are left to
// the library, which pairs them itself).
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* p = ruded::testing::residue::allocate(size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return ruded::testing::residue::allocate(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { ruded::testing::residue::release(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { ruded::testing::residue::release(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { ruded::testing::residue::release(p); }

#if defined(RUDED_RESIDUE_PROBE_FREE)
// The C library's free for the whole process: shared libraries (libcurl, libstdc++) resolve it
// here. Blocks of malloc, calloc and realloc are glibc's own either way.
extern "C" void free(void* p) noexcept { ruded::testing::residue::release(p); }
#endif
