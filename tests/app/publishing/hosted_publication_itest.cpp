// Publishing to hosted storage: nginx on loopback as the hosted store and the presign broker
// over s3rver (tests/native/storage/presign_broker.mjs) as its backup, each reached through
// the URLs and tokens a creator types.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "app/backup/publisher_export.hpp"
#include "app/publishing/chapter_preview.hpp"
#include "app/publishing/publication_listings.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/storage/local_blob_store.hpp"
#include "native/storage/presign_broker.hpp"
#include "native/storage/presigned_blob_store.hpp"
#include "publication_fixture.hpp"
#include "support/http_servers.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using testing::kPublisherSecret;

// The broker is started with this token and the requests carry the same one, so both sides must
// keep using this constant.
constexpr std::string_view kBrokerToken = "s3cret-broker-token";
// The pages meant to succeed hold at most 900 bytes before encryption, well under this limit,
// while the oversized one holds 2,148. A new page size has to stay clearly on one side, as what is
// uploaded is the ciphertext.
constexpr std::size_t kHostedBodyLimit = 2'048;  // nginx refuses larger pages (413)

// The two servers and their directories are shared by the whole suite, while each test has its own
// publisher data directory. Blobs from earlier tests therefore remain in the hosted store, and the
// tests compare counts with one taken at their own start instead of expecting absolute numbers.
class HostedPublicationTest : public testing::PublicationTest {
 protected:
  static void SetUpTestSuite() {
    servers_ = new testing::TempDir();
    fs::create_directories(servers_->path() / "nginx");
    fs::create_directories(servers_->path() / "s3");
    // Plain HTTP on a second loopback port: the stores trust the system's CAs only.
    plain_port_ = testing::free_port();
    auto options = testing::store_nginx_options();
    const std::string body_limit = "client_max_body_size 65m;";
    // If the expected text is ever missing from the options, find returns npos and replace throws
    // std::out_of_range, so the suite stops instead of running with the large limit still in
    // force.
    options.server_config.replace(options.server_config.find(body_limit), body_limit.size(),
                                  "client_max_body_size " + std::to_string(kHostedBodyLimit) + ";");
    // A server block may have several listen lines, so the same store configuration answers on the
    // plain port as well.
    options.server_config = "    listen 127.0.0.1:" + std::to_string(plain_port_) + ";\n" + options.server_config;
    nginx_ = new testing::TestNginx(servers_->path() / "nginx", options);
    broker_ = new storage::test_servers::PresignBroker(servers_->path() / "s3", std::string(kBrokerToken));
  }
  static void TearDownTestSuite() {
    // The directory goes last because both servers keep their files below it.
    delete broker_;
    delete nginx_;
    delete servers_;
  }

  // Usable once SetUpTestSuite has run; until then the port is still 0.
  static std::string hosted_url() { return "http://127.0.0.1:" + std::to_string(plain_port_) + "/store"; }
  static std::string broker_url() { return "http://127.0.0.1:" + broker_->local_port() + "/presign"; }

  app::commands::PublishChapter::Args hosted_request(std::vector<std::string> tokens, std::string title) {
    auto r = request(std::move(tokens), std::move(title));
    // The trailing slash and space have to be trimmed: the first test expects the locator in the
    // manifest to be hosted_url() without them.
    r.hosted_storage_url = hosted_url() + "/ ";
    // The token is wrapped in whitespace too, and publications made with it still have to succeed.
    r.hosted_storage_token = crypto::SecureString(std::string(" ") + std::string(testing::kTestBearerToken) + "\n");
    r.backup_presign_url = broker_url();
    r.backup_presign_token = crypto::SecureString(kBrokerToken);
    return r;
  }

  // The broker's copy of a blob, or its error's text.
  std::string broker_copy(const Bytes32& hash) {
    const std::string text = broker_url();
    // The parsed result is a view into `text`, which is why the string has a name and outlives it.
    // The boost::urls::url built on the next line owns its own copy.
    auto url = boost::urls::parse_absolute_uri(text);
    auto store = storage::PresignedBlobStore::create(boost::urls::url(*url), crypto::SecureString(kBrokerToken));
    EXPECT_TRUE(store);
    auto got = run((*store)->get(hash));
    // An error comes back as text instead of ending the test, so the caller's comparison with the
    // local bytes fails and prints the reason.
    return got ? std::string(reinterpret_cast<const char*>(got->data()), got->size()) : got.error().display();
  }

