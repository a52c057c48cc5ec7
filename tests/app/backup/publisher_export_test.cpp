// export_publisher_vault over a sandboxed data directory: what it refuses before it writes,
// the payment wallet it completes, and the staged files it leaves (or does not).
#include "app/backup/publisher_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/errors/error_texts.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "native/author/author_vault.hpp"
#include "native/backup/backup_reader.hpp"
#include "native/crypto/random.hpp"
#include "native/vault/author_vault_file.hpp"
#include "support/publisher_device.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;

// Long enough to pass the passphrase length check, so a refusal under it comes from a later step.
constexpr std::string_view kSecret = "e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4";

class PublisherExportTest : public ::testing::Test {
 protected:
  // Returns each entry whatever its name, so an unfinished file would count as well as a complete
  // export. A missing directory gives an empty list, which is the state before the first export.
  std::vector<fs::path> exports() const {
    std::vector<fs::path> found;
    if (!fs::exists(device_.data() / "publisher-exports")) return found;
    for (const auto& entry : fs::directory_iterator(device_.data() / "publisher-exports")) found.push_back(entry.path());
    return found;
  }

  MemoryKeyStore keys_;
  testing::PublisherDevice device_{keys_};
};

TEST_F(PublisherExportTest, RefusalsBeforeAnythingIsWritten) {
  // There is no publisher yet, but the answer is about the passphrase: its length is checked
  // before the identity.
  EXPECT_EQ(device_.export_namespace("short").error(), kPassphraseTooShort);
  EXPECT_EQ(device_.export_namespace(kSecret).error(), kRestoreIdentityFirst);
  fs::create_directories(device_.data());
  // One byte over 16 MiB (16 x 1,048,576 = 16,777,216). The content is no vault at all, so this
  // answer shows that the size is checked before the file is decoded.
  testing::write_file(device_.data() / "author.vault", std::string(16'777'217, 'x'));
  EXPECT_EQ(device_.export_namespace(kSecret).error(), kVaultExceedsBackupLimit);
  fs::remove(device_.data() / "author.vault");
  device_.create_publisher(kSecret);
  // Twenty characters, so the length check passes and the refusal comes from opening the vault.
  EXPECT_EQ(device_.export_namespace("another twelve bytes").error(), kPublisherPassphraseIncorrect);
  EXPECT_TRUE(exports().empty());
}

TEST_F(PublisherExportTest, AVaultWithoutAWalletGainsOneOnceAndEachExportIsItsOwn) {
  fs::create_directories(device_.data());
  crypto::SecretKey32 root;
  ASSERT_TRUE(crypto::random_bytes(root.span()));
  auto vault = author::create_author_vault(root, payment::free_rail());
  ASSERT_TRUE(vault);
  // Removed before sealing, so the file on disk is a valid vault that lacks only its wallet.
  vault->payload.payment_wallet.reset();
  testing::write_file(device_.data() / "author.vault", as_text(vault::seal_vault(*vault, kSecret).value()));
  const std::string before = testing::read_file(device_.data() / "author.vault");

  auto first = device_.export_namespace(kSecret);
  ASSERT_TRUE(first) << first.error();
  const std::string completed = testing::read_file(device_.data() / "author.vault");
  // The export itself rewrote the device's vault; reopening it under the same secret shows that
  // the wallet was added and the passphrase kept.
  EXPECT_NE(completed, before);
  auto reopened = vault::unlock_author_vault(as_bytes(completed), kSecret, payment::free_rail());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->payload.payment_wallet);

  auto second = device_.export_namespace(kSecret);
  ASSERT_TRUE(second) << second.error();
  // With the wallet present, the second export must leave the vault byte for byte as it was.
  EXPECT_EQ(testing::read_file(device_.data() / "author.vault"), completed);
  EXPECT_NE(first->export_token, second->export_token);
  EXPECT_NE(first->recovery_key, second->recovery_key);
  // The second export has its own token and recovery key and does not replace the first, so both
  // files stay.
  EXPECT_EQ(exports().size(), 2u);
  for (const auto* e : {&*first, &*second}) {
    EXPECT_EQ(fs::file_size(device_.data() / "publisher-exports" / (e->export_token + ".zarvovault")), e->size);
  }
}

TEST_F(PublisherExportTest, TheCollectionsRefusalEndsTheExportWithNothingStaged) {
  device_.create_publisher(kSecret);
  // A draft with its access rail in capitals.
  testing::write_file(device_.data() / "author-drafts.json",
                      R"([{"id":"d","comicId":"","comicTitle":"","comicSummary":"","contentLanguage":"",)"
                      R"("publisherIsAuthor":false,"authorName":"","chapterTitle":"","chapterNumber":1,)"
                      R"("accessRail":"FREE","amountMinor":"","stagedPages":[],"pageCount":0,"updatedAt":0}])");
  // The vault and passphrase are good here, so the export gets as far as the drafts; other tests
  // use the rail as "free", and the capitals are refused, not converted.
  EXPECT_EQ(device_.export_namespace(kSecret).error(), "A publisher draft is invalid.");
  // The refusal must leave no file behind, not even a partial one, since exports() would list it.
  EXPECT_TRUE(exports().empty());
}

}  // namespace
}  // namespace ruded::app
