// The JSON the backup commands write to the pages, as exact texts.
#include "app/backup/backup_contract.hpp"

#include <gtest/gtest.h>

namespace ruded::app::contract {
namespace {

TEST(CommandResultJsonTest, TheExportResultKeepsItsRecoveryKeyInWipingStorage) {
  const PublisherVaultExport result{"0f0f", 4096, crypto::SecureString("RK-1234 \"x\"")};
  const crypto::SecureString json = serialize_publisher_vault_export(result);
  EXPECT_EQ(json.view(), R"({"exportToken":"0f0f","size":4096,"recoveryKey":"RK-1234 \"x\""})");
}

}  // namespace
}  // namespace ruded::app::contract
