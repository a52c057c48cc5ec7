// publish_chapter over a real author vault and the local blob store: the road of a new
// story's chapter, the same request again, the request's checks, the storage URL and token
// rules, scripted write faults at each stage, and the catalogue gate.
#include "app/publishing/publish_chapter.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/publishing/author_gifts.hpp"
#include "app/publishing/publication_journal.hpp"
#include "app/publishing/publication_listings.hpp"
#include "app/publishing/publication_steps.hpp"
#include "app/publishing/story_update.hpp"
#include "app/shell/shell_services.hpp"
#include "app/state/author_service_session.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/publication.hpp"
#include "native/crypto/sha256.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/content/paid_page.hpp"
#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/manifests/manifest_history.hpp"
#include "native/payment/offer_inputs.hpp"
#include "native/storage/local_blob_store.hpp"
#include "publication_fixture.hpp"
#include "support/running_service.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app {
namespace publish_chapter_test {

namespace fs = std::filesystem;
using testing::ScriptedFileOps;

// Every file under `root` with its bytes and modification time.
std::map<fs::path, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& root) {
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> files;
  // A missing directory is treated as empty; the iterator below would throw on it.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The modification time is kept beside the bytes, so a file rewritten with equal content still
    // makes two snapshots differ.
    if (entry.is_regular_file()) files[entry.path()] = {testing::read_file(entry.path()), entry.last_write_time()};
  }
  return files;
}

// The files under `dir` named as stored objects are (64 hex digits, ".cbor" for manifests).
std::size_t files_in(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Manifests lose their five-character ".cbor" ending before the name is checked. Files with
    // other names, such as temporary ones, are not counted, so a test sees finished objects alone.
    std::string name = entry.path().filename().string();
    if (name.ends_with(".cbor")) name.resize(name.size() - 5);
    count += entry.is_regular_file() && name.size() == 64 && encoding::is_lower_hex64(name) ? 1 : 0;
  }
  return count;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class PublishChapterTest : public testing::PublicationTest {};

TEST_F(PublishChapterTest, ANewStorysChapterWritesItsThreeFilesAndItsBlobs) {
  // Three different sizes and seeds, so that a page stored under the wrong index is caught when it
  // is decrypted below.
  const std::vector<std::string> tokens = {stage(page_bytes(700, 1)), stage(page_bytes(900, 2)),
                                           stage(page_bytes(1200, 3))};
  auto published = publish(request(tokens));
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->page_count, 3u);
  // One variant for each page: each carries just "original".
  EXPECT_EQ(published->encrypted_variants, 3u);
  EXPECT_TRUE(published->gift_available);
  // The comic's id is the SHA-256 of its title, which is how later tests work it out before
  // anything is published and how two chapters with one story title end up together.
  EXPECT_EQ(published->comic_id, encoding::hex_encode(crypto::sha256(as_bytes(std::string_view("Night Harbour")))));
  EXPECT_TRUE(fs::exists(data() / "manifests" / (published->manifest_hash + ".cbor")));
  EXPECT_TRUE(fs::exists(data() / "comic-manifests" / (published->comic_manifest_hash + ".cbor")));
  EXPECT_EQ(files_in(data() / "blobs"), 3u);

  auto chapter = manifests::load_chapter_manifest(data(), manifests::kChapterManifestDir, published->manifest_hash);
  ASSERT_TRUE(chapter) << chapter.error();
  ASSERT_EQ(chapter->payload.pages.size(), 3u);
  const author::AuthorVault stored = vault();
  const auto key = stored.payload.chapter_keys.find(chapter->payload.chapter_id);
  // Without the chapter's key in the vault the pages could not be opened again, so the test stops
  // here instead of using an end iterator.
  ASSERT_NE(key, stored.payload.chapter_keys.end());
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto& page = chapter->payload.pages[i];
    EXPECT_EQ(page.page_index, i);
    EXPECT_EQ(page.variant, "original");
    EXPECT_EQ(page.media_type, "image/avif");
    EXPECT_EQ(page.locators, std::vector<std::string>{"ruded-author://blobs"});
    const std::string blob_file = testing::read_file(storage::blob_file_path(data() / "blobs", page.blob_id));
    const ByteView blob = as_bytes(blob_file);
    EXPECT_EQ(blob.size(), page.ciphertext_size);
    // Decryption needs the key and the context the page was encrypted under: variant, publisher,
    // comic, chapter and page index. Passing the loop's index therefore also checks that each blob
    // belongs at its place in the chapter.
    auto plain = content::decrypt_paid_page(
        key->second.view(),
        {"original", chapter->payload.publisher_id, chapter->payload.comic_id, chapter->payload.chapter_id, i},
        page.blob_id, blob);
    ASSERT_TRUE(plain);
    // Page i was staged with seed i + 1 and the size chosen here, so index 1 must give back the
    // 900 bytes of seed 2.
    EXPECT_EQ(*plain, page_bytes(i == 0 ? 700 : i == 1 ? 900 : 1200, static_cast<std::uint8_t>(i + 1)));
  }
  // No draft lists them: the staged pages are released.
  for (const auto& token : tokens) EXPECT_FALSE(fs::exists(*author::staged_page_path(data(), token)));

  auto count = run(author_chapter_count(data()));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  auto summaries = run(author_comic_summaries(author_network_, data(), testing::kPublisherSecret));
  ASSERT_TRUE(summaries) << summaries.error();
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ((*summaries)[0].title, "Night Harbour");
  ASSERT_EQ((*summaries)[0].chapters.size(), 1u);
  EXPECT_EQ((*summaries)[0].chapters[0].title, "Arrival");
  EXPECT_EQ((*summaries)[0].chapters[0].rail, "free");
  // A free chapter has no price, and the listing shows that as an empty text and not as "0".
  EXPECT_EQ((*summaries)[0].chapters[0].amount_minor, "");
}

