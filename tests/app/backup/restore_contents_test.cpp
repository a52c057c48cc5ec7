// What a backup brings to a new device: its signed objects and drafts, never the page blobs
// of "blobs". A publisher with two chapters published to the local store only (and a
// publisher manifest from a start of sharing) exports; the export names the two chapters
// whose pages stay behind, the import answers the name of the newest publisher manifest,
// and on the new device the summaries and the preview say the pages are missing until the
// blobs folder is copied over.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/backup/publisher_export.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "app/publishing/chapter_preview.hpp"
#include "app/publishing/publication_fixture.hpp"
#include "app/publishing/publication_listings.hpp"
#include "app/sharing/author_service_preparation.hpp"
#include "support/publisher_device.hpp"

namespace ruded::app {
namespace contract {
void PrintTo(const LocalOnlyChapter& chapter, std::ostream* out) {
  *out << chapter.chapter_id << " " << chapter.comic_title << " #" << chapter.chapter_number << " " << chapter.title;
}
}  // namespace contract

namespace restore_contents_test {

namespace fs = std::filesystem;
using testing::kPublisherSecret;

contract::ServicePaymentInput free_payment() {
  contract::ServicePaymentInput payment;
  payment.rail = "free";
  return payment;
}

class RestoreContentsTest : public testing::PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    auto first_request = request({stage(page_bytes(700, 1)), stage(page_bytes(900, 2))});
    first_request.payment = free_payment();
    auto first = publish(std::move(first_request));
    ASSERT_TRUE(first) << first.error();
    auto second_request = request({stage(page_bytes(800, 3))});
    second_request.chapter_title = "Low Tide";
    second_request.chapter_number = 2;
    second_request.payment = free_payment();
    auto second = publish(std::move(second_request));
    ASSERT_TRUE(second) << second.error();
    chapters_ = {first->chapter_id, second->chapter_id};
    auto shared =
        run(prepare_author_service(data(), crypto::SecureString(kPublisherSecret), "Harbour Press", free_payment()));
    ASSERT_TRUE(shared) << shared.error();
  }

  // What a device shows of its chapters: whether the summaries say their pages are missing,
  // and the preview's answer (empty when it opens).
  struct Seen {
    std::vector<bool> pages_missing;
    std::string preview;
    friend bool operator==(const Seen&, const Seen&) = default;
    friend void PrintTo(const Seen& seen, std::ostream* out) {
      *out << "pages missing:";
      for (const bool missing : seen.pages_missing) *out << ' ' << missing;
      *out << ", preview: \"" << seen.preview << '"';
    }
  };
  template <class Device>
  Seen seen(Device& device, const fs::path& data_dir, std::string_view passphrase) {
    Seen out;
    auto summaries = device.run(author_comic_summaries(device.author_network(), data_dir, passphrase));
    EXPECT_TRUE(summaries) << summaries.error();
    if (summaries && summaries->size() == 1) {
      for (const auto& chapter : summaries->front().chapters) out.pages_missing.push_back(chapter.pages_missing);
    }
    auto preview =
        device.run(prepare_author_chapter_preview(device.author_network(), data_dir, passphrase, chapters_.front()));
    if (!preview) out.preview = preview.error();
    return out;
  }

  // This device, as `seen` reaches it.
  struct Here {
    RestoreContentsTest& test;
    template <class T>
    T run(async::awaitable<T> task) {
      return test.run(std::move(task));
    }
    AuthorNetworkState& author_network() { return test.author_network_; }
  };

  std::vector<std::string> chapters_;
  MemoryKeyStore keys_;
  testing::PublisherDevice fresh_{keys_};
};

TEST_F(RestoreContentsTest, TheExportNamesThePagesItLeavesBehindAndTheRestoreShowsThemMissing) {
  auto exported = run(export_publisher_vault(author_network_, data(), crypto::SecureString(kPublisherSecret)));
  ASSERT_TRUE(exported) << exported.error();
  std::vector<contract::LocalOnlyChapter> expected{{chapters_[0], "Night Harbour", "Arrival", 1},
                                                   {chapters_[1], "Night Harbour", "Low Tide", 2}};
  EXPECT_EQ(exported->local_only_chapters, expected);

  const std::string upload =
      testing::read_file(data() / "publisher-exports" / (exported->export_token + ".zarvovault"));
  auto restored = fresh_.import_namespace(fresh_.stage(upload), exported->recovery_key.view());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->publisher_name, std::optional<std::string>("Harbour Press"));
  const std::string secret(fresh_.device_vault().copy_session()->view());

  Here here{*this};
  const Seen published{{false, false}, ""};
  const Seen restored_without_pages{{true, true}, std::string(kChapterPagesMissing)};
  EXPECT_EQ(seen(here, data(), kPublisherSecret), published);
  EXPECT_EQ(seen(fresh_, fresh_.data(), secret), restored_without_pages);
  // What the sentence tells the author to do brings the chapters back.
  fs::copy(data() / kLocalBlobDir, fresh_.data() / kLocalBlobDir, fs::copy_options::recursive);
  EXPECT_EQ(seen(fresh_, fresh_.data(), secret), published);
}

}  // namespace restore_contents_test
}  // namespace ruded::app
