// A publisher exported on one device and imported into a fresh data directory of another,
// each device keeping its secret in a real gnome-keyring (a private session bus): the
// namespace files arrive byte for byte, the vault record is the same record sealed under the
// new device's secret, and the recovery key is the only way in.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/records/canonical.hpp"
#include "native/vault/author_vault_file.hpp"
#include "platform/secret_service_key_store.hpp"
#include "support/keyring.hpp"
#include "support/publisher_device.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using testing::PrivateKeyring;

constexpr std::string_view kSecretA = "c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3";

std::string service(std::string_view device) {
  return std::string("app.ruded.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
         std::string(device);
}

std::map<std::string, std::string> files_below(const fs::path& data) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), data).string();
    if (relative == "author.vault" || relative.starts_with("publisher-")) continue;
    files[relative] = testing::read_file(entry.path());
  }
  return files;
}

TEST(PublisherBackupKeyringTest, ExportThenImportIntoAFreshDataDirectory) {
  PrivateKeyring& keyring = PrivateKeyring::instance();
  keyring.set_state(PrivateKeyring::State::Unlocked);
  platform::SecretServiceKeyStore keys_a(service("a"));
  platform::SecretServiceKeyStore keys_b(service("b"));
  testing::PublisherDevice a(keys_a);
  testing::PublisherDevice b(keys_b);

  const auto identity = a.create_publisher(kSecretA);
  auto delegation = a.run(create_delegation(a.author_network(), a.data(), crypto::SecureString(kSecretA),
                                            encoding::hex_encode(crypto::sha256(as_bytes("a delegate"))),
                                            {"signCatalog", "signChapter"}, 365));
  ASSERT_TRUE(delegation) << delegation.error();
  ASSERT_TRUE(a.run(revoke_delegation(a.author_network(), a.data(), crypto::SecureString(kSecretA),
                                      delegation->object_hash, "Left the team")));
  testing::write_file(a.data() / "author-drafts.json", "[]");  // no drafts: left out

  auto exported = a.export_namespace(kSecretA);
  ASSERT_TRUE(exported) << exported.error();
  const std::string backup = testing::read_file(a.data() / "publisher-exports" /
                                                (exported->export_token + ".zarvovault"));
  const std::string token = b.stage(backup);

  // Neither A's device secret nor a near miss of the key opens it.
  EXPECT_EQ(b.import_namespace(token, kSecretA).error(), "streaming vault authentication failed");
  std::string near(exported->recovery_key.view());
  near.back() = near.back() == '0' ? '1' : '0';
  EXPECT_EQ(b.import_namespace(token, near).error(), "streaming vault authentication failed");
  EXPECT_FALSE(fs::exists(b.data() / "author.vault"));

  auto restored = b.import_namespace(token, exported->recovery_key.view());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, identity);

  auto files_a = files_below(a.data());
  files_a.erase("author-drafts.json");
  EXPECT_EQ(files_below(b.data()), files_a);
  EXPECT_EQ(files_a.size(), 2u);  // the delegation and its revocation

  // B's vault opens with the secret B's keyring now holds (and B's session), as the same record.
  const auto stored = keyring.secret_tool({"lookup", "service", service("b"), "user", "vault-unlock-v1"});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_TRUE(encoding::is_lower_hex64(stored.out));
  EXPECT_NE(stored.out, kSecretA);
  auto session = b.device_vault().copy_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->view(), stored.out);
  auto vault_b = vault::open_vault_file(as_bytes(testing::read_file(b.data() / "author.vault")), stored.out);
  auto vault_a = vault::open_vault_file(as_bytes(testing::read_file(a.data() / "author.vault")), kSecretA);
  ASSERT_TRUE(vault_a && vault_b);
  EXPECT_EQ(records::to_canonical_cbor(*vault_b).value(), records::to_canonical_cbor(*vault_a).value());
  EXPECT_FALSE(vault::open_vault_file(as_bytes(testing::read_file(b.data() / "author.vault")), kSecretA));

  EXPECT_FALSE(fs::exists(b.data() / "publisher-imports" / (token + ".part")));
  EXPECT_FALSE(fs::exists(b.data() / ".publisher-restore.pending"));
}

}  // namespace
}  // namespace ruded::app