TEST_F(PublishChapterTest, TheSameRequestAgainReturnsTheStoredResultAndWritesNothing) {
  const std::vector<std::string> tokens = {stage(page_bytes(500, 4)), stage(page_bytes(600, 5))};
  auto first = publish(request(tokens));
  ASSERT_TRUE(first) << first.error();
  // Taken after the first publication has released its staged pages, so the repeated request is
  // answered from what is stored, without the pages.
  const auto before = snapshot(data());
  // Tokens are hex, and an upper-case spelling has to be recognised as the same request; otherwise
  // it would become a second chapter.
  std::vector<std::string> upper_tokens;
  for (const auto& token : tokens) upper_tokens.push_back(upper(token));
  for (const auto& again : {tokens, upper_tokens}) {
    auto second = publish(request(again));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    // The snapshot covers times as well as bytes, so even rewriting the vault with the same
    // content would fail here.
    EXPECT_EQ(snapshot(data()), before);
  }
}

TEST_F(PublishChapterTest, TheRequestIsCheckedBeforeTheVaultIsRead) {
  const std::string token = stage(page_bytes(100, 6));
  struct Case {
    std::string title, chapter_title, summary;
    std::uint64_t number;
    std::size_t pages;
    std::string_view error;
  };
  // One character that takes four bytes in UTF-8. Repeated 1,200 times it makes 4,800 bytes, which
  // tells a limit on characters from a limit on bytes.
  const std::string four_byte = "\xF0\x9F\x8C\x8A";
  std::string long_summary;
  for (int i = 0; i < 1200; ++i) long_summary += four_byte;
  // Blank text counts as missing, and so does an empty page list. The description with one space
  // added has 1,201 characters and is refused, so the length is measured before any trimming. The
  // last case repeats one token 501 times, and the count is what gets reported, not the
  // repetition.
  const Case cases[] = {
      {"  ", "Arrival", "", 1, 1, kPublishRequiredFields},
      {"Night", "Arrival", "", 1, 0, kPublishRequiredFields},
      {"Night", " ", "", 0, 1, kPublishRequiredFields},
      {"Night", "Arrival", long_summary + " ", 1, 1, kStoryDescriptionTooLong},
      {"Night", "Arrival", "", 1, 501, kTooManySourcePages},
  };
  fs::remove(data() / "author.vault");  // a check that ran after the vault would report it missing
  for (const Case& c : cases) {
    auto r = request(std::vector<std::string>(c.pages, token), c.title);
    r.chapter_title = c.chapter_title;
    r.chapter_number = c.number;
    r.comic_summary = c.summary;
    auto published = publish(std::move(r));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.error) << c.title << "/" << c.chapter_title;
  }
  auto r = request({token});
  r.comic_summary = long_summary;  // 1200 characters of four bytes each pass
  auto published = publish(std::move(r));
  ASSERT_FALSE(published);
  // The description of exactly 1,200 characters passes, and the request goes on to the vault. Its
  // absence is the error expected, which proves the checks above ran earlier.
  EXPECT_EQ(published.error(), kCreateOrUnlockPublisherFirst);
}

