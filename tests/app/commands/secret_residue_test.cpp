// Secrets on the command path: a passphrase typed on the page, the device secret and the
// export's recovery key go through the dispatcher (argument text, parsed arguments, body,
// reply text) and leave no copy in released memory. This binary's operator delete keeps
// every block released while the probe holds, so that once a call and its device are gone
// the blocks can be searched for secrets only known at the end (the recovery key the
// export makes, the device secret an import makes); then they are freed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/commands/secret_residue.hpp"
#include "native/author/author_vault.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/base64.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/vault/author_vault_file.hpp"

namespace ruded::app {
namespace {

using testing::residue::arguments_with;
using testing::residue::Device;
using testing::residue::hold_released_blocks;
using testing::residue::released_blocks_hold;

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