  static std::size_t hosted_blobs() {
    const fs::path dir = nginx_->stored("blob");
    // A missing directory counts as zero blobs; iterating over it would throw.
    return fs::exists(dir) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) : 0;
  }

  static inline testing::TempDir* servers_ = nullptr;
  static inline testing::TestNginx* nginx_ = nullptr;
  static inline storage::test_servers::PresignBroker* broker_ = nullptr;
  static inline std::uint16_t plain_port_ = 0;
};

TEST_F(HostedPublicationTest, EveryPageReachesTheHostedStoreTheBrokerAndTheLocalStore) {
  const std::vector<std::string> tokens = {stage(page_bytes(700, 31)), stage(page_bytes(900, 32))};
  const std::size_t before = hosted_blobs();
  auto published = publish(hosted_request(tokens, "Hosted Harbour"));
  ASSERT_TRUE(published) << published.error();
  auto chapter = manifests::load_chapter_manifest(data(), manifests::kChapterManifestDir, published->manifest_hash);
  ASSERT_TRUE(chapter) << chapter.error();
  ASSERT_EQ(chapter->payload.pages.size(), 2u);
  for (const auto& page : chapter->payload.pages) {
    // The hosted URL comes first and the author's local store second. The broker's copy is a
    // backup and does not appear among the locators.
    EXPECT_EQ(page.locators, (std::vector<std::string>{hosted_url(), "ruded-author://blobs"}));
    // The local ciphertext is the yardstick: the hosted file and the broker's copy must equal it
    // byte for byte, so a page is encrypted once and the same bytes go to all three places.
    const std::string local = testing::read_file(storage::blob_file_path(data() / kLocalBlobDir, page.blob_id));
    EXPECT_EQ(local.size(), page.ciphertext_size);
    EXPECT_EQ(testing::read_file(nginx_->stored("blob/" + encoding::hex_encode(page.blob_id))), local);
    EXPECT_EQ(broker_copy(page.blob_id), local);
  }
  EXPECT_EQ(hosted_blobs(), before + 2);
}