TEST_F(PublishChapterTest, StorageUrlsAndTokensAreCheckedBeforeAnyUpload) {
  struct Case {
    std::string hosted, hosted_token, broker, broker_token;
    std::string expected;  // the error, or the locators joined by " "
  };
  const Case cases[] = {
      {" ", "", "\t", "", "ruded-author://blobs"},
      {"https://cdn.example.org/comics///", "", "", "", std::string(kHostedNeedsBroker)},
      {"", "", "https://broker.example.org/sign", "", std::string(kHostedNeedsBroker)},
      {" https://cdn.example.org/comics/// ", " tok ", "https://broker.example.org/sign?bucket=a", "",
       "https://cdn.example.org/comics ruded-author://blobs"},
      {"HTTP://LOCALHOST:8080/c", "", "http://127.0.0.1:9000/", "", "HTTP://LOCALHOST:8080/c ruded-author://blobs"},
      {"http://[::1]:8080/", "", "http://[0:0::1]/sign", "", "http://[::1]:8080 ruded-author://blobs"},
      {"[::1]:8080", "", "http://127.0.0.1/", "", std::string(kHostedUrlInvalid)},
      {"///", "", "http://127.0.0.1/", "", std::string(kHostedUrlInvalid)},
      {"https:///cdn.example.org/", "", "http://127.0.0.1/", "", std::string(kHostedUrlInvalid)},
      {"https://user:pw@cdn.example.org/", "", "http://127.0.0.1/", "", std::string(kHostedUrlInvalid)},
      {"https://cdn.example.org/?key=1", "", "http://127.0.0.1/", "", std::string(kHostedUrlInvalid)},
      {"https://cdn.example.org/#top", "", "http://127.0.0.1/", "", std::string(kHostedUrlInvalid)},
      {"http://127.1/", "", "http://127.0.0.1/", "", std::string(kHostedUrlInvalid)},
      {"http://127.0.0.1\\@evil.example/", "", "http://127.0.0.1/", "", std::string(kHostedUrlInvalid)},
      {"ftp://127.0.0.1/", "", "http://127.0.0.1/", "", std::string(kHostedNeedsHttps)},
      {"http://cdn.example.org/", "", "http://127.0.0.1/", "", std::string(kHostedNeedsHttps)},
      {"https://cdn.example.org/", "a\nb", "http://127.0.0.1/", "", std::string(kHostedTokenInvalid)},
      {"https://cdn.example.org/", "tok\n", "http://127.0.0.1/", "", "https://cdn.example.org ruded-author://blobs"},
      {"https://cdn.example.org/", "", "0x7f.1", "", std::string(kBrokerUrlInvalid)},
      {"https://cdn.example.org/", "", "http://0x7f.1/", "", std::string(kBrokerUrlInvalid)},
      {"https://cdn.example.org/", "", "ftp://127.0.0.1/", "", std::string(kBrokerNeedsHttps)},
      // Credentials in the broker URL would fail its first request, after the first page went up.
      {"https://cdn.example.org/", "", "https://user:pw@b.example.org/sign", "", std::string(kBrokerUrlInvalid)},
      {"https://cdn.example.org/", "", "http://user@127.0.0.1:9000/sign", "", std::string(kBrokerUrlInvalid)},
      {"https://cdn.example.org/", "", "https://:pw@b.example.org/", "", std::string(kBrokerUrlInvalid)},
      {"https://cdn.example.org/", "", "https://b.example.org/", "x\x7fy", std::string(kBrokerTokenInvalid)},
      {"https://cdn.example.org/", "", "https://b.example.org/", "  ", "https://cdn.example.org ruded-author://blobs"},
  };
  for (const Case& c : cases) {
    // Calls the selection step directly instead of publishing, so the example hosts need not exist
    // and a case costs no upload.
    auto selected = select_publication_storage(
        data(), {c.hosted, crypto::SecureString(c.hosted_token), c.broker, crypto::SecureString(c.broker_token)});
    std::string got;
    if (!selected) {
      got = selected.error();
    } else {
      // The conditional in brackets picks the separator: nothing before the first locator, one
      // space before each later one, to match the joined text in `expected`.
      for (const auto& locator : selected->locators) got += (got.empty() ? "" : " ") + locator;
    }
    EXPECT_EQ(got, c.expected) << c.hosted << " | " << c.broker;
  }
  // Choosing the storage does not create the local blob directory, even in the accepted cases.
  EXPECT_FALSE(fs::exists(data() / "blobs"));
}

