/*
 * Checks that the persister seals a payload with its own copy of the passphrase and then replaces
 * the vault file with the sealed bytes. The sealing function is passed in, so the tests use one
 * whose output is readable text. An error from sealing or from writing comes back as the result of
 * persist.
 */
#include "native/files/vault_persister.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/file_fixture.hpp"

namespace ruded::files {
namespace vault_persister_test {

using ruded::testing::read_file;
using ruded::testing::write_file;

// Stands in for the vault module's payload and sealer.
struct Payload {
  std::string secret_name;
};

Result<Bytes> fake_seal(const Payload& payload, std::string_view passphrase) {
  // The limit counts bytes and gives sealing a way to fail: "short" has 5 and is refused, "correct
  // horse battery" has 21 and passes.
  if (passphrase.size() < 12) return fail_protocol("vault passphrase must be at least 12 bytes");
  return to_bytes("sealed(" + payload.secret_name + ")");
}

class VaultPersisterTest : public ruded::testing::FileTest {};

TEST_F(VaultPersisterTest, SealsWithItsPassphraseCopyAndReplacesTheVault) {
  write_file(dir() / "author.vault", "previous vault");
  std::string passphrase = "correct horse battery";
  std::string seen_passphrase;
  auto persister = std::make_shared<VaultPersister<Payload>>(
      dir() / "author.vault", passphrase, [&](const Payload& payload, std::string_view key) {
        // The key arrives as a view, so it is copied into a string that can be compared after the
        // call.
        seen_passphrase = std::string(key);
        return fake_seal(payload, key);
      });
  // Overwriting with the same length changes the characters without changing the size, so a
  // persister that kept a view of this string would be likely to hand x's to the sealer.
  passphrase.assign(passphrase.size(), 'x');  // the persister keeps its own copy
  ASSERT_TRUE(run(persister->persist(Payload{"library"})));
  EXPECT_EQ(seen_passphrase, "correct horse battery");
  EXPECT_EQ(read_file(dir() / "author.vault"), "sealed(library)");
}

TEST_F(VaultPersisterTest, ASealingFailureWritesNothing) {
  write_file(dir() / "author.vault", "previous vault");
  // Sealing comes before any file work, so a refusal here leaves the previous vault readable.
  VaultPersister<Payload> persister(dir() / "author.vault", "short", fake_seal);
  auto result = run(persister.persist(Payload{"library"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid protocol object: vault passphrase must be at least 12 bytes");
  EXPECT_EQ(read_file(dir() / "author.vault"), "previous vault");
}

TEST_F(VaultPersisterTest, AWriteFailureComesBackAsAnIoError) {
  // The passphrase is long enough for sealing to succeed, which leaves the missing directory as
  // the cause of the failure.
  VaultPersister<Payload> persister(dir() / "missing" / "author.vault", "long enough passphrase", fake_seal);
  auto result = run(persister.persist(Payload{"library"}));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_io());
  EXPECT_EQ(result.error().display(), "No such file or directory (os error 2)");
}

}  // namespace vault_persister_test
}  // namespace ruded::files
