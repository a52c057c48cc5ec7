/*
 * Drives stat, begin, chunk reads and discard for picked files against an in-memory provider. A
 * begin checks the declared size and the address, opens the file and hands out a token; chunk
 * calls then pass that token with the offset the previous chunk returned, until one is complete.
 * Completion, a failed chunk or a discard takes the read out of the table and closes its file,
 * which the tests watch through the state's table and the provider's count of open files.
 */
#include "app/native_file_read/native_file_read.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/files/local_file_system.hpp"
#include "native/encoding/base64.hpp"
#include "native/files/transfer_limits.hpp"
#include "support/file_fixture.hpp"

namespace ruded::app {
namespace {

constexpr std::uint64_t kLimit = files::kPublisherBackupLimitBytes;

// A document provider in memory, as a mobile platform would give: "content" addresses whose
// bytes follow a pattern, with a metadata length that may be unknown (0) or wrong.
class FakeProvider final : public FileSystem {
 public:
  struct Document {
    std::uint64_t real_size = 0;
    std::uint64_t reported_size = 0;  // what the metadata says
  };
  void add(std::string address, Document document) { documents_[std::move(address)] = document; }
  int open_files() const { return *open_; }

  std::expected<std::unique_ptr<PickedFile>, std::string> open_for_reading(std::string_view address) override {
    auto it = documents_.find(std::string(address));
    if (it == documents_.end()) return std::unexpected("document not found");
    return std::make_unique<File>(it->second, open_);
  }
  std::expected<std::filesystem::path, std::string> local_path(std::string_view) override {
    return std::unexpected("no local path");
  }

  // 251 shares no factor with the power-of-two chunk size, so the second chunk does not start like
  // the first: byte 524288 has the value 200, not 0, and data from the wrong position fails the
  // pattern check.
  static std::uint8_t byte_at(std::uint64_t i) { return static_cast<std::uint8_t>(i % 251); }

 private:
  class File final : public PickedFile {
   public:
    File(Document document, std::shared_ptr<int> open) : document_(document), open_(std::move(open)) { ++*open_; }
    ~File() override { --*open_; }
    std::expected<std::uint64_t, std::string> metadata_length() override { return document_.reported_size; }
    // Fills the buffer as far as the document reaches, so a short count occurs only at the end and
    // 0 means nothing is left.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
      std::size_t n = 0;
      while (n < buffer.size() && position_ < document_.real_size) buffer[n++] = byte_at(position_++);
      return n;
    }

   private:
    Document document_;
    std::uint64_t position_ = 0;
    std::shared_ptr<int> open_;
  };

  std::map<std::string, Document> documents_;
  // Shared with each open file, because a file may be closed after the provider itself is gone.
  std::shared_ptr<int> open_ = std::make_shared<int>(0);
};

class NativeFileReadTest : public ruded::testing::FileTest {
 protected:
  // A null file system selects the fake provider.
  std::expected<std::string, std::string> begin(std::string address, std::uint64_t size, FileSystem* fs = nullptr) {
    return run(begin_native_file_read(state_, fs ? *fs : provider_, std::move(address), size));
  }
  std::expected<FileChunk, std::string> chunk(const std::string& token, std::uint64_t offset) {
    return run(read_native_file_chunk(state_, token, offset));
  }
  std::expected<std::uint64_t, std::string> stat(std::string address, FileSystem* fs = nullptr) {
    return run(stat_native_file(fs ? *fs : provider_, std::move(address)));
  }
  static bool holds_pattern(const FileChunk& c, std::uint64_t from) {
    auto bytes = encoding::base64_decode(c.data_base64);
    if (!bytes) return false;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if ((*bytes)[i] != FakeProvider::byte_at(from + i)) return false;
    }
    return true;
  }

  // Declared before the provider and therefore destroyed after it, so reads a test leaves in the
  // table can outlive the provider that opened them.
  NativeFileReadState state_;
  FakeProvider provider_;
};

TEST_F(NativeFileReadTest, ChecksTheDeclaredSizeBeforeTheAddress) {
  EXPECT_EQ(begin("/not/a/content/address", 0).error(), "The selected file has invalid metadata.");
  EXPECT_EQ(begin("/not/a/content/address", kLimit + 1).error(),
            "The selected file exceeds the native import size limit.");
  EXPECT_EQ(begin("/not/a/content/address", kLimit).error(), "The selected file URI is invalid.");
  // The document is empty and its length unknown, yet begin accepts the limit as declared size:
  // the limit is inclusive, and begin does not compare the contents with it.
  provider_.add("content://docs/huge", {0, 0});
  EXPECT_TRUE(begin("content://docs/huge", kLimit));
}

TEST_F(NativeFileReadTest, OnlyContentAddressesAreAccepted) {
  for (const char* address : {"/home/author/page.png", "C:\\page.png", "file:///home/author/page.png"}) {
    EXPECT_EQ(begin(address, 10).error(), "The selected file URI is invalid.") << address;
    EXPECT_EQ(stat(address).error(), "The selected file URI is invalid.") << address;
  }
  // The provider looks addresses up by exact text, so success also shows that the address reaches
  // it with its capitals kept.
  provider_.add("CONTENT://docs/page", {10, 10});
  EXPECT_TRUE(begin("CONTENT://docs/page", 10));
}

TEST_F(NativeFileReadTest, OnTheDesktopContentAddressesReachTheFileSystemAndAreRefused) {
  LocalFileSystem desktop;
  const char* address = "content://com.android.providers/document/1";
  EXPECT_EQ(stat(address, &desktop).error(), "cannot use a URL to load files on desktop and iOS");
  EXPECT_EQ(begin(address, 10, &desktop).error(), "cannot use a URL to load files on desktop and iOS");
  EXPECT_TRUE(state_.table->reads.empty());
}