// A failure after pages were encrypted takes back the blobs that attempt wrote, and only
// those: a blob no manifest names that it did not write (prefetched content, or the pages of
// a chapter that a restored older backup does not know) stays.
TEST_F(PublishChapterTest, AStoreFailingOnPageThreeRemovesTheBlobsItWroteAndARetrySucceeds) {
  const std::vector<std::string> tokens = {stage(page_bytes(300, 7)), stage(page_bytes(310, 8)),
                                           stage(page_bytes(320, 9)), stage(page_bytes(330, 10))};
  // The blob is stored under the hash of its bytes, just as a real one is, so neither its name nor
  // its content marks it as foreign. What spares it has to be that this attempt did not write it.
  const std::string foreign_bytes = "a blob of another's";
  const fs::path foreign = storage::blob_file_path(data() / "blobs", crypto::sha256(as_bytes(foreign_bytes)));
  fs::create_directories(foreign.parent_path());
  testing::write_file(foreign, foreign_bytes);
  ScriptedFileOps blob_ops;
  // Blobs are put in place by a rename, so the third rename is page three: pages one and two are
  // already stored when EIO comes, and page four is not reached.
  int renames = 0;
  blob_ops.set_fault(
      [&](const ScriptedFileOps::Call& call, int) { return call.op == "rename" && ++renames == 3 ? EIO : 0; });
  const auto vault_before = testing::read_file(data() / "author.vault");
  auto failed = publish(request(tokens), blob_ops);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Input/output error"), std::string::npos) << failed.error();
  // The one blob left is the foreign one; the two that this attempt had stored are gone.
  EXPECT_EQ(files_in(data() / "blobs"), 1u);
  EXPECT_EQ(testing::read_file(foreign), foreign_bytes);
  EXPECT_EQ(files_in(data() / "manifests"), 0u);
  EXPECT_EQ(testing::read_file(data() / "author.vault"), vault_before);
  for (const auto& token : tokens) EXPECT_TRUE(fs::exists(*author::staged_page_path(data(), token)));

  auto retried = publish(request(tokens));
  ASSERT_TRUE(retried) << retried.error();
  // The foreign blob plus four new ones. Encryption uses fresh randomness, so the retry does not
  // produce the ids of the first attempt.
  EXPECT_EQ(files_in(data() / "blobs"), 5u);  // new randomness, new blob ids
  EXPECT_EQ(files_in(data() / "manifests"), 1u);
}

