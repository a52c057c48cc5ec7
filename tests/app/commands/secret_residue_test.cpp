// Secrets on the command path: a passphrase typed on the page, the device secret and the
// export's recovery key go through the dispatcher (argument text, parsed arguments, body,
// reply text) and leave no copy in released memory. This binary's operator delete keeps
// every block released while the probe holds, so that once a call and its device are gone
// the blocks can be searched for secrets only known at the end (the recovery key the
// export makes, the device secret an import makes); then they are freed.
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
#include <string>
#include <vector>

#include "app/backup/backup_app_fixture.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "app/shell/application.hpp"
#include "native/author/author_vault.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/base64.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/json_document.hpp"
#include "native/vault/author_vault_file.hpp"
#include "support/sandbox.hpp"

namespace {

struct HeldBlock {
  void* block;
  std::size_t size;
};
std::atomic<bool> g_holding{false};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
HeldBlock* g_held = nullptr;  // malloc'd: the probe must not allocate through itself
std::size_t g_held_count = 0;
std::size_t g_held_capacity = 0;

void lock() {
  while (g_lock.test_and_set(std::memory_order_acquire)) {
  }
}
void unlock() { g_lock.clear(std::memory_order_release); }

void release(void* p) noexcept {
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
  std::free(p);
}

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

}  // namespace

// Every unaligned single-object form (the array forms call these; the aligned ones are
// left to the library, which pairs them itself).
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }

namespace ruded::app {
namespace {

using namespace std::chrono_literals;

// From now on released blocks are kept.
void hold_released_blocks() {
  lock();
  g_held_count = 0;
  g_holding = true;
  unlock();
}

// Stops keeping blocks; true when one of those kept holds one of `secrets`. Frees them all.
bool released_blocks_hold(const std::vector<const crypto::SecureString*>& secrets) {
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
    std::free(g_held[i].block);
  }
  g_held_count = 0;
  return found;
}

// One device: its data directory, key store, runtime and the whole application.
class Device {
 public:
  Device() {
    std::filesystem::create_directories(data());
    application_ = build_app(false, AppServices{data(), &events_, &dialog_, runtime_->executor(), keys_});
  }
  ~Device() { shut_down(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  [[nodiscard]] std::filesystem::path data() const { return dir_.path() / "data"; }
  [[nodiscard]] MemoryKeyStore& keys() { return keys_; }

  commands::Reply call(std::string_view name, crypto::SecureString arguments) {
    std::promise<commands::Reply> promise;
    auto future = promise.get_future();
    commands::CommandCall call{std::string(name), std::move(arguments),
                               commands::ReplyChannel(std::string(name), [&promise](commands::Reply reply) {
                                 promise.set_value(std::move(reply));
                               })};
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
  testing::TempDir dir_;
  MemoryKeyStore keys_;
  testing::NoEvents events_;
  testing::ScriptedSaveDialog dialog_;
  std::unique_ptr<async::Runtime> runtime_ =
      std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<Application> application_;
};

// {"<key>":"<secret>"<rest>} in wiping storage (the secrets here need no escaping).
crypto::SecureString arguments_with(std::string_view key, const crypto::SecureString& secret, std::string_view rest) {
  crypto::SecureBuffer text;
  text.reserve(key.size() + secret.size() + rest.size() + 8);
  for (const std::string_view part : {std::string_view("{\""), key, std::string_view("\":\""), secret.view(),
                                      std::string_view("\""), rest, std::string_view("}")}) {
    text.append(as_bytes(part));
  }
  return crypto::SecureString(text.text_view());
}

std::optional<crypto::SecureString> stored_device_secret(Device& device) {
  return device.keys().get(kVaultUnlockEntry);
}

// The probe itself: a released block still holding a secret is seen, a wiped one is not.
TEST(SecretResidueTest, TheProbeSeesAnUnwipedBlock) {
  const crypto::SecureString secret("a secret of forty bytes, more or less ..");
  hold_released_blocks();
  { const std::string copy(secret.view()); }
  EXPECT_TRUE(released_blocks_hold({&secret}));
  hold_released_blocks();
  { const crypto::SecureString copy(secret.view()); }
  EXPECT_FALSE(released_blocks_hold({&secret}));
}

TEST(SecretResidueTest, ExportAndImportThroughTheDispatcherLeaveNoSecretBehind) {
  auto exporter = std::make_unique<Device>();
  ASSERT_TRUE(exporter->call("prepare_device_vault", crypto::SecureString("{}")).ok);
  ASSERT_TRUE(exporter->call("create_publisher", crypto::SecureString("{}")).ok);
  const auto device_secret = stored_device_secret(*exporter);
  ASSERT_TRUE(device_secret);

  // The export, and then the device's whole end, while released blocks are kept.
  hold_released_blocks();
  auto exported = exporter->result("export_publisher_vault", crypto::SecureString("{}"));
  std::optional<crypto::SecureString> recovery_key;
  std::string export_token;
  if (exported) {
    recovery_key.emplace(exported->root().member("recoveryKey")->as_string());
    export_token = std::string(exported->root().member("exportToken")->as_string());
    exported.reset();
  }
  const std::string backup =
      testing::read_file(exporter->data() / "publisher-exports" / (export_token + ".zarvovault"));
  exporter.reset();
  ASSERT_TRUE(recovery_key);
  EXPECT_FALSE(released_blocks_hold({&*device_secret, &*recovery_key}));

  auto importer = std::make_unique<Device>();
  auto began = importer->result("begin_publisher_vault_import", crypto::SecureString("{}"));
  ASSERT_TRUE(began);
  const std::string import_token(began->root().as_string());
  for (std::size_t at = 0; at < backup.size(); at += 524'288) {
    const std::string chunk = encoding::base64_encode(as_bytes(std::string_view(backup).substr(at, 524'288)));
    const std::string arguments = R"({"importToken":")" + import_token + R"(","chunkBase64":")" + chunk + "\"}";
    ASSERT_TRUE(importer->result("stage_publisher_vault_chunk", crypto::SecureString(arguments)));
  }

  hold_released_blocks();
  const auto imported =
      importer->call("import_publisher_vault",
                     arguments_with("passphrase", *recovery_key, R"(,"importToken":")" + import_token + "\""));
  const auto new_secret = stored_device_secret(*importer);
  importer.reset();
  const bool residue = released_blocks_hold({&*recovery_key, &*new_secret});
  ASSERT_TRUE(imported.ok) << imported.text.view();
  ASSERT_TRUE(new_secret);
  EXPECT_FALSE(residue);
}

TEST(SecretResidueTest, MigrationThroughTheDispatcherLeavesNoSecretBehind) {
  const crypto::SecureString passphrase("the old passphrase, typed on the page");
  auto device = std::make_unique<Device>();
  {
    crypto::SecretKey32 root;
    ASSERT_TRUE(crypto::random_bytes(root.span()));
    auto created = author::create_author_vault(root, payment::free_rail());
    ASSERT_TRUE(created);
    auto sealed = vault::seal_vault(*created, passphrase.view());
    ASSERT_TRUE(sealed);
    testing::write_file(device->data() / "author.vault", as_text(*sealed));
  }

  hold_released_blocks();
  const auto migrated = device->call("migrate_device_vault", arguments_with("passphrase", passphrase, ""));
  const auto stored = stored_device_secret(*device);
  device.reset();
  const bool residue = released_blocks_hold({&passphrase});
  ASSERT_TRUE(migrated.ok) << migrated.text.view();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->view(), passphrase.view());
  EXPECT_FALSE(residue);
}

}  // namespace
}  // namespace ruded::app
