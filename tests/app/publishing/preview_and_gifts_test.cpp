// The offline chapter preview and the gift commands over a chapter published into a real
// author vault: chunk boundaries, order and expiry of the preview; the gift view's statuses,
// the event, and a confirmation whose second vault write fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/publishing/author_gifts.hpp"
#include "app/publishing/chapter_preview.hpp"
#include "app/shell/shell_services.hpp"
#include "native/encoding/base64.hpp"
#include "native/encoding/hex.hpp"
#include "publication_fixture.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app {
namespace {

using testing::kPublisherSecret;
using testing::ScriptedFileOps;

class RecordedEvents final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string body) override {
    bodies.push_back(std::string(event) + " " + body);
    return {};
  }
  std::vector<std::string> bodies;
};

class PreviewAndGiftsTest : public testing::PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    pages_ = {page_bytes(524'288, 1), page_bytes(524'289, 2), page_bytes(10, 3)};
    std::vector<std::string> tokens;
    for (const Bytes& page : pages_) tokens.push_back(stage(page));
    auto published = publish(request(tokens));
    ASSERT_TRUE(published) << published.error();
    chapter_id_ = published->chapter_id;
  }

  std::expected<FileChunk, std::string> chunk(std::uint64_t render, std::uint64_t page, std::uint64_t offset) {
    return run(load_author_preview_page_chunk(author_network_, render, page, offset));
  }
  std::uint64_t prepare() {
    auto preview = run(prepare_author_chapter_preview(author_network_, data(), kPublisherSecret, chapter_id_));
    EXPECT_TRUE(preview) << preview.error();
    return preview ? preview->render_id : 0;
  }

  std::vector<Bytes> pages_;
  std::string chapter_id_;
  RecordedEvents events_;
};

TEST_F(PreviewAndGiftsTest, PreviewChunksDecryptTheStagedPagesInOrder) {
  auto preview = run(prepare_author_chapter_preview(author_network_, data(), kPublisherSecret, chapter_id_));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->title, "Arrival");
  EXPECT_EQ(preview->media_type, "image/avif");
  EXPECT_EQ(preview->page_count, 3u);
  EXPECT_TRUE(preview->offline);
  const std::uint64_t render = preview->render_id;

  auto whole = chunk(render, 0, 0);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(whole->complete);
  EXPECT_EQ(whole->next_offset, 524'288u);
  EXPECT_EQ(encoding::base64_decode(whole->data_base64), pages_[0]);
  // The last chunk dropped the page: it must start again at 0.
  EXPECT_EQ(chunk(render, 0, 524'288).error(), kPreviewChunksInOrder);

  auto first = chunk(render, 1, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->complete);
  EXPECT_EQ(first->next_offset, 524'288u);
  EXPECT_EQ(chunk(render, 1, 524'290).error(), kPreviewOffsetInvalid);
  auto last = chunk(render, 1, 524'288);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->complete);
  EXPECT_EQ(encoding::base64_decode(last->data_base64)->size(), 1u);

  EXPECT_EQ(chunk(render, 2, 5).error(), kPreviewChunksInOrder);
  EXPECT_EQ(chunk(render, 3, 0).error(), kPreviewPageMissing);
  EXPECT_EQ(chunk(render + 1, 0, 0).error(), kPreviewExpired);

  const std::uint64_t second = prepare();
  EXPECT_EQ(second, render + 1);
  EXPECT_EQ(chunk(render, 2, 0).error(), kPreviewExpired);
  run(stop_author_chapter_preview(author_network_));
  EXPECT_EQ(chunk(second, 2, 0).error(), kPreviewExpired);

  auto unknown = run(prepare_author_chapter_preview(author_network_, data(), kPublisherSecret, std::string(64, 'a')));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kLocalChapterUnavailable);
  EXPECT_EQ(prepare(), second + 1);  // a failed preparation takes no render id
}

TEST_F(PreviewAndGiftsTest, GiftStatesFollowPreparationAndConfirmation) {
  auto none = run(author_gift_state(author_network_, data(), kPublisherSecret, chapter_id_));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto bad = run(prepare_author_gift(author_network_, events_, data(), kPublisherSecret, chapter_id_, 6));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid protocol object: gift intent exceeds its confirmed cumulative recipient bound");

  auto ready = run(prepare_author_gift(author_network_, events_, data(), kPublisherSecret, chapter_id_, 10));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->status, "ready");
  EXPECT_FALSE(ready->operation_id);
  EXPECT_EQ(ready->selected_total, 10);
  EXPECT_EQ(ready->pending_delta, 10);
  ASSERT_EQ(events_.bodies.size(), 1u);
  EXPECT_NE(events_.bodies[0].find("gift_changed"), std::string::npos);

  // The second vault write of the confirmation fails: the operation stays retryable on disk.
  ScriptedFileOps ops;
  int vault_renames = 0;
  ops.set_fault(
      [&](const ScriptedFileOps::Call& call, int) { return call.op == "rename" && ++vault_renames == 2 ? EIO : 0; });
  auto retryable = run(
      confirm_author_gift(author_network_, events_, data(), kPublisherSecret, ready->intent_id, chapter_id_, 10, ops));
  ASSERT_FALSE(retryable);
  EXPECT_TRUE(retryable.error().starts_with(kGiftRetryable)) << retryable.error();
  auto stored = run(author_gift_state(author_network_, data(), kPublisherSecret, chapter_id_));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, "retryable");
  EXPECT_EQ((*stored)->pending_delta, 10);

  auto completed =
      run(confirm_author_gift(author_network_, events_, data(), kPublisherSecret, ready->intent_id, chapter_id_, 10));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->status, "completed");
  EXPECT_EQ(completed->confirmed_total, 10);
  EXPECT_EQ(completed->pending_delta, 0);
  const auto vault_before = testing::read_file(data() / "author.vault");
  auto again =
      run(confirm_author_gift(author_network_, events_, data(), kPublisherSecret, ready->intent_id, chapter_id_, 10));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *completed);
  EXPECT_EQ(testing::read_file(data() / "author.vault"), vault_before);

  auto wrong =
      run(confirm_author_gift(author_network_, events_, data(), kPublisherSecret, ready->intent_id, chapter_id_, 7));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid protocol object: gift confirmation must select 5, 10, or 20 recipients");
}

}  // namespace
}  // namespace ruded::app