// A failed publication that could not take back one of its blobs leaves its journal; the
// next publication of the run settles that journal before it writes its own, and while the
// blob still cannot be removed it publishes nothing rather than replace the journal (which
// would leave the blob for good).
TEST_F(PublishChapterTest, TheNextPublicationTakesBackTheBlobsAFailedOneCouldNotRemove) {
  const std::vector<std::string> tokens = {stage(page_bytes(300, 21)), stage(page_bytes(310, 22)),
                                           stage(page_bytes(320, 23))};
  const fs::path journal = data() / kPublicationJournalFile;
  // Matches blob file names, so removing a temporary file or the journal is not taken for removing
  // a blob.
  auto is_blob = [](const fs::path& path) { return encoding::is_lower_hex64(path.filename().string()); };
  ScriptedFileOps blob_ops;
  int renames = 0;
  int blob_removals = 0;
  // Two faults in one run: the third rename fails and ends the publication, then the first removal
  // of a blob during the clean-up fails as well. Two blobs had been stored and one of them can be
  // removed, so one is left over.
  blob_ops.set_fault([&](const ScriptedFileOps::Call& call, int) {
    if (call.op == "rename") return ++renames == 3 ? EIO : 0;
    return call.op == "remove" && is_blob(call.path) && ++blob_removals == 1 ? EACCES : 0;
  });
  auto failed = publish(request(tokens), blob_ops);
  ASSERT_FALSE(failed);
  // The error reported is the one that stopped the publication, not the later trouble with the
  // clean-up.
  EXPECT_NE(failed.error().find("Input/output error"), std::string::npos) << failed.error();
  EXPECT_EQ(files_in(data() / "blobs"), 1u);
  // The journal has to survive as long as a blob is left, because it is the record by which the
  // next publication finds that blob.
  ASSERT_TRUE(fs::exists(journal));
  const std::string left_journal = testing::read_file(journal);

  // Here each removal of a blob fails, so the old journal cannot be settled however often it is
  // tried.
  ScriptedFileOps stuck;
  stuck.set_fault([&](const ScriptedFileOps::Call& call, int) {
    return call.op == "remove" && is_blob(call.path) ? EACCES : 0;
  });
  auto refused = publish(request(tokens), stuck);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Permission denied"), std::string::npos) << refused.error();
  EXPECT_EQ(files_in(data() / "blobs"), 1u);
  // The journal's bytes are unchanged, so the refused publication did not write a journal of its
  // own over it. A new one would have dropped the record of the leftover blob.
  EXPECT_EQ(testing::read_file(journal), left_journal);
  EXPECT_EQ(files_in(data() / "manifests"), 0u);

  auto retried = publish(request(tokens));
  ASSERT_TRUE(retried) << retried.error();
  // Three blobs, not four: the leftover was taken back before the three new pages were stored, and
  // the settled journal is gone.
  EXPECT_EQ(files_in(data() / "blobs"), tokens.size());  // the new pages' only
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(PublishChapterTest, AFailedCommitLeavesTheFilesAsTheyWereAndARetrySucceeds) {
  const std::vector<std::string> tokens = {stage(page_bytes(400, 11))};
  ScriptedFileOps state_ops;
  // The fault hits the rename of the comic manifest, which comes after those of the vault and the
  // chapter manifest. Both are already in place then, so the rollback has real work to do.
  state_ops.set_fault([](const ScriptedFileOps::Call& call, int) {
    return call.op == "rename" && call.to.parent_path().filename() == "comic-manifests" ? ENOSPC : 0;
  });
  const auto vault_before = testing::read_file(data() / "author.vault");
  // Pages are stored with the normal file operations, so the failure belongs to the commit and not
  // to the upload.
  auto failed = publish(request(tokens), files::system_file_ops(), state_ops);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No space left on device"), std::string::npos) << failed.error();
  EXPECT_EQ(testing::read_file(data() / "author.vault"), vault_before);
  EXPECT_EQ(files_in(data() / "manifests"), 0u);
  EXPECT_EQ(files_in(data() / "comic-manifests"), 0u);
  // Taking back the commit is not enough: the page blobs of the attempt are removed too, as no
  // manifest names them any more.
  EXPECT_EQ(files_in(data() / "blobs"), 0u);
  EXPECT_TRUE(fs::exists(*author::staged_page_path(data(), tokens[0])));

  auto retried = publish(request(tokens));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(files_in(data() / "comic-manifests"), 1u);
  EXPECT_EQ(files_in(data() / "blobs"), 1u);
}

// A failed rollback leaves the new vault without the manifests: the chapter's key is kept,
// and the same pages and title are published again under it.
TEST_F(PublishChapterTest, AFailedRollbackKeepsTheChapterKeyAndTheSameInputIsPublishedUnderIt) {
  const std::vector<std::string> tokens = {stage(page_bytes(400, 12))};
  ScriptedFileOps state_ops;
  int vault_renames = 0;
  // The first vault rename passes and puts the new vault in place, then the chapter manifest's
  // rename fails. Rolling back means renaming the old vault into place, which is the second vault
  // rename and fails, as would any later one.
  state_ops.set_fault([&](const ScriptedFileOps::Call& call, int) {
    if (call.op != "rename") return 0;
    if (call.to.filename() == "author.vault") return ++vault_renames >= 2 ? EIO : 0;
    return call.to.parent_path().filename() == "manifests" ? ENOSPC : 0;
  });
  auto failed = publish(request(tokens), files::system_file_ops(), state_ops);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("generation commit failed: ")) << failed.error();
  // The message carries both causes: why the commit failed and why it could not be undone.
  EXPECT_NE(failed.error().find("; rollback failed: "), std::string::npos) << failed.error();
  // The new vault stayed: the chapter's key is not lost, and no manifest names a lost key.
  const author::AuthorVault left = vault();
  // Keeping the vault with an unused key is harmless, while a manifest whose key is lost could not
  // be read again; hence the vault is committed before the manifests.
  ASSERT_EQ(left.payload.chapter_keys.size(), 1u);
  EXPECT_EQ(files_in(data() / "manifests"), 0u);
  EXPECT_EQ(files_in(data() / "blobs"), 0u);

  auto again = publish(request(tokens));
  ASSERT_TRUE(again) << again.error();
  const author::AuthorVault stored = vault();
  // The second attempt finds the key under the same chapter id and uses it instead of making
  // another. The maps are compared whole, so an extra key would fail here too.
  EXPECT_EQ(stored.payload.chapter_keys, left.payload.chapter_keys);
  EXPECT_EQ(files_in(data() / "manifests"), 1u);
  EXPECT_EQ(files_in(data() / "blobs"), 1u);
}

