/*
 * Pins down how draft files and the staged pages they name are judged on both sides of a backup.
 * The import side has two checks, one over a map of bytes and one over an extracted directory plus
 * recorded digests, and a shared table shows where their verdicts differ. The export side is
 * tested through its rules on stored drafts and its collection of files from disk. Both sides rest
 * on the page rule tested last: a page is named by the hash of its own bytes and opens with a
 * bounded size field.
 */
#include "native/backup/draft_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "draft_files.hpp"
#include "native/backup/namespace_collection.hpp"
#include "native/crypto/sha256.hpp"
#include "support/fifo.hpp"
#include "support/sandbox.hpp"

namespace ruded::backup {
namespace {

namespace fs = std::filesystem;
using author::AuthorDraft;
using testing::draft;
using testing::drafts_json;
using testing::staged_page;

// Flattens a result to "ok" or its error text, so one string comparison covers both success and
// the exact refusal.
std::string outcome(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

// Each token is the SHA-256 of the whole page, size field included, so changing a body also
// changes the token and the file path.
const testing::StagedPage kPage = staged_page("page one");
const testing::StagedPage kOtherPage = staged_page("page two");

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF,
// which a plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The same draft files judged by both import checks: in memory, and extracted into a
// restore directory with digests.
struct DraftCase {
  std::string name;
  // Builds the files only when the row runs. Rows capture the local paths by reference, so the
  // table must not outlive the test body.
  std::function<std::map<std::string, Bytes>()> files;
  // Expected text from the in-memory check. The value "json" is a marker, not a message: both
  // checks must then fail with the same text, whatever it is.
  std::string in_memory;
  std::string streamed;
};

TEST(BackupDraftChecksTest, BothImportChecksOverOneTable) {
  const std::string page_path = staged_page_entry(kPage.token);
  const std::string other_path = staged_page_entry(kOtherPage.token);
  const std::vector<DraftCase> cases = {
      {"no draft files", [] { return std::map<std::string, Bytes>{}; }, "ok", "ok"},
      {"an empty drafts list",
       [] {
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({})}};
       },
       "ok", "ok"},
      {"a draft with its page",
       [&] {
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({draft("a", {kPage.token})})},
                                             {page_path, kPage.bytes}};
       },
       "ok", "ok"},
      {"two drafts naming one page need it once",
       [&] {
         // The page appears once in the map although two drafts refer to it, so references are
         // matched as a set and not counted against files.
         return std::map<std::string, Bytes>{
             {"author-drafts.json", drafts_json({draft("a", {kPage.token}), draft("b", {kPage.token})})},
             {page_path, kPage.bytes}};
       },
       "ok", "ok"},
      {"pages without a drafts file",
       [&] {
         return std::map<std::string, Bytes>{{page_path, kPage.bytes}};
       },
       std::string(kMissingDraftManifest), std::string(kMissingDraftManifest)},
      {"a named page missing",
       [&] {
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({draft("a", {kPage.token})})}};
       },
       std::string(kMissingStagedPage), std::string(kMissingStagedPage)},
      {"a page no draft names",
       [&] {
         // Both checks refuse the extra page but with different errors, which is why a row carries
         // two expectations.
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({draft("a", {kPage.token})})},
                                             {page_path, kPage.bytes},
                                             {other_path, kOtherPage.bytes}};
       },
       std::string(kInvalidStagedPage), std::string(kUnreferencedDraftFiles)},
      {"an upper-case token",
       [&] {
         // The file name and the draft agree and the bytes are unchanged, so only the letter case
         // of the token can cause the refusal.
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({draft("a", {upper(kPage.token)})})},
                                             {staged_page_entry(upper(kPage.token)), kPage.bytes}};
       },
       std::string(kInvalidStagedPage), std::string(kInvalidStagedPage)},
      {"a repeated draft id",
       [&] {
         // From here several rows pass in memory and fail when streamed: the streamed check also
         // applies rules to the drafts' own fields, such as unique ids.
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({draft("a"), draft("a")})}};
       },
       "ok", std::string(kInvalidDraft)},
      {"a blank id",
       [&] {
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({draft("   ")})}};
       },
       "ok", std::string(kInvalidDraft)},
      {"a rail in capitals",
       [&] {
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({draft("a", {}, "FREE")})}};
       },
       "ok", std::string(kInvalidDraft)},
      {"an amount of 79 digits",
       [&] {
         // Together with the next row this fixes the boundary on length: 79 nines are refused, 78
         // nines pass.
         return std::map<std::string, Bytes>{
             {"author-drafts.json", drafts_json({draft("a", {}, "paid", std::string(79, '9'))})}};
       },
       "ok", std::string(kInvalidDraft)},
      {"an amount of 78 digits",
       [&] {
         return std::map<std::string, Bytes>{
             {"author-drafts.json", drafts_json({draft("a", {}, "paid", std::string(78, '9'))})}};
       },
       "ok", "ok"},
      {"a page whose size field is zero",
       [&] {
         const auto zero = staged_page("zero size", 0xFFFF'FFFF'FFFF'FFFF);
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({draft("a", {zero.token})})},
                                             {staged_page_entry(zero.token), zero.bytes}};
       },
       "ok", std::string(kInvalidStagedPage)},
      {"a draft file outside chapter-imports",
       [&] {
         return std::map<std::string, Bytes>{{"author-drafts.json", drafts_json({})}, {"notes.txt", Bytes{1}}};
       },
       std::string(kInvalidDraftPath), std::string(kUnreferencedDraftFiles)},
      {"a drafts file that is no array",
       [&] {
         // An empty object is well-formed JSON, so the refusal comes from the top level not being
         // an array.
         return std::map<std::string, Bytes>{{"author-drafts.json", Bytes{'{', '}'}}};
       },
       "json", "json"},
  };
  for (const DraftCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = c.files();
    const std::string memory = outcome(validate_backup_drafts(files));

    testing::TempDir dir;
    // Stands in for the sizes and hashes recorded during extraction. They are taken from the same
    // bytes that are written, so no row fails through a digest mismatch.
    std::map<std::string, records::BackupFileDigest> digests;
    for (const auto& [path, bytes] : files) {
      // Page paths lie in a subdirectory that a fresh temporary directory lacks, so the parent has
      // to exist before the write.
      fs::create_directories((dir.path() / path).parent_path());
      testing::write_file(dir.path() / path, as_text(bytes));
      digests[path] = {bytes.size(), crypto::sha256(bytes)};
    }
    const std::string streamed = outcome(validate_backup_draft_manifest(dir.path(), digests));
    // The parser's wording is left open here. Comparing the two results still catches one check
    // drifting from the other.
    if (c.in_memory == "json") {
      EXPECT_NE(memory, "ok");
      EXPECT_NE(streamed, "ok");
      EXPECT_EQ(memory, streamed);
    } else {
      EXPECT_EQ(memory, c.in_memory);
      EXPECT_EQ(streamed, c.streamed);
    }
  }
}

