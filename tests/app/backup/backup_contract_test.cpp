// The JSON the backup commands write to the pages, as exact texts.
#include "app/backup/backup_contract.hpp"

#include <gtest/gtest.h>

namespace ruded::app::contract {
namespace {

TEST(CommandResultJsonTest, TheExportResultKeepsItsRecoveryKeyInWipingStorage) {
  // The quotes inside the key make the expected text prove that the key is escaped like any other
  // JSON string.
  PublisherVaultExport result{"0f0f", 4096, crypto::SecureString("RK-1234 \"x\""), {}};
  // With no chapters the list is still written, as [], so a page can read it without checking that
  // it exists.
  EXPECT_EQ(serialize_publisher_vault_export(result).view(),
            R"({"exportToken":"0f0f","size":4096,"recoveryKey":"RK-1234 \"x\"","localOnlyChapters":[]})");
  // The second chapter has an empty title, which must appear as "" and not be dropped.
  result.local_only_chapters = {{"ab", "Night \"Harbour\"", "Arrival", 1}, {"cd", "Night", "", 12}};
  EXPECT_EQ(serialize_publisher_vault_export(result).view(),
            R"({"exportToken":"0f0f","size":4096,"recoveryKey":"RK-1234 \"x\"","localOnlyChapters":[)"
            R"({"chapterId":"ab","comicTitle":"Night \"Harbour\"","title":"Arrival","chapterNumber":1},)"
            R"({"chapterId":"cd","comicTitle":"Night","title":"","chapterNumber":12}]})");
}

TEST(CommandResultJsonTest, TheImportAnswersTheRestoredNameOnlyWhenThereIsOne) {
  PublisherIdentityView identity{"p", "r", "0xw", std::nullopt};
  // An absent name leaves out the whole key; it is not written as null. This differs from the
  // empty list and the empty title above, which are kept.
  EXPECT_EQ(records::to_json_text(identity), R"({"publisherId":"p","rootPublicKey":"r","paymentWalletAddress":"0xw"})");
  identity.publisher_name = "Harbour Press";
  EXPECT_EQ(records::to_json_text(identity),
            R"({"publisherId":"p","rootPublicKey":"r","paymentWalletAddress":"0xw","publisherName":"Harbour Press"})");
}

}  // namespace
}  // namespace ruded::app::contract