// A vault written as a crash between its rename and the manifests' leaves it: the chapter's
// key and head, no manifest. Gifts refuse the chapter; publishing it again keeps the key
// (what was handed out under it stays valid), replaces the head, and the gift is then open.
TEST_F(PublishChapterTest, AChapterWhoseManifestWasNeverStoredIsPublishedAgainUnderItsKey) {
  const std::vector<std::string> tokens = {stage(page_bytes(420, 15)), stage(page_bytes(430, 16))};
  author::AuthorVault written = vault();
  const Bytes32 publisher_id = identity::vault_publisher_id(written.payload);
  const Bytes32 comic_id = crypto::sha256(as_bytes(std::string_view("Night Harbour")));
  // The id is derived from publisher, comic, chapter title and staged tokens, the same way the
  // publication does it. If one of the four differed, the publication below would get another id
  // and miss the key planted here.
  const Bytes32 chapter_id = author::derive_published_chapter_id(publisher_id, comic_id, "Arrival", tokens).value();
  // A hash that belongs to no stored manifest, so the head written below points at a file that
  // does not exist.
  Bytes32 lost_manifest{};
  lost_manifest.fill(0x4d);
  written.payload.chapter_keys.emplace(chapter_id, crypto::SecretKey32(crypto::sha256(as_bytes(std::string_view("k")))));
  written.payload.chapter_heads.emplace(chapter_id, records::ManifestRef{1, lost_manifest});
  // Written with the application's own function, so the vault on disk is a regular one and differs
  // from a finished publication by the missing manifest alone.
  ASSERT_TRUE(run(store_author_vault(data(), testing::kPublisherSecret, written)));
  struct Quiet final : EventSink {
    std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  } events;
  const std::string chapter_hex = encoding::hex_encode(chapter_id);
  auto refused = run(prepare_author_gift(author_network_, events, data(), testing::kPublisherSecret, chapter_hex, 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid protocol object: gift chapter is not available in this publisher vault");

  auto published = publish(request(tokens));
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->chapter_id, chapter_hex);
  const author::AuthorVault stored = vault();
  // The planted key is still the only one in the vault; a new key would make useless what was
  // handed out under the old one.
  EXPECT_EQ(stored.payload.chapter_keys, written.payload.chapter_keys);
  const auto head = stored.payload.chapter_heads.at(chapter_id);
  // The sequence stays at 1 although the head was replaced: the lost manifest does not count as an
  // earlier version of the chapter.
  EXPECT_EQ(head.sequence, 1u);
  EXPECT_EQ(encoding::hex_encode(head.manifest_hash), published->manifest_hash);
  auto chapter = manifests::load_chapter_manifest(data(), manifests::kChapterManifestDir, published->manifest_hash);
  ASSERT_TRUE(chapter) << chapter.error();
  const auto& page = chapter->payload.pages[1];
  const std::string blob = testing::read_file(storage::blob_file_path(data() / "blobs", page.blob_id));
  // Decrypts with the key planted by the test, not with the one read back, so it proves that the
  // new pages were encrypted under it.
  auto plain = content::decrypt_paid_page(written.payload.chapter_keys.at(chapter_id).view(),
                                          {"original", publisher_id, comic_id, chapter_id, 1}, page.blob_id,
                                          as_bytes(blob));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, page_bytes(430, 16));

  auto gift = run(prepare_author_gift(author_network_, events, data(), testing::kPublisherSecret, chapter_hex, 5));
  ASSERT_TRUE(gift) << gift.error();
  // A chapter neither published nor known is refused the same way.
  EXPECT_EQ(run(prepare_author_gift(author_network_, events, data(), testing::kPublisherSecret,
                                    std::string(64, 'e'), 5))
                .error(),
            "invalid protocol object: gift chapter is not available in this publisher vault");
}