TEST_F(NativeFileReadTest, ReadsInChunksOfAtMost512KiB) {
  provider_.add("content://docs/exact", {524'288, 524'288});
  provider_.add("content://docs/one-more", {524'289, 524'289});

  const auto exact = begin("content://docs/exact", 524'288);
  ASSERT_TRUE(exact);
  const auto only = chunk(*exact, 0);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->next_offset, 524'288u);
  // A file that ends exactly on the chunk boundary is complete at once, with no empty chunk to
  // follow.
  EXPECT_TRUE(only->complete);
  // With padding, 524288 bytes become 174763 groups of four characters, 699052 in all.
  EXPECT_EQ(only->data_base64.size(), files::kMaxChunkBase64Chars);
  EXPECT_TRUE(holds_pattern(*only, 0));

  const auto more = begin("content://docs/one-more", 524'289);
  ASSERT_TRUE(more);
  const auto first = chunk(*more, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_offset, 524'288u);
  EXPECT_FALSE(first->complete);
  const auto last = chunk(*more, first->next_offset);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->next_offset, 524'289u);
  EXPECT_TRUE(last->complete);
  EXPECT_TRUE(holds_pattern(*last, 524'288));
  // Finished reads leave the table and close their files.
  EXPECT_TRUE(state_.table->reads.empty());
  EXPECT_EQ(provider_.open_files(), 0);
}

TEST_F(NativeFileReadTest, AChunkOutOfOrderEndsTheRead) {
  provider_.add("content://docs/page", {600'000, 600'000});
  const auto token = begin("content://docs/page", 600'000);
  ASSERT_TRUE(chunk(*token, 0));
  // The read now stands at 524288, so asking for offset 0 again is an error that ends it; even the
  // right offset is refused afterwards.
  EXPECT_EQ(chunk(*token, 0).error(), "The selected file changed while it was being read.");
  EXPECT_EQ(chunk(*token, 524'288).error(), "The native file read is no longer active.");
  EXPECT_EQ(provider_.open_files(), 0);
}

TEST_F(NativeFileReadTest, AnUnknownLengthTrustsTheDeclaredSizeUntilTheFileDisagrees) {
  provider_.add("content://docs/short", {600'000, 0});
  provider_.add("content://docs/long", {600'001, 0});
  const auto shorter = begin("content://docs/short", 600'001);
  ASSERT_TRUE(chunk(*shorter, 0));
  // The declared size leaves 600001 - 524288 = 75713 bytes for this chunk, but the file has only
  // 75712.
  EXPECT_EQ(chunk(*shorter, 524'288).error(), "failed to fill whole buffer");
  EXPECT_EQ(chunk(*shorter, 524'288).error(), "The native file read is no longer active.");

  const auto longer = begin("content://docs/long", 600'000);
  ASSERT_TRUE(chunk(*longer, 0));
  // Here all 75712 declared bytes arrive, and the read still fails because the file holds one byte
  // more.
  EXPECT_EQ(chunk(*longer, 524'288).error(), "The selected file changed while it was being read.");
  EXPECT_TRUE(state_.table->reads.empty());

  // The contents match the declared 10 bytes; the nonzero metadata length of 11 alone makes begin
  // fail, and its file is closed again.
  provider_.add("content://docs/lying", {10, 11});
  EXPECT_EQ(begin("content://docs/lying", 10).error(), "The selected file changed while it was being read.");
  EXPECT_EQ(provider_.open_files(), 0);
}

TEST_F(NativeFileReadTest, AtMostEightReadsAndEveryOpenedBeginUsesANumber) {
  provider_.add("content://docs/page", {10, 10});
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(*begin("content://docs/page", 10));
  EXPECT_EQ(tokens.front(), "native-file-1");
  EXPECT_EQ(tokens.back(), "native-file-8");
  EXPECT_EQ(begin("content://docs/page", 10).error(), "Too many native file reads are active.");
  EXPECT_EQ(provider_.open_files(), 8);

  discard_native_file_read(state_, tokens[3]);
  // Discarding a token twice, or one never handed out, does nothing: the open count drops by one
  // only.
  discard_native_file_read(state_, tokens[3]);
  discard_native_file_read(state_, "native-file-999");
  EXPECT_EQ(provider_.open_files(), 7);
  // Number 9 went to the refused ninth begin, which had already opened its file when the limit of
  // eight stopped it.
  EXPECT_EQ(begin("content://docs/page", 10), "native-file-10");
  // A begin that fails before opening its file uses up no number.
  EXPECT_FALSE(begin("content://docs/missing", 10));
  discard_native_file_read(state_, "native-file-10");
  EXPECT_EQ(begin("content://docs/page", 10), "native-file-11");
}

TEST_F(NativeFileReadTest, StatUsesTheMetadataOrCountsTheBytes) {
  provider_.add("content://docs/known", {100'000, 100'000});
  provider_.add("content://docs/unknown", {100'001, 0});
  // A reported 0 reads as unknown, so the bytes are counted, and an empty file still comes out as
  // 0.
  provider_.add("content://docs/empty", {0, 0});
  // There are no bytes behind this length, so the refusal rests on the metadata alone.
  provider_.add("content://docs/huge", {0, kLimit + 1});
  EXPECT_EQ(stat("content://docs/known"), 100'000u);
  EXPECT_EQ(stat("content://docs/unknown"), 100'001u);
  EXPECT_EQ(stat("content://docs/empty"), 0u);
  EXPECT_EQ(stat("content://docs/huge").error(), "The selected file exceeds the native import size limit.");
  EXPECT_EQ(provider_.open_files(), 0);
}

}  // namespace
}  // namespace ruded::app
