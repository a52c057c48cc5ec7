/*
 * Exercises the two staging areas that publisher backups pass through: exports read out in base64
 * chunks or saved through a dialog, and imports appended chunk by chunk to a partial file. A token
 * ties the steps together, because it is also the name of the staged file. Export tests therefore
 * write that file themselves, while import tests have to begin an import before they can stage
 * into it. Both fixtures flatten a command's result into one string, so an expectation compares
 * either a success word or the exact error text. The tests also look at the files on disk, to show
 * that refused calls leave them unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/backup/export_staging.hpp"
#include "app/backup/import_staging.hpp"
#include "native/encoding/base64.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/transfer_limits.hpp"
#include "native/files/transfer_token.hpp"
#include "backup_app_fixture.hpp"
#include "support/running_service.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app {
namespace staging_commands_test {

namespace fs = std::filesystem;
using ruded::testing::read_file;
using ruded::testing::write_file;

std::string upper(std::string text) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values, which
  // a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ExportStagingTest : public ruded::testing::BackupAppTest {
 protected:
  // A staged export of `size` bytes (0, 1, 2, ... mod 251), as export_publisher_vault leaves it.
  std::string stage(std::size_t size) {
    // The file is written directly instead of running a real export, so a test can pick any size.
    // The repeating pattern makes the byte at offset i equal to i % 251, which lets a chunk prove
    // where it was read from.
    std::string token = files::new_transfer_token(files::kPublisherExportLabel);
    std::string contents(size, '\0');
    for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i % 251);
    fs::create_directories(data() / kPublisherExportsDir);
    write_file(staged(token), contents);
    return token;
  }
  fs::path staged(const std::string& token) const { return data() / kPublisherExportsDir / (token + ".zarvovault"); }
  // Gives "ok" or the error text. The chunk is copied to out only on success, so a failed load
  // leaves the caller's FileChunk as it was.
  std::string load(const std::string& token, std::uint64_t offset, FileChunk* out = nullptr) {
    auto chunk = run(load_publisher_vault_export_chunk(data(), token, offset));
    if (!chunk) return chunk.error();
    if (out) *out = *chunk;
    return "ok";
  }
  // Three outcomes share one string: an error text, "saved" when the command returns true, and
  // "cancelled" when it succeeds with false.
  std::string save(const std::string& token, const std::string& name) {
    auto saved = run(save_publisher_vault_export(app(), token, name));
    return saved ? (*saved ? "saved" : "cancelled") : saved.error();
  }
};

TEST_F(ExportStagingTest, ChunksCoverTheFileAndEndAtItsLength) {
  // One byte more than a full chunk forces a second chunk of a single byte. With 524,288 bytes to
  // a chunk, that byte is 524,288 % 251 = 200.
  const std::string token = stage(files::kMaxChunkBytes + 1);
  FileChunk first, second, end;
  ASSERT_EQ(load(token, 0, &first), "ok");
  EXPECT_EQ(first.next_offset, files::kMaxChunkBytes);
  EXPECT_FALSE(first.complete);
  ASSERT_EQ(load(upper(token), first.next_offset, &second), "ok");  // either letter case
  EXPECT_EQ(*encoding::base64_decode(second.data_base64), Bytes{static_cast<std::uint8_t>(files::kMaxChunkBytes % 251)});
  EXPECT_TRUE(second.complete);
  // Reading exactly at the end is allowed and gives an empty, complete chunk. One byte further is
  // an error.
  ASSERT_EQ(load(token, files::kMaxChunkBytes + 1, &end), "ok");
  EXPECT_EQ(end.data_base64, "");
  EXPECT_TRUE(end.complete);
  EXPECT_EQ(load(token, files::kMaxChunkBytes + 2), kExportInvalid);

  // A file that fills one chunk exactly is complete on the first read, so the caller needs no
  // extra empty read to learn that it has ended.
  const std::string exact = stage(files::kMaxChunkBytes);
  FileChunk whole;
  ASSERT_EQ(load(exact, 0, &whole), "ok");
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(encoding::base64_decode(whole.data_base64)->size(), files::kMaxChunkBytes);
}

TEST_F(ExportStagingTest, ChunksAreReadThroughTheFileCalls) {
  const std::string token = stage(100);
  ruded::testing::ScriptedFileOps ops;
  // Only the read fails. The recorded calls must still end with "close", which shows that the file
  // handle is released on the error path.
  ops.set_fault([](const ruded::testing::ScriptedFileOps::Call& call, int) { return call.op == "read" ? EIO : 0; });
  auto chunk = run(load_publisher_vault_export_chunk(data(), token, 10, ops));
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error(), "Input/output error (os error 5)");
  EXPECT_EQ(ops.ops(), (std::vector<std::string>{"size", "open", "read", "close"}));
  ops.set_fault({});
  chunk = run(load_publisher_vault_export_chunk(data(), token, 10, ops));
  ASSERT_TRUE(chunk.has_value()) << chunk.error();
  // Offset 10 of the pattern holds the value 10, so the first byte proves that the read started at
  // the offset and not at the beginning.
  EXPECT_EQ(encoding::base64_decode(chunk->data_base64)->front(), 10);
  EXPECT_EQ(chunk->next_offset, 100u);
}

TEST_F(ExportStagingTest, TokensAndStagedFilesAreChecked) {
  const std::string token = stage(10);
  // One character short, one too long, the right length with a letter that is not hex, and a path
  // that would leave the directory. Loading and saving refuse them, while discarding treats them
  // as nothing to do and succeeds.
  for (const std::string& bad : {token.substr(1), token + "0", token.substr(1) + "g", std::string("../x")}) {
    EXPECT_EQ(load(bad, 0), kStartExportAgain);
    EXPECT_EQ(save(bad, "ruded-publisher-2025-01-31.zarvovault"), kStartExportAgain);
    EXPECT_TRUE(run(discard_publisher_vault_export(data(), bad)).has_value());
  }
  EXPECT_TRUE(fs::exists(staged(token)));
  // An empty staged file counts as damaged, even though offset 0 is also its end. Loading and
  // saving report this with different errors.
  const std::string empty = stage(0);
  EXPECT_EQ(load(empty, 0), kExportInvalid);
  EXPECT_EQ(save(empty, "ruded-publisher-2025-01-31.zarvovault"), kStagedBackupInvalid);

  ASSERT_TRUE(run(discard_publisher_vault_export(data(), upper(token))).has_value());
  EXPECT_FALSE(fs::exists(staged(token)));
  EXPECT_EQ(load(token, 0), kStartExportAgain);
  // The token is still well formed, so saving gets as far as the missing file and passes on the
  // system error, whereas loading asks for a new export. A second discard succeeds.
  EXPECT_TRUE(save(token, "ruded-publisher-2025-01-31.zarvovault").ends_with("(os error 2)"));
  EXPECT_TRUE(run(discard_publisher_vault_export(data(), token)).has_value());
}

TEST_F(ExportStagingTest, FileNamesFollowTheRuleBeforeTheStagedFileIsLookedAt) {
  // Nothing is staged under this token. If the file were looked at before the name, the bad names
  // below would give a missing-file error instead of the name error.
  const std::string missing = files::new_transfer_token(files::kPublisherExportLabel);
  // The prefix has 16 characters and the extension 11, so 128 - 27 = 101 filler characters reach
  // the longest accepted name.
  const std::string max_name = "ruded-publisher-" + std::string(128 - 27, 'x') + ".zarvovault";
  ASSERT_EQ(max_name.size(), 128u);
  for (const std::string& name : {std::string("ruded-publisher-2025 01 31.zarvovault"),
                                  std::string("ruded-publisher-a/b.zarvovault"), std::string("ruded-publisher-a\\b.zarvovault"),
                                  std::string("ruded-publisher-\xc3\xa9.zarvovault"), std::string("backup.zarvovault"),
                                  std::string("ruded-publisher-2025.ZARVOVAULT"), "x" + max_name}) {
    EXPECT_EQ(save(missing, name), kBackupFileNameInvalid) << name;
  }
  EXPECT_TRUE(is_valid_backup_file_name(max_name));
  EXPECT_TRUE(is_valid_backup_file_name("ruded-publisher-.zarvovault"));
  EXPECT_TRUE(is_valid_backup_file_name("ruded-publisher-2025-01-31.zarvovault"));
}

TEST_F(ExportStagingTest, SavingAsksWithTheFilterAndReplacesTheDestinationWhole) {
  const std::string token = stage(100'000);
  const fs::path destination = root() / "chosen" / "backup.zarvovault";
  fs::create_directories(destination.parent_path());
  // The old file is 200,000 bytes longer than the export, so overwriting without truncating would
  // leave a tail that the comparison below detects.
  write_file(destination, std::string(300'000, 'o'));  // an older, longer backup

  // An empty answer stands for a cancelled dialog: the destination keeps its old contents, and the
  // request is still recorded for the checks below.
  dialog_.answer.reset();
  EXPECT_EQ(save(token, "ruded-publisher-2025-01-31.zarvovault"), "cancelled");
  EXPECT_EQ(read_file(destination).size(), 300'000u);
  ASSERT_EQ(dialog_.requests.size(), 1u);
  EXPECT_EQ(dialog_.requests[0].suggested_name, "ruded-publisher-2025-01-31.zarvovault");
  EXPECT_EQ(dialog_.requests[0].filter_name, "Encrypted Ruded backup");
  EXPECT_EQ(dialog_.requests[0].extension, "zarvovault");

  dialog_.answer = destination;
  EXPECT_EQ(save(token, "ruded-publisher-2025-01-31.zarvovault"), "saved");
  EXPECT_EQ(read_file(destination), read_file(staged(token)));
  EXPECT_TRUE(fs::exists(staged(token)));  // the staged export stays for another save

}

class ImportStagingTest : public ruded::testing::BackupAppTest {
 protected:
  fs::path staged(const std::string& token) const { return data() / kPublisherImportsDir / (token + ".part"); }
  // Gives the staged length after the append as decimal text, or the error text.
  std::string stage(const std::string& token, const std::string& chunk) {
    auto length = run(stage_publisher_vault_chunk(data(), network_, token, chunk));
    return length ? std::to_string(*length) : length.error();
  }
  std::string discard(const std::string& token) {
    auto discarded = run(discard_publisher_vault_import(data(), network_, token));
    return discarded ? "null" : discarded.error();
  }
  AuthorNetworkState network_;
};

TEST_F(ImportStagingTest, ChunksAppendInOrderAndBeginsAreIndependent) {
  auto first = run(begin_publisher_vault_import(data()));
  auto second = run(begin_publisher_vault_import(data()));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(encoding::is_lower_hex64(*first));
  EXPECT_EQ(fs::file_size(staged(*first)), 0u);
  EXPECT_EQ(fs::file_size(staged(*second)), 0u);

  const Bytes full(files::kMaxChunkBytes, 0x5a);
  const std::string full_text = encoding::base64_encode(full);
  ASSERT_EQ(full_text.size(), files::kMaxChunkBase64Chars);
  EXPECT_EQ(stage(*first, full_text), std::to_string(files::kMaxChunkBytes));
  // The token is accepted in upper case and reaches the same file. "QUJD" decodes to the three
  // bytes "ABC", so the total grows by 3.
  EXPECT_EQ(stage(upper(*first), "QUJD"), std::to_string(files::kMaxChunkBytes + 3));
  EXPECT_EQ(read_file(staged(*first)).substr(files::kMaxChunkBytes), "ABC");

  // 699,052 characters without padding decode to 524,289 bytes; then too long, empty, foreign.
  const std::string unpadded = encoding::base64_encode(Bytes(files::kMaxChunkBytes + 1, 1)).substr(0, files::kMaxChunkBase64Chars);
  // The length of the text alone cannot decide: a full chunk of 524,288 bytes needs padding, and
  // without padding the same 699,052 characters carry one byte more.
  for (const std::string& bad : {unpadded, std::string(699'056, 'A'), std::string(), std::string("QU*D")}) {
    EXPECT_EQ(stage(*second, bad), kBackupChunkInvalid);
  }
  EXPECT_EQ(fs::file_size(staged(*second)), 0u);
}

TEST_F(ImportStagingTest, TheStagedTotalIsBounded) {
  auto token = run(begin_publisher_vault_import(data()));
  ASSERT_TRUE(token);
  // Three bytes of room are left. "QUJDRA==" decodes to four bytes and is refused without a
  // partial write, then "QUJD" fills the file to exactly the limit, which is allowed.
  fs::resize_file(staged(*token), files::kPublisherBackupLimitBytes - 3);  // sparse
  EXPECT_EQ(stage(*token, "QUJDRA=="), kBackupTooLarge);
  EXPECT_EQ(fs::file_size(staged(*token)), files::kPublisherBackupLimitBytes - 3);
  EXPECT_EQ(stage(*token, "QUJD"), std::to_string(files::kPublisherBackupLimitBytes));
  ASSERT_EQ(discard(*token), "null");
}

TEST_F(ImportStagingTest, UnknownAndMalformedTokens) {
  const std::string never = files::new_transfer_token(files::kPublisherBackupLabel);
  EXPECT_EQ(stage(never, "QUJD"), "Start the file transfer again.");
  EXPECT_EQ(discard(never), "null");
  // A malformed token is reported as a bad chunk, unlike a well-formed token with no staged file,
  // which asks for a new transfer. Discarding accepts both.
  EXPECT_EQ(stage("zz", "QUJD"), kBackupChunkInvalid);
  EXPECT_EQ(discard("zz"), "null");
  auto token = run(begin_publisher_vault_import(data()));
  ASSERT_TRUE(token);
  EXPECT_EQ(discard(upper(*token)), "null");
  EXPECT_FALSE(fs::exists(staged(*token)));
  EXPECT_EQ(stage(*token, "QUJD"), "Start the file transfer again.");
}

// With a running service in the session, staging and discarding are refused and the partial file
// stays. Beginning still works, as it is not given the network state.
TEST_F(ImportStagingTest, StagingWaitsForAStoppedAuthorService) {
  **network_.service_session.try_lock() = ruded::testing::fake_running_service(runtime_.executor());
  auto token = run(begin_publisher_vault_import(data()));
  ASSERT_TRUE(token);
  EXPECT_EQ(stage(*token, "QUJD"), "Stop the Author Onion Service before changing publisher state.");
  EXPECT_EQ(discard(*token), "Stop the Author Onion Service before changing publisher state.");
  EXPECT_TRUE(fs::exists(staged(*token)));
  // Taking the lock here shows that the refused calls did not keep holding it.
  EXPECT_TRUE(network_.operation_lock.try_lock());
}

}  // namespace staging_commands_test
}  // namespace ruded::app