// A crash between the chapter manifest's rename and the comic manifest's: the chapter is
// stored, its pages too, and no comic manifest lists it. The same input lists it, and signs
// no second chapter manifest.
TEST_F(PublishChapterTest, AChapterStoredButNeverListedIsListedByTheSameInput) {
  const std::vector<std::string> tokens = {stage(page_bytes(440, 17))};
  auto first = publish(request(tokens));
  ASSERT_TRUE(first) << first.error();
  // Deleting the comic manifest after a complete publication leaves the same files as a crash
  // before it was written: vault, chapter manifest and blobs are there, the listing is not.
  fs::remove(data() / "comic-manifests" / (first->comic_manifest_hash + ".cbor"));
  const auto blobs_before = snapshot(data() / "blobs");
  // The first publication released the staged page, so it is staged again. The token must come out
  // equal, since the chapter id depends on it.
  const auto tokens_again = std::vector<std::string>{stage(page_bytes(440, 17))};
  ASSERT_EQ(tokens_again, tokens);

  auto listed = publish(request(tokens));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->manifest_hash, first->manifest_hash);
  EXPECT_EQ(listed->chapter_id, first->chapter_id);
  EXPECT_EQ(files_in(data() / "manifests"), 1u);
  // Times are compared as well, so the stored blobs were used as they are and not encrypted or
  // written a second time.
  EXPECT_EQ(snapshot(data() / "blobs"), blobs_before);
  auto comic = manifests::load_comic_manifest_history(data(), manifests::publisher_authority(vault().payload));
  ASSERT_TRUE(comic) << comic.error();
  ASSERT_EQ(comic->size(), 1u);
  // The newest version of the only comic lists exactly the first chapter manifest, so the stored
  // chapter was joined to the story and not replaced.
  EXPECT_EQ(comic->begin()->second.back().payload.chapter_manifests,
            std::vector<Bytes32>{encoding::parse_hex32(first->manifest_hash, "hash").value()});

  // A stored chapter that is not the vault's head stays refused.
  fs::remove(data() / "comic-manifests" / (listed->comic_manifest_hash + ".cbor"));
  auto changed = vault();
  // Points the vault's head at some other manifest. The chapter file is still stored, but it no
  // longer agrees with the vault, so it must not be listed.
  changed.payload.chapter_heads.begin()->second.manifest_hash.fill(0x01);
  ASSERT_TRUE(run(store_author_vault(data(), testing::kPublisherSecret, changed)));
  // Staged again because the publication that listed the chapter released the page.
  stage(page_bytes(440, 17));
  auto refused = publish(request(tokens));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kExistingChapterMissing);
}

TEST_F(PublishChapterTest, AFreePaymentSignsOneFreeOfferForTheChapter) {
  auto r = request({stage(page_bytes(200, 13))});
  r.payment.emplace();
  // Spaces around the rail are trimmed, but its letters must match exactly: the next test has
  // "Free" refused.
  r.payment->rail = " free ";
  auto published = publish(std::move(r));
  ASSERT_TRUE(published) << published.error();
  const author::AuthorVault stored = vault();
  ASSERT_EQ(stored.payload.offers.size(), 1u);
  const auto& offer = stored.payload.offers.begin()->second.payload;
  EXPECT_EQ(offer.rail, "free");
  EXPECT_EQ(offer.payee, "free");
  ASSERT_TRUE(offer.issued_at);
  // The free offer lasts 86,400 seconds from its issue, which is one day.
  EXPECT_EQ(offer.expires_at, *offer.issued_at + 86'400);
}

// Payment terms the commit would refuse are refused before the first page is encrypted:
// nothing reaches any store, and the staged pages stay for the next attempt.
TEST_F(PublishChapterTest, RefusedPaymentTermsStopThePublicationBeforeAnyPageIsStored) {
  struct Case {
    std::string rail;
    std::string bundle_price;
    std::string_view expected;
  };
  // The first four cases fail on the rail and the last on the price: its rail is valid, so the
  // negative bundle amount has to be found by a check of its own, also before any page is stored.
  const Case cases[] = {
      {"evm-erc20", "", payment::kUnknownRail},
      {"sei-native", "", payment::kSeiNativeUnavailable},
      {"test", "", payment::kTestRailUnavailable},
      {"Free", "", payment::kUnknownRail},
      {"free", "-1", "Enter the comic bundle price in minor units."},
  };
  const std::vector<std::string> tokens = {stage(page_bytes(200, 41)), stage(page_bytes(210, 42))};
  const auto vault_before = testing::read_file(data() / "author.vault");
  for (const Case& c : cases) {
    auto r = request(tokens);
    r.payment.emplace();
    r.payment->rail = c.rail;
    r.payment->bundle_amount_minor = c.bundle_price;
    auto refused = publish(std::move(r));
    ASSERT_FALSE(refused) << c.rail;
    EXPECT_EQ(refused.error(), c.expected) << c.rail;
    // Checked after each case, so a blob left by one kind of refusal is reported with the rail
    // that caused it.
    EXPECT_EQ(files_in(data() / "blobs"), 0u) << c.rail;
  }
  EXPECT_EQ(testing::read_file(data() / "author.vault"), vault_before);
  for (const auto& token : tokens) EXPECT_TRUE(fs::exists(*author::staged_page_path(data(), token)));
}

TEST_F(PublishChapterTest, StoryUpdatesChainNewVersionsWithTheSameChapters) {
  // The values are positional, with the story id left empty and filled in below. The padding
  // around title and author name is deliberate: the summaries further down expect "Harbour Lights"
  // and "Ana" without it.
  commands::UpdateAuthorStory::Args update{
      crypto::SecureString(testing::kPublisherSecret), "", "  Harbour Lights  ", "New text", "en", false, " Ana "};
  // The id comes from the title the story is first published under. It does not follow a later
  // rename, so the same id still finds the story after it has become "Harbour Lights".
  update.story_id = encoding::hex_encode(crypto::sha256(as_bytes(std::string_view("Night Harbour"))));
  auto refused = run(update_author_story(content_storage_, author_network_, data(), update));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStoryNotPublished);

  auto published = publish(request({stage(page_bytes(200, 14))}));
  ASSERT_TRUE(published) << published.error();
  // The same update is sent twice, and each time a new version is signed; an update equal to the
  // current one is not skipped.
  for (int i = 0; i < 2; ++i) {
    auto updated = run(update_author_story(content_storage_, author_network_, data(), update));
    ASSERT_TRUE(updated) << updated.error();
  }
  auto comics = manifests::read_comic_manifest_dir(data());
  ASSERT_TRUE(comics);
  // One manifest from the publication and one from each of the two updates. Older versions stay on
  // disk, while the listing shows the newest alone.
  ASSERT_EQ(comics->size(), 3u);
  auto summaries = run(author_comic_summaries(author_network_, data(), testing::kPublisherSecret));
  ASSERT_TRUE(summaries) << summaries.error();
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ((*summaries)[0].title, "Harbour Lights");
  EXPECT_EQ((*summaries)[0].author_name, std::optional<std::string>("Ana"));
  // The updates carried the chapter over, although the request does not mention chapters at all.
  EXPECT_EQ((*summaries)[0].chapters.size(), 1u);

  // The language code must be lower case. The refusal uses a general text about the comic
  // manifest, so the message does not name the language.
  update.content_language = "EN";
  auto bad = run(update_author_story(content_storage_, author_network_, data(), update));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid protocol object: comic title and sequence are required and chapter hashes must be unique");
}

