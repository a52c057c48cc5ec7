/*
 * Fixes the transfer token as the lower-case hex SHA-256 of a label, the process id and a sequence
 * number joined by colons, and checks that only strings of that shape become file paths. New
 * tokens draw on the process-wide sequence, which is how the tests can predict them.
 */
#include "native/files/transfer_token.hpp"

#include <gtest/gtest.h>

#include "native/encoding/hex.hpp"
#include "native/files/process_sequence.hpp"

namespace ruded::files {
namespace {

TEST(TransferTokenTest, IsTheSha256OfLabelProcessAndSequence) {
  // SHA-256("wallet-send:4242:0"), computed independently with Python's hashlib.
  EXPECT_EQ(transfer_token_of("wallet-send", 4242, 0),
            "2e74a609cc00b932d882b103dada110e4af41b89b4d4fe57a83de9cd5efc13c4");
}

TEST(TransferTokenTest, TakesTheNextProcessSequenceValue) {
  // If this draw returns 10, the two tokens must be built from 11 and 12. Another draw in between
  // would shift both.
  const std::uint64_t before = next_process_sequence();
  const std::string first = new_transfer_token(kChapterSourcePageLabel);
  const std::string second = new_transfer_token(kChapterSourcePageLabel);
  EXPECT_EQ(first, transfer_token_of(kChapterSourcePageLabel, current_process_id(), before + 1));
  EXPECT_EQ(second, transfer_token_of(kChapterSourcePageLabel, current_process_id(), before + 2));
  EXPECT_NE(first, second);
  EXPECT_TRUE(encoding::is_lower_hex64(first));
}

TEST(TransferTokenTest, OnlyExactlySixtyFourHexDigitsBecomeAPath) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  // Upper-case digits are folded, so both spellings of a token lead to the same staging file.
  EXPECT_EQ(normalize_transfer_token(upper), lower);
  EXPECT_EQ(staging_file_path("/data/publisher-imports", upper, ".part"),
            std::filesystem::path("/data/publisher-imports/" + lower + ".part"));
  // A length check alone would not do: four of these have exactly 64 characters and fail through a
  // letter beyond f, a path separator or a NUL byte.
  const std::string refused[] = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "g",
      "../../../../../../../../../../../../../../../../../../../../etc/",  // 64 characters
      std::string(62, 'a') + "/x",
      std::string(63, 'a') + '\0',
  };
  for (const auto& token : refused) {
    EXPECT_FALSE(normalize_transfer_token(token)) << token;
    EXPECT_FALSE(staging_file_path("/data", token, ".part")) << token;
  }
}

}  // namespace
}  // namespace ruded::files