// The files stay intact and only the digests are altered, one at a time, so each error can be
// traced to a single mismatch.
TEST(BackupDraftChecksTest, TheStreamedCheckComparesWhatIsOnDiskWithItsDigest) {
  testing::TempDir dir;
  const Bytes json = drafts_json({draft("a", {kPage.token})});
  fs::create_directories(dir.path() / "chapter-imports");
  testing::write_file(dir.path() / "author-drafts.json", as_text(json));
  testing::write_file(dir.path() / staged_page_entry(kPage.token), as_text(kPage.bytes));
  std::map<std::string, records::BackupFileDigest> digests{
      {"author-drafts.json", {json.size(), crypto::sha256(json)}},
      {staged_page_entry(kPage.token), {kPage.bytes.size(), crypto::sha256(kPage.bytes)}}};
  EXPECT_EQ(outcome(validate_backup_draft_manifest(dir.path(), digests)), "ok");

  auto wrong = digests;
  // One flipped bit in the hash is enough, and the drafts file gets its own error, distinct from
  // that of a page.
  wrong["author-drafts.json"].hash[0] ^= 1;
  EXPECT_EQ(outcome(validate_backup_draft_manifest(dir.path(), wrong)), kInvalidDraftManifest);
  // Starts again from the good digests; otherwise the broken manifest hash would still be there
  // and could hide the page's error.
  wrong = digests;
  wrong[staged_page_entry(kPage.token)].size += 1;
  EXPECT_EQ(outcome(validate_backup_draft_manifest(dir.path(), wrong)), kInvalidStagedPage);
}

// Opening a FIFO for reading normally blocks until a writer appears, so an export that opened it
// plainly would hang. It must refuse the entry instead.
TEST(BackupDraftChecksTest, TheExportRefusesAFifoNamedLikeAPageWithoutWaitingOnIt) {
  testing::TempDir dir;
  const std::vector<AuthorDraft> drafts{draft("a", {kPage.token})};
  fs::create_directories(dir.path() / "chapter-imports");
  testing::write_file(dir.path() / "author-drafts.json", as_text(drafts_json(drafts)));
  const fs::path fifo = dir.path() / staged_page_entry(kPage.token);
  testing::make_fifo(fifo);
  // There are two layers of result: the outer one is empty if the call did not finish within five
  // seconds, the inner one is the export's own success or error.
  const auto collected =
      testing::within(std::chrono::seconds(5), fifo, [&] { return collect_draft_files(dir.path(), drafts); });
  ASSERT_TRUE(collected.has_value()) << "the export waited on the FIFO";
  ASSERT_FALSE(collected->has_value());
  EXPECT_EQ(collected->error(), author::kDraftsInvalidStagedPage);
}