TEST_F(PublishChapterTest, APublicationWhileSharingRefreshesTheServiceOrStopsIt) {
  // Sharing needs every chapter to carry an offer: these are free.
  auto free_request = [this](std::vector<std::string> tokens, std::string title) {
    auto r = request(std::move(tokens), std::move(title));
    r.payment = testing::free_payment_input();
    return r;
  };
  // Published while no session is set, so this chapter is simply saved and no service is
  // refreshed.
  ASSERT_TRUE(publish(free_request({stage(page_bytes(200, 15))}, "Night Harbour")));

  // No publisher manifest yet and a blank display name: the preparation refuses, the chapter
  // stays saved and sharing stops.
  auto refused = testing::fake_running_service(runtime_.executor(), nullptr, {}, " ");
  **author_network_.service_session.try_lock() = refused;
  // The token is kept in a variable because the same page is looked for on disk and published
  // again further down.
  const std::string token = stage(page_bytes(220, 17));
  auto second = publish(free_request({token}, "Second Story"));
  ASSERT_FALSE(second);
  // The call returns an error although the chapter was saved. The fixed first part tells the
  // creator so, and the reason sharing stopped follows it.
  EXPECT_EQ(second.error(), std::string(kSharingStoppedAfterPublication) + "Enter a publisher display name.");
  // Stopping has two sides: the session is taken out of the shared state, and the service's router
  // is stopped, so no request is served from outdated content.
  EXPECT_FALSE(**author_network_.service_session.try_lock());
  EXPECT_TRUE(refused->router_slot.stopped());
  // The count includes the second chapter: a failed refresh does not undo the commit.
  EXPECT_EQ(files_in(data() / "manifests"), 2u);
  // The staged page is still there, because the publication returned its error before releasing
  // it. The repeated request below does that.
  EXPECT_TRUE(fs::exists(*author::staged_page_path(data(), token)));
  // Publishing it again takes the stored result and releases the page.
  auto again = publish(free_request({token}, "Second Story"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fs::exists(*author::staged_page_path(data(), token)));

  auto session = testing::fake_running_service(runtime_.executor());
  **author_network_.service_session.try_lock() = session;
  auto third = publish(free_request({stage(page_bytes(210, 16))}, "Third Story"));
  ASSERT_TRUE(third) << third.error();
  const auto status = session->status->snapshot();
  EXPECT_EQ(status.revision, 2u);
  // The refreshed service covers all three chapters, including the second one, whose own refresh
  // had failed.
  EXPECT_EQ(status.service.chapter_count, 3u);
  // The same session object is still in place, so the running service was updated where it stood
  // and not replaced by a new one.
  EXPECT_EQ(**author_network_.service_session.try_lock(), session);
  EXPECT_FALSE(session->router_slot.stopped());
}

}  // namespace publish_chapter_test
}  // namespace ruded::app
