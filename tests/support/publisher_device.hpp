// A device for the publisher backup tests: a data directory and managed states of its own, a
// key store given by the test (in memory, or the real Secret Service), and the backup and
// delegation commands run to completion on a runtime of the fixture's own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/backup/data_plane_stop.hpp"
#include "app/backup/import_staging.hpp"
#include "app/backup/publisher_export.hpp"
#include "app/backup/publisher_import.hpp"
#include "app/data_plane/data_plane_shutdown.hpp"
#include "app/delegations/delegation_commands.hpp"
#include "app/device_vault/device_key_store.hpp"
#include "app/key_store/key_store.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/state/device_vault.hpp"
#include "app/vaults/create_publisher.hpp"
#include "native/async/runtime.hpp"
#include "native/encoding/base64.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

class PublisherDevice {
 public:
  explicit PublisherDevice(app::KeyStore& key_store) : key_store_(key_store) {}

  [[nodiscard]] std::filesystem::path data() const { return dir_.path() / "data"; }
  [[nodiscard]] app::DeviceVault& device_vault() { return device_vault_; }
  [[nodiscard]] app::AuthorNetworkState& author_network() { return author_network_; }
  [[nodiscard]] app::DataPlaneState& data_plane() { return data_plane_; }
  [[nodiscard]] app::ContentStorageState& content_storage() { return content_storage_; }

  template <class T>
  T run(async::awaitable<T> task) {
    return run_sync(runtime_, std::move(task));
  }

  // A new publisher, its vault sealed under `secret`.
  app::contract::PublisherIdentityView create_publisher(std::string_view secret) {
    auto identity = run(app::create_publisher(author_network_, data(), crypto::SecureString(secret)));
    EXPECT_TRUE(identity) << identity.error();
    return identity.value_or(app::contract::PublisherIdentityView{});
  }

  std::expected<app::contract::PublisherVaultExport, std::string> export_namespace(std::string_view secret) {
    return run(app::export_publisher_vault(author_network_, data(), crypto::SecureString(secret)));
  }

  // Stages `bytes` as an upload the way the page does (begin, then 512 KiB chunks).
  std::string stage(std::string_view bytes) {
    auto token = run(app::begin_publisher_vault_import(data()));
    EXPECT_TRUE(token) << token.error();
    for (std::size_t at = 0; at < bytes.size(); at += 524'288) {
      const std::string chunk = encoding::base64_encode(as_bytes(bytes.substr(at, 524'288)));
      auto staged = run(app::stage_publisher_vault_chunk(data(), author_network_, *token, chunk));
      EXPECT_TRUE(staged) << staged.error();
    }
    return token.value_or("");
  }

  std::expected<app::contract::PublisherIdentityView, std::string> import_namespace(
      std::string token, std::string_view passphrase, files::FileOps& ops = files::system_file_ops()) {
    app::ImportStates states{content_storage_, author_network_, data_plane_, app::data_plane_stop_for_restore(),
                             app::DeviceStorage{key_store_, device_vault_, data()}};
    return run(app::import_publisher_vault(std::move(states), std::move(token), crypto::SecureString(passphrase), ops));
  }

 private:
  TempDir dir_;
  app::KeyStore& key_store_;
  app::DeviceVault device_vault_{false};
  app::AuthorNetworkState author_network_;
  app::ContentStorageState content_storage_;
  app::DataPlaneState data_plane_;
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

}  // namespace ruded::testing