TEST(BackupDraftChecksTest, TheExportRulesOfTheStoredDrafts) {
  // Three references to two distinct pages give two tokens. The second draft also has an empty
  // rail, which is accepted.
  auto tokens = check_export_drafts(std::vector<AuthorDraft>{draft("b", {kOtherPage.token, kPage.token}),
                                                             draft("a", {kPage.token}, "")});
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(*tokens, (StagedPageTokens{kPage.token, kOtherPage.token}));

  // Each draft breaks a single rule: blank id, capital in the rail, non-digit in the amount, 79
  // digits, and 501 page references where 500 is the limit.
  for (const AuthorDraft& bad : {draft("   "), draft("a", {}, "Free"), draft("a", {}, "paid", "1.5"),
                                 draft("a", {}, "paid", std::string(79, '1')),
                                 draft("a", std::vector<std::string>(501, kPage.token))}) {
    EXPECT_EQ(check_export_drafts(std::vector<AuthorDraft>{bad}).error(), author::kDraftInvalid) << bad.id;
  }
  EXPECT_TRUE(check_export_drafts(std::vector<AuthorDraft>{draft("a", {}, "paid", std::string(78, '1'))}));
  // The drafts all share one id, yet the error reported is the one for their number.
  EXPECT_EQ(check_export_drafts(std::vector<AuthorDraft>(10'001, draft("a"))).error(), kExportDraftsExceedLimits);

  std::vector<std::string> many;
  // Bodies "0" to "9999" differ, so these are 10,000 distinct tokens and merging duplicates cannot
  // lower the count.
  for (int i = 0; i < 10'000; ++i) many.push_back(staged_page(std::to_string(i)).token);
  EXPECT_EQ(check_export_drafts(std::vector<AuthorDraft>{draft("a", {many.begin(), many.begin() + 500}),
                                                         draft("b", many)})
                .error(),
            author::kDraftInvalid);  // 10,000 pages on one draft break its 500
  std::vector<AuthorDraft> spread;
  // Slices of 500 keep every draft at its own limit: draft 0 takes pages 0 to 499 and draft 19
  // takes 9,500 to 9,999. Only the total over all drafts can fail.
  for (int i = 0; i < 20; ++i) spread.push_back(draft(std::to_string(i), {many.begin() + i * 500, many.begin() + (i + 1) * 500}));
  EXPECT_EQ(check_export_drafts(spread).error(), kExportDraftsExceedFileLimit);
  // Leaves 9,999 pages, which fits. The draft's page_count still says 500, so this check does not
  // hold it against the list.
  spread.back().staged_pages.pop_back();
  EXPECT_TRUE(check_export_drafts(spread));
}

TEST(BackupDraftChecksTest, AStagedPageIsItsTokensContentWithASizeField) {
  EXPECT_TRUE(is_valid_staged_page(kPage.token, kPage.bytes));
  const auto one = staged_page("x", 1);
  EXPECT_TRUE(is_valid_staged_page(one.token, one.bytes));
  // The body is one byte while the field claims 52,428,800, so the field is checked for range and
  // not against the actual length.
  const auto largest = staged_page("x", 52'428'800);
  EXPECT_TRUE(is_valid_staged_page(largest.token, largest.bytes));
  const auto over = staged_page("x", 52'428'801);
  EXPECT_FALSE(is_valid_staged_page(over.token, over.bytes));
  // With no body the helper writes a size field of zero, leaving only the header.
  const auto empty = staged_page("");
  EXPECT_FALSE(is_valid_staged_page(empty.token, empty.bytes));  // 8 bytes
  EXPECT_FALSE(is_valid_staged_page(upper(kPage.token), kPage.bytes));
}

// Read from a file in blocks, a page is judged as in memory and reports its length and hash.
TEST(BackupDraftChecksTest, AStagedPageFileIsJudgedLikeItsBytes) {
  const testing::TempDir dir;
  // Pairs a page with the token to ask for; an empty string means the page's own token.
  const std::vector<std::pair<testing::StagedPage, std::string>> pages = {
      {kPage, kPage.token},
      {staged_page(std::string(300'000, 'p'), 7), ""},  // spans blocks
      {staged_page("x", 52'428'801), ""},
      {staged_page(""), ""},
      {kPage, upper(kPage.token)},
  };
  for (const auto& [page, token_override] : pages) {
    const std::string token = token_override.empty() ? page.token : token_override;
    const fs::path path = dir.path() / "page";
    {
      // The same path is reused, so truncation keeps a long page's tail out of the next one. The
      // enclosing block closes the stream, flushing it before the read.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(page.bytes.data()), static_cast<std::streamsize>(page.bytes.size()));
    }
    auto read = read_staged_page_digest(path, token);
    // A bad page is not a read error: the call succeeds, and the verdict is in the valid field.
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->valid, is_valid_staged_page(token, page.bytes)) << token;
    // Size and hash describe the bytes read even when the page is refused or the token does not
    // match.
    EXPECT_EQ(read->digest.size, page.bytes.size());
    EXPECT_EQ(read->digest.hash, crypto::sha256(page.bytes));
  }
  // Longer than any page can be.
  const fs::path huge = dir.path() / "huge";
  { std::ofstream out(huge, std::ios::binary); }
  // Extends the file without writing its contents, one byte past the maximum.
  fs::resize_file(huge, author::kMaxStagedPageFileSize + 1);
  auto read = read_staged_page_digest(huge, kPage.token);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->valid);
  // Only here does the call itself fail, and the error lets a caller tell an absent file from
  // other failures.
  EXPECT_TRUE(read_staged_page_digest(dir.path() / "missing", kPage.token).error().is_not_found());
}

}  // namespace
}  // namespace ruded::backup