TEST_F(HostedPublicationTest, AnUploadRefusedMidChapterCommitsNothingAndKeepsTheStagedPages) {
  // The third page is over the hosted store's body limit: the first two are stored and orphaned.
  const std::vector<std::string> tokens = {stage(page_bytes(600, 33)), stage(page_bytes(650, 34)),
                                           stage(page_bytes(kHostedBodyLimit + 100, 35)), stage(page_bytes(700, 36))};
  // The vault is compared as raw bytes, so even a rewrite that changed nothing but its encryption
  // would be noticed.
  const std::string vault_before = testing::read_file(data() / "author.vault");
  const std::size_t before = hosted_blobs();
  auto failed = publish(hosted_request(tokens, "Refused Harbour"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("413"), std::string::npos) << failed.error();
  // Pages one and two were accepted, page three was refused, and page four was not sent after the
  // refusal. The two accepted blobs stay in the hosted store.
  EXPECT_EQ(hosted_blobs(), before + 2);
  // Neither directory exists in a new data directory, so their absence shows that the publication
  // stopped before it stored any manifest.
  EXPECT_FALSE(fs::exists(data() / manifests::kChapterManifestDir));
  EXPECT_FALSE(fs::exists(data() / manifests::kComicManifestDir));
  EXPECT_EQ(testing::read_file(data() / "author.vault"), vault_before);
  for (const auto& token : tokens) EXPECT_TRUE(fs::exists(*author::staged_page_path(data(), token)));

  // Without the oversized page the same story publishes.
  auto retried = publish(hosted_request({tokens[0], tokens[1], tokens[3]}, "Refused Harbour"));
  ASSERT_TRUE(retried) << retried.error();
  // Tokens 0, 1 and 3 could be used again because the failed attempt left their staged files in
  // place.
  EXPECT_EQ(retried->page_count, 3u);
}

// Terms the commit would refuse stop the publication before a page is encrypted: nothing
// reaches the hosted store, the broker's storage or the local blob directory.
TEST_F(HostedPublicationTest, APaidRailIsRefusedBeforeAnyUpload) {
  // Counts regular files at any depth, so the result depends neither on how the backend lays out
  // its storage nor on directories it creates.
  const auto files_under = [](const fs::path& root) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) count += entry.is_regular_file() ? 1 : 0;
    return count;
  };
  const std::vector<std::string> tokens = {stage(page_bytes(600, 37)), stage(page_bytes(650, 38))};
  const std::size_t hosted_before = hosted_blobs();
  const std::size_t backed_up_before = files_under(servers_->path() / "s3");
  auto r = hosted_request(tokens, "Paid Harbour");
  r.payment.emplace();
  r.payment->rail = "evm-erc20";
  auto refused = publish(std::move(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose the free, test, or native-SEI payment rail.");
  EXPECT_EQ(hosted_blobs(), hosted_before);
  EXPECT_EQ(files_under(servers_->path() / "s3"), backed_up_before);
  // The local blob directory is not even created, so the refusal came before the first page was
  // stored anywhere.
  EXPECT_FALSE(fs::exists(data() / kLocalBlobDir));
}

// A chapter on hosted storage is not left behind by a backup, and with its local copies gone
// (as on a device it was restored to) it is not missing, though the local preview cannot show
// it; a chapter beside it on the local store only is both.
TEST_F(HostedPublicationTest, AHostedChapterStaysOutOfTheBackupsNoticeAndIsNotMissingWithoutLocalCopies) {
  // Both requests use the title "Mixed Harbour", and a comic's id is the hash of its title, so the
  // two chapters land in one story. That is why a single summary is expected further down.
  auto hosted = publish(hosted_request({stage(page_bytes(610, 39))}, "Mixed Harbour"));
  ASSERT_TRUE(hosted) << hosted.error();
  auto local_request = request({stage(page_bytes(620, 40))}, "Mixed Harbour");
  local_request.chapter_title = "Local Tide";
  auto local = publish(std::move(local_request));
  ASSERT_TRUE(local) << local.error();

  auto exported = run(export_publisher_vault(author_network_, data(), crypto::SecureString(kPublisherSecret)));
  ASSERT_TRUE(exported) << exported.error();
  // The export names the chapters whose pages exist on this device alone. The hosted one can be
  // fetched again and is left out.
  ASSERT_EQ(exported->local_only_chapters.size(), 1u);
  EXPECT_EQ(exported->local_only_chapters[0].chapter_id, local->chapter_id);

  // Removes the local copies of both chapters, so the difference seen below comes from their
  // locators alone.
  fs::remove_all(data() / kLocalBlobDir);
  auto summaries = run(author_comic_summaries(author_network_, data(), kPublisherSecret));
  ASSERT_TRUE(summaries) << summaries.error();
  ASSERT_EQ(summaries->size(), 1u);
  std::vector<std::pair<std::string, bool>> missing;
  for (const auto& chapter : summaries->front().chapters) {
    missing.emplace_back(chapter.chapter_id, chapter.pages_missing);
  }
  // The order is part of the expectation: chapters are listed as they were published, the hosted
  // one first.
  EXPECT_EQ(missing,
            (std::vector<std::pair<std::string, bool>>{{hosted->chapter_id, false}, {local->chapter_id, true}}));
  // Neither preview can be shown without local blobs, but the two texts differ, so a creator can
  // tell pages that are still hosted from pages that are gone.
  const std::vector<std::pair<std::string, std::string_view>> previews = {{hosted->chapter_id, kChapterPagesHosted},
                                                                          {local->chapter_id, kChapterPagesMissing}};
  for (const auto& [chapter, text] : previews) {
    auto preview = run(prepare_author_chapter_preview(author_network_, data(), kPublisherSecret, chapter));
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), text);
  }
}

}  // namespace
}  // namespace ruded::app
