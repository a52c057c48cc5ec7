// A device for device-vault tests: a data directory of its own, a DeviceVault session that a
// "restart" replaces with an empty one, and a key store given by the test (the in-memory one
// in unit tests, the real Secret Service in integration tests). Commands run to completion on
// a runtime of the fixture's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/device_vault/device_key_store.hpp"
#include "app/key_store/key_store.hpp"
#include "app/state/device_vault.hpp"
#include "native/async/runtime.hpp"
#include "native/author/author_vault.hpp"
#include "native/crypto/random.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/reader_vault_file.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

class TestDevice {
 public:
  explicit TestDevice(app::KeyStore& key_store, bool reader_role = false)
      : key_store_(key_store), reader_role_(reader_role), vault_(std::make_unique<app::DeviceVault>(reader_role)) {}

  [[nodiscard]] app::DeviceStorage storage() const { return {key_store_, *vault_, data_directory()}; }
  [[nodiscard]] std::filesystem::path data_directory() const { return dir_.path() / "data"; }
  [[nodiscard]] std::filesystem::path vault_path() const { return data_directory() / vault_->vault_file_name(); }
  [[nodiscard]] app::DeviceVault& vault() { return *vault_; }
  [[nodiscard]] async::Runtime& runtime() { return runtime_; }

  // The process ends and starts again: the session is gone, the key store and the files stay.
  void restart() { vault_ = std::make_unique<app::DeviceVault>(reader_role_); }

  template <class T>
  T run(async::awaitable<T> task) {
    return run_sync(runtime_, std::move(task));
  }

  [[nodiscard]] std::optional<std::string> session() const {
    auto secret = vault_->copy_session();
    if (!secret) return std::nullopt;
    return std::string(secret->view());
  }

  // The stored device secret as the key store answers it; nullopt when missing.
  [[nodiscard]] std::optional<std::string> stored_secret() const {
    auto entry = key_store_.open(app::kVaultUnlockEntry);
    if (!entry) return std::nullopt;
    auto secret = (*entry)->read();
    if (!secret) return std::nullopt;
    return std::string(secret->view());
  }
  void store_secret(std::string_view secret) {
    auto entry = key_store_.open(app::kVaultUnlockEntry);
    ASSERT_TRUE(entry);
    ASSERT_TRUE((*entry)->write(secret));
  }

  // The role's vault file sealed under `secret`: a new publisher's author vault (as
  // create_publisher or a restore leaves it), or a new reader library.
  void write_vault(std::string_view secret) {
    std::filesystem::create_directories(data_directory());
    Result<Bytes> sealed = fail_protocol("unsealed");
    if (reader_role_) {
      sealed = vault::seal_reader_library_vault(records::ReaderLibrary{}, secret);
    } else {
      crypto::SecretKey32 root;
      ASSERT_TRUE(crypto::random_bytes(root.span()));
      auto created = author::create_author_vault(root, payment::free_rail());
      ASSERT_TRUE(created);
      sealed = vault::seal_vault(*created, secret);
    }
    ASSERT_TRUE(sealed) << sealed.error().display();
    write_file(vault_path(), as_text(*sealed));
  }
  // Whether `secret` opens the role's vault file.
  [[nodiscard]] bool vault_opens_with(std::string_view secret) const {
    const std::string bytes = read_file(vault_path());
    if (reader_role_) return vault::open_reader_library_vault(as_bytes(bytes), secret).has_value();
    return vault::unlock_author_vault(as_bytes(bytes), secret, payment::free_rail()).has_value();
  }

 private:
  TempDir dir_;
  app::KeyStore& key_store_;
  bool reader_role_;
  std::unique_ptr<app::DeviceVault> vault_;
  async::Runtime runtime_;
};

}  // namespace ruded::testing
