// The offline chapter preview and the gift commands over a chapter published into a real
// author vault: chunk boundaries, order and expiry of the preview; the gift view's statuses,
// the event, and a confirmation whose second vault write fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "app/publishing/author_gifts.hpp"
#include "app/publishing/chapter_preview.hpp"
#include "app/shell/shell_services.hpp"
#include "native/encoding/base64.hpp"
#include "native/data_plane/memory_stream.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/request_handler.hpp"
#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/storage/local_blob_store.hpp"
#include "publication_fixture.hpp"
#include "support/fifo.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app {
namespace {

using testing::kPublisherSecret;
using testing::ScriptedFileOps;

class RecordedEvents final : public EventSink {
 public:
  // Reports success each time, so no gift command in these tests fails because of its event.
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
    // The sizes sit around the preview's chunk of 524,288 bytes: page 0 fills one chunk exactly,
    // page 1 needs a second chunk for a single byte, and page 2 is far smaller than a chunk.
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
    // Zero stands for a failed preparation, which has already been recorded as a test failure by
    // the line above.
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
  // A page that is exactly one chunk long is complete with its first answer; no empty chunk
  // follows it.
  EXPECT_TRUE(whole->complete);
  EXPECT_EQ(whole->next_offset, 524'288u);
  EXPECT_EQ(encoding::base64_decode(whole->data_base64), pages_[0]);
  // The last chunk dropped the page: it must start again at 0.
  EXPECT_EQ(chunk(render, 0, 524'288).error(), kPreviewChunksInOrder);

  auto first = chunk(render, 1, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->complete);
  EXPECT_EQ(first->next_offset, 524'288u);
  // Page 1 holds 524,289 bytes, so this offset lies one past its end and is invalid, not merely
  // out of order. The refusal does not lose the page's progress: the request for 524,288 just
  // below still succeeds.
  EXPECT_EQ(chunk(render, 1, 524'290).error(), kPreviewOffsetInvalid);
  auto last = chunk(render, 1, 524'288);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->complete);
  // What remains is 524,289 minus 524,288, one byte.
  EXPECT_EQ(encoding::base64_decode(last->data_base64)->size(), 1u);

  // Offset 5 lies inside the ten-byte page, but the page has not been started at 0, so the order
  // error is returned and not the offset error.
  EXPECT_EQ(chunk(render, 2, 5).error(), kPreviewChunksInOrder);
  // The three pages have the indexes 0 to 2, so 3 is the first one missing.
  EXPECT_EQ(chunk(render, 3, 0).error(), kPreviewPageMissing);
  // An id that has not been handed out yet is answered like one that has been replaced.
  EXPECT_EQ(chunk(render + 1, 0, 0).error(), kPreviewExpired);

  const std::uint64_t second = prepare();
  // A new preparation takes the next id and replaces the previous preview, which is why the old id
  // is refused on the next line.
  EXPECT_EQ(second, render + 1);
  EXPECT_EQ(chunk(render, 2, 0).error(), kPreviewExpired);
  run(stop_author_chapter_preview(author_network_));
  EXPECT_EQ(chunk(second, 2, 0).error(), kPreviewExpired);

  // The id is well formed, 64 hex digits, but names no chapter, so the lookup is what fails here.
  auto unknown = run(prepare_author_chapter_preview(author_network_, data(), kPublisherSecret, std::string(64, 'a')));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kLocalChapterUnavailable);
  EXPECT_EQ(prepare(), second + 1);  // a failed preparation takes no render id
}

TEST_F(PreviewAndGiftsTest, GiftStatesFollowPreparationAndConfirmation) {
  auto none = run(author_gift_state(author_network_, data(), kPublisherSecret, chapter_id_));
  ASSERT_TRUE(none) << none.error();
  // Two layers: the call succeeded, and the optional inside it is empty because no gift has been
  // prepared yet.
  EXPECT_FALSE(*none);

  // The allowed selections are 5, 10 and 20 recipients. This refusal also sends no event: after
  // the valid preparation below, exactly one has been recorded.
  auto bad = run(prepare_author_gift(author_network_, events_, data(), kPublisherSecret, chapter_id_, 6));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid protocol object: gift intent exceeds its confirmed cumulative recipient bound");

  auto ready = run(prepare_author_gift(author_network_, events_, data(), kPublisherSecret, chapter_id_, 10));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->status, "ready");
  // The operation id is still absent here, as the gift has been prepared but not confirmed.
  EXPECT_FALSE(ready->operation_id);
  EXPECT_EQ(ready->selected_total, 10);
  // The pending delta is the selected total less what is already confirmed, here 10 minus 0. After
  // the completed confirmation below it is 10 minus 10.
  EXPECT_EQ(ready->pending_delta, 10);
  ASSERT_EQ(events_.bodies.size(), 1u);
  EXPECT_NE(events_.bodies[0].find("gift_changed"), std::string::npos);

  // The second vault write of the confirmation fails: the operation stays retryable on disk.
  ScriptedFileOps ops;
  // The counter rises on renames alone, because && stops before the increment for other calls. The
  // first rename passes, the second gets EIO, and any later one would pass again.
  int vault_renames = 0;
  ops.set_fault(
      [&](const ScriptedFileOps::Call& call, int) { return call.op == "rename" && ++vault_renames == 2 ? EIO : 0; });
  auto retryable = run(
      confirm_author_gift(author_network_, events_, data(), kPublisherSecret, ready->intent_id, chapter_id_, 10, ops));
  ASSERT_FALSE(retryable);
  EXPECT_TRUE(retryable.error().starts_with(kGiftRetryable)) << retryable.error();
  // The state is read back through a separate command, so "retryable" has to come from the vault
  // that the first write put on disk and not from the failed call's result.
  auto stored = run(author_gift_state(author_network_, data(), kPublisherSecret, chapter_id_));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, "retryable");
  EXPECT_EQ((*stored)->pending_delta, 10);

  // The same intent id is confirmed again, now with the normal file operations, and the stored
  // operation is carried to its end.
  auto completed =
      run(confirm_author_gift(author_network_, events_, data(), kPublisherSecret, ready->intent_id, chapter_id_, 10));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->status, "completed");
  EXPECT_EQ(completed->confirmed_total, 10);
  EXPECT_EQ(completed->pending_delta, 0);
  const auto vault_before = testing::read_file(data() / "author.vault");
  // Confirming a finished gift once more returns the same view and leaves the vault's bytes alone,
  // so a repeated confirmation cannot count the recipients twice.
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


// A FIFO planted under a page blob's name: the preview and a data-plane chunk request read
// the local store, and each is answered with an error at once. An open that waited for a
// writer would hold a blocking thread (and a chunk server's load permit) for good.
TEST_F(PreviewAndGiftsTest, AFifoUnderABlobNameIsAnErrorAtOnce) {
  auto stored = manifests::scan_chapter_manifests(data());
  ASSERT_TRUE(stored && !stored->empty());
  const records::PageBlobDescriptor page = stored->front().second.payload.pages.front();
  const auto fifo = storage::blob_file_path(data() / kLocalBlobDir, page.blob_id);
  // The real blob has to go first, since a FIFO cannot be created under a name that exists.
  std::filesystem::remove(fifo);
  testing::make_fifo(fifo);
  constexpr std::chrono::milliseconds kAtOnce(1'000);

  const std::uint64_t render = prepare();
  // The outer value tells whether an answer came within the limit, the inner one whether that
  // answer was a chunk or an error. Both are checked, as the answer must be prompt and must be an
  // error.
  auto previewed = testing::within(kAtOnce, fifo, [&] { return chunk(render, page.page_index, 0); });
  EXPECT_TRUE(previewed) << "the preview waited on the FIFO";
  EXPECT_FALSE(previewed && *previewed);

  data_plane::DataServerContext context =
      data_plane::data_plane_limits(std::make_shared<storage::LocalBlobStore>(data() / kLocalBlobDir));
  Bytes32 root{};
  root.fill(0xaa);
  // The page is entered as authorized under this root before the request is made. Without the
  // entry the request could be turned down before the store is opened, and the FIFO would not be
  // tested.
  run([&]() -> async::awaitable<void> { (*co_await context.authorized_blobs->lock())[root].insert(page.blob_id); }());
  const data_plane::Request request{records::FetchChunk{root, page.blob_id, page.ciphertext_size, {0, {0, 10}}}};
  // The stream already contains the framed request, and `log` collects what the handler writes
  // back.
  auto [stream, log] = data_plane::testing::memory_stream(
      data_plane::frame(data_plane::encode_data_request(request).value()).value());
  // The stream is moved into the lambda and from there into the handler, so the lambda is mutable
  // and can run just once.
  auto served = testing::within(kAtOnce, fifo, [&, s = std::move(stream)]() mutable {
    run(data_plane::handle_data_request(std::move(s), context));
    return log->written;
  });
  EXPECT_TRUE(served) << "the chunk request waited on the FIFO";
  const records::DataError failed{std::string(data_plane::kDataRequestFailed)};
  // The reply is compared as encoded bytes with the general failure message, so the client learns
  // nothing about the file. After a timeout value_or gives empty bytes, which cannot match.
  EXPECT_EQ(served.value_or(Bytes{}),
            data_plane::frame(data_plane::encode_data_response(data_plane::DataResponse{failed}).value()).value());
}

}  // namespace
}  // namespace ruded::app
