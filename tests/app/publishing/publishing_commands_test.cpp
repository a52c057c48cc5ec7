// The draft, page import and staged page commands through the dispatcher, over a sandboxed
// data directory; the conversion of real images is in publishing_commands_itest.cpp, the
// drafts' limits in tests/native/author/.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/publishing/chapter_page_import.hpp"
#include "app/publishing/staged_chapter_pages.hpp"
#include "native/author/staged_pages.hpp"
#include "native/encoding/base64.hpp"
#include "native/files/transfer_limits.hpp"
#include "publishing_app_fixture.hpp"
#include "support/fifo.hpp"
#include "support/running_service.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ruded::testing::json_string;
using ruded::testing::upper;

// These sentences are compared in full, because the commands answer with them as plain text. Two
// of them look alike but belong to different commands: kStartTransferAgain answers a chunk for an
// unknown import, kStartImportAgain answers staging one.
constexpr std::string_view kChunkInvalid = "The source page chunk is invalid.";
constexpr std::string_view kStartTransferAgain = "Start the file transfer again.";
constexpr std::string_view kSourceSize = "Each source page must be between 1 byte and 50 MiB.";
constexpr std::string_view kStartImportAgain = "Start the source page import again.";

// Renders a success the way the fixture's call() does, so one string comparison covers both
// outcomes: ok("1") is "<ok: 1>", while a refusal is the bare message without the wrapper.
std::string ok(std::string_view json) { return "<ok: " + std::string(json) + ">"; }

// The string a successful call answered.
std::string answered_string(const std::string& outcome) {
  // The prefix `<ok: "` takes 6 characters and the suffix `">` takes 2, hence the offset 6 and the
  // length less 8: `<ok: "ab">` has 10 characters and gives the 2 of "ab". Escapes are left as
  // they stand, which is enough for tokens. A shorter outcome gives an empty string instead of
  // letting the subtraction wrap.
  EXPECT_TRUE(outcome.starts_with("<ok: \"")) << outcome;
  return outcome.size() > 8 ? outcome.substr(6, outcome.size() - 8) : std::string();
}

// Gives repeatable bytes with a period of 251, which does not divide the power-of-two chunk size,
// so data read from a wrong offset nearby differs from what is expected. The seed shifts the
// sequence: with seed 3, index 249 gives 252 % 251 = 1.
Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return bytes;
}

// Adds to the fixture one helper for each command the tests repeat, plus direct access to the
// files behind the tokens. The command helpers return the outcome as text, so a test can compare a
// success with ok(...) and a refusal with its sentence.
class PublishingCommandsTest : public ruded::testing::PublishingAppTest {
 protected:
  std::string begin() { return answered_string(call("begin_chapter_page_import", "{}")); }
  std::string chunk(std::string_view token, std::string_view base64) {
    return call("stage_chapter_page_chunk",
                R"({"importToken":)" + json_string(token) + R"(,"chunkBase64":)" + json_string(base64) + "}");
  }
  std::string stage(std::string_view token) {
    return call("stage_chapter_page", R"({"importToken":)" + json_string(token) + "}");
  }
  // The offset goes into the JSON unquoted and unchecked, so that a test can send a negative
  // number, a fraction or a quoted string as well as a valid offset.
  std::string load(std::string_view token, std::string_view offset) {
    return call("load_staged_chapter_page_chunk",
                R"({"token":)" + json_string(token) + R"(,"offset":)" + std::string(offset) + "}");
  }
  // Takes the whole array as JSON text, so the caller quotes the tokens itself, usually with
  // json_string.
  std::string discard_pages(std::string_view array) {
    return call("discard_staged_chapter_pages", R"({"stagedPages":)" + std::string(array) + "}");
  }
  // The file name uses the token exactly as given, and the files carry the lower-case form. Tests
  // that send upper(token) to a command must therefore still look for the file under the original
  // token.
  fs::path source(std::string_view token) const { return imports() / (std::string(token) + ".source"); }
  fs::path page(std::string_view token) const { return imports() / (std::string(token) + ".page"); }

  // A staged page of `size` AVIF bytes (any bytes: the reader checks the digest, not the image).
  std::string put_page(std::size_t size, std::uint8_t seed = 0) {
    // Builds the file contents with the production function, so the page carries a valid digest,
    // and writes them without going through staging, which would need a real image. The returned
    // token is the only link between the page and later calls.
    auto file = author::make_staged_page_file(1000, pattern(size, seed));
    EXPECT_TRUE(file.has_value());
    // A test may put a page before any import has begun, so the directory may not exist yet; an
    // existing one is no error.
    fs::create_directories(imports());
    ruded::testing::write_file(page(file->token), as_text(file->contents));
    return file->token;
  }
  // Damages one byte without changing the file's length, so that only an integrity check can
  // notice. Flipping the lowest bit guarantees a different value whatever the byte was.
  void flip_byte(const fs::path& path, std::size_t at) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(file.get());
    // Reading moved the file position one byte on, and a stream needs a seek between a read and a
    // write, so the position is set back before the byte is replaced.
    file.seekp(static_cast<std::streamoff>(at));
    file.put(static_cast<char>(c ^ 1));
  }
  // Sends only the keys a draft must have; the others are left to their defaults. The page count
  // and the update time are fixed, and the staged pages are given as a JSON array in text form.
  std::string save_draft(std::string_view id, std::string_view staged_pages) {
    return call("save_author_draft", R"({"draft":{"id":)" + json_string(id) +
                                         R"(,"comicId":"c","comicTitle":"T","chapterTitle":"t","stagedPages":)" +
                                         std::string(staged_pages) + R"(,"pageCount":1,"updatedAt":2}})");
  }
};

// --- source page import ---

TEST_F(PublishingCommandsTest, EachBeginGivesANewTokenOverAnEmptySourceFile) {
  const std::string first = begin();
  const std::string second = begin();
  EXPECT_NE(first, second);
  // Both files are checked after the second begin, so a begin that removed or reused an earlier
  // import would show here.
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(token.size(), 64U);
    ASSERT_TRUE(fs::is_regular_file(source(token))) << token;
    EXPECT_EQ(fs::file_size(source(token)), 0U);
  }
}

TEST_F(PublishingCommandsTest, ChunksAreCheckedBeforeTheFileAndAppendedInOrder) {
  const std::string token = begin();
  const std::string largest = encoding::base64_encode(pattern(files::kMaxChunkBytes));
  // Base64 turns each started group of 3 bytes into 4 characters: 524,288 bytes make 174,763
  // groups, the last one padded, so 699,052 characters.
  ASSERT_EQ(largest.size(), 699'052U);
  struct Case {
    std::string token;
    std::string chunk;
    std::string expected;
  };
  // The cases run in order on one file, and each success answers the file's new length: 1, then 2,
  // then 2 + 524,288 = 524,290. A refused chunk must add nothing, or the later totals would be
  // off. The chunk of one byte too many also encodes to 699,052 characters, since 524,289 is
  // exactly 3 x 174,763; its text is no longer than the largest valid one, so only the decoded
  // length can refuse it.
  const std::vector<Case> cases = {
      {token, "", std::string(kChunkInvalid)},
      {token, "QQ", std::string(kChunkInvalid)},       // no padding
      {token, "QQ=", std::string(kChunkInvalid)},      // one of two padding characters
      {token, "QR==", std::string(kChunkInvalid)},     // unused bits set
      {token, "QQ==\\n", std::string(kChunkInvalid)},  // a line break (JSON-escaped)
      {token, "QQ==", ok("1")},                        // the byte 0x41
      {upper(token), "QQ==", ok("2")},                 // either letter case names the one file
      {token.substr(0, 63), "QQ==", std::string(kChunkInvalid)},
      {token.substr(0, 63) + "g", "QQ==", std::string(kChunkInvalid)},
      {token, largest, ok("524290")},
      {token, largest + "A", std::string(kChunkInvalid)},  // 699,053 characters
      {token, encoding::base64_encode(pattern(files::kMaxChunkBytes + 1)), std::string(kChunkInvalid)},
      {std::string(64, 'a'), "QQ==", std::string(kStartTransferAgain)},  // never issued
  };
  for (const Case& c : cases) EXPECT_EQ(chunk(c.token, c.chunk), c.expected) << c.chunk.substr(0, 8);
  const std::string stored = ruded::testing::read_file(source(token));
  ASSERT_EQ(stored.size(), 524'290U);
  // The two single-byte chunks come first, so the large chunk starts at index 2, where the
  // pattern's first byte must stand.
  EXPECT_EQ(stored.substr(0, 2), "AA");
  EXPECT_EQ(as_bytes(stored).subspan(2).front(), pattern(1).front());
}

// The chunk's bytes beside the call's other arguments, as the page's bridge sends them: the
// bounds and sentences of the Base64 form, and the Base64 form's own refusals unchanged.
TEST_F(PublishingCommandsTest, AChunkSentAsBytesIsCheckedAndAppendedAsItsBase64Form) {
  const std::string token = begin();
  // Builds the arguments without chunkBase64, since the chunk travels beside them as raw bytes.
  const auto arguments = [](std::string_view import_token) {
    return R"({"importToken":)" + json_string(import_token) + "}";
  };
  struct Case {
    Bytes bytes;
    std::string arguments;
    std::string expected;
  };
  // The totals again build on each other: 1 after the single byte, then 1 + 524,288 = 524,289. The
  // last three cases have valid bytes, so their refusals come from importToken alone: a value of
  // the wrong type, a missing key, and a payload with no argument object, which has its own
  // wording.
  const std::vector<Case> cases = {
      {{}, arguments(token), std::string(kChunkInvalid)},
      {pattern(files::kMaxChunkBytes + 1), arguments(token), std::string(kChunkInvalid)},
      {{0x41}, arguments(token), ok("1")},
      {pattern(files::kMaxChunkBytes), arguments(upper(token)), ok("524289")},
      {{0x41}, arguments(token.substr(0, 63)), std::string(kChunkInvalid)},
      {{0x41}, arguments(std::string(64, 'a')), std::string(kStartTransferAgain)},
      {{0x41}, R"({"importToken":5})",
       "invalid args `importToken` for command `stage_chapter_page_chunk`: invalid type: integer `5`, expected a "
       "string"},
      {{0x41}, "{}",
       "invalid args `importToken` for command `stage_chapter_page_chunk`: command stage_chapter_page_chunk missing "
       "required key importToken"},
      {{0x41}, "",
       "invalid args `importToken` for command `stage_chapter_page_chunk`: command stage_chapter_page_chunk expected "
       "a value for key importToken but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("stage_chapter_page_chunk", app::commands::BytesPayload{c.bytes, c.arguments}), c.expected)
        << c.bytes.size() << " " << c.arguments;
  }
  const std::string stored = ruded::testing::read_file(source(token));
  ASSERT_EQ(stored.size(), 524'289U);
  EXPECT_EQ(stored.front(), 'A');
  // Without a bytes payload the same command falls back to the Base64 form and asks for
  // chunkBase64, and an array of numbers does not stand in for the string.
  EXPECT_EQ(call("stage_chapter_page_chunk", R"({"importToken":)" + json_string(token) + "}"),
            "invalid args `chunkBase64` for command `stage_chapter_page_chunk`: command stage_chapter_page_chunk "
            "missing required key chunkBase64");
  EXPECT_EQ(call("stage_chapter_page_chunk", R"({"importToken":)" + json_string(token) + R"(,"chunkBase64":[1]})"),
            "invalid args `chunkBase64` for command `stage_chapter_page_chunk`: invalid type: sequence, expected a "
            "string");
}

TEST_F(PublishingCommandsTest, ASourceMayReachFiftyMebibytesExactly) {
  struct Case {
    std::uint64_t before;
    std::size_t chunk_bytes;
    std::string expected;
    std::uint64_t after;
  };
  // 50 x 1,024 x 1,024 bytes, written out as a number so that the test does not take the limit
  // from the code it checks.
  const std::uint64_t limit = 52'428'800;
  // The limit itself is allowed and one byte more is not. With 1 byte left, a chunk of 2 is
  // refused as a whole and the file stays at limit - 1, rather than taking the part that would
  // fit.
  const std::vector<Case> cases = {
      {limit - files::kMaxChunkBytes, files::kMaxChunkBytes, ok("52428800"), limit},
      {limit, 1, std::string(kSourceSize), limit},
      {limit - 1, 2, std::string(kSourceSize), limit - 1},
      {limit - 1, 1, ok("52428800"), limit},
  };
  for (const Case& c : cases) {
    const std::string token = begin();
    // Extending the file directly saves sending about a hundred chunks. It works because the
    // answered total comes from the file's present length and not from a count of the chunks
    // received.
    fs::resize_file(source(token), c.before);
    EXPECT_EQ(chunk(token, encoding::base64_encode(pattern(c.chunk_bytes))), c.expected) << c.before;
    EXPECT_EQ(fs::file_size(source(token)), c.after) << c.before;
  }
}

TEST_F(PublishingCommandsTest, DiscardingAnImportEndsItAndNeverFails) {
  const std::string token = begin();
  EXPECT_EQ(chunk(token, "QQ=="), ok("1"));
  // The upper-case form must end the same import, so the file under the original token has to be
  // gone afterwards.
  EXPECT_EQ(call("discard_chapter_page_import", R"({"importToken":)" + json_string(upper(token)) + "}"), ok("null"));
  EXPECT_FALSE(fs::exists(source(token)));
  // Discarding is repeatable: an import already gone and a text that is no token both answer null,
  // so a caller can clean up without knowing how far the import got.
  EXPECT_EQ(call("discard_chapter_page_import", R"({"importToken":)" + json_string(token) + "}"), ok("null"));
  EXPECT_EQ(call("discard_chapter_page_import", R"({"importToken":"../author.vault"})"), ok("null"));
  // After the discard the token is worth no more than one never issued. A chunk must not create
  // the file anew, and each command answers with its own sentence.
  EXPECT_EQ(chunk(token, "QQ=="), kStartTransferAgain);
  EXPECT_EQ(stage(token), kStartImportAgain);
}

// --- staging: the refusals that need no image ---

TEST_F(PublishingCommandsTest, StagingRefusesMissingEmptyAndOversizedSources) {
  // A malformed token and a well-formed one without a file get the same answer.
  EXPECT_EQ(stage("not a token"), kStartImportAgain);
  EXPECT_EQ(stage(std::string(64, 'b')), kStartImportAgain);

  const std::string empty = begin();
  // The first attempt removes the empty source, so the second finds no import and the sentence
  // changes. A caller has to begin again rather than retry the token.
  EXPECT_EQ(stage(empty), kSourceSize);
  EXPECT_FALSE(fs::exists(source(empty)));
  EXPECT_EQ(stage(empty), kStartImportAgain);

  // Too large is refused from its length alone and deleted unread.
  const std::string large = begin();
  fs::resize_file(source(large), 52'428'801);
  ruded::testing::ScriptedFileOps ops;
  // Calls the function directly instead of going through the dispatcher, because only this way can
  // the test pass its own file operations and see which ones staging uses.
  auto staged = run(stage_chapter_page(*app().states().author_network, data(), large, ops));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error(), kSourceSize);
  // The record holds no open and no read, so an oversized source costs no memory or reading time
  // before it is refused.
  EXPECT_EQ(ops.ops(), std::vector<std::string>{"remove"});
  EXPECT_FALSE(fs::exists(source(large)));
}

TEST_F(PublishingCommandsTest, AFifoNamedLikeASourceIsNoImport) {
  // Sixty-four times 'c' is a well-formed token, so the refusal has to come from the kind of file
  // and not from the token check.
  const std::string token = std::string(64, 'c');
  fs::create_directories(imports());
  ruded::testing::make_fifo(source(token));
  // Opening a FIFO for reading normally blocks until a writer appears, so the call runs under a
  // time limit. Without it, a staging that opened the FIFO would hang the whole test program
  // instead of failing this test.
  const auto result = ruded::testing::within(5s, source(token), [&] { return stage(token); });
  ASSERT_TRUE(result.has_value()) << "staging waited on a FIFO";
  EXPECT_EQ(*result, kStartImportAgain);
}

TEST_F(PublishingCommandsTest, ASourceThatIsNoImageIsUsedUpByItsFailedConversion) {
  const std::string token = begin();
  EXPECT_EQ(chunk(token, encoding::base64_encode(as_bytes(std::string_view("not an image")))), ok("12"));
  const std::string refused = stage(upper(token));
  // Only the start is compared; what follows depends on what the image reader reports. The source
  // is gone even though the conversion failed.
  EXPECT_TRUE(refused.starts_with("invalid protocol object: image dimensions: ")) << refused;
  EXPECT_FALSE(fs::exists(source(token)));
  EXPECT_EQ(stage(token), kStartImportAgain);
  // Neither a page nor a temporary file may remain in the directory after the failure.
  EXPECT_TRUE(fs::is_empty(imports()));
}

// Grows or shrinks the source when it is read, as a writer elsewhere might.
class ChangingFileOps final : public files::FileOps {
 public:
  ChangingFileOps(fs::path path, std::int64_t change) : path_(std::move(path)), change_(change) {}
  Result<int> open(const fs::path& path, files::OpenMode mode) override { return inner_.open(path, mode); }
  Result<std::size_t> write(int fd, ByteView bytes) override { return inner_.write(fd, bytes); }
  Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    // The change happens once per object. Staging may read in several pieces, and a change on each
    // of them would add up to more than the test asked for.
    if (!changed_) {
      changed_ = true;
      // The sum is made in signed numbers because the change may be negative: 4096 with -1 gives
      // 4095. The result must not fall below zero, as it is then converted to an unsigned size.
      fs::resize_file(path_, static_cast<std::uintmax_t>(static_cast<std::int64_t>(fs::file_size(path_)) + change_));
    }
    return inner_.read(fd, buffer);
  }
  Result<void> sync(int fd) override { return inner_.sync(fd); }
  Result<void> close(int fd) override { return inner_.close(fd); }
  Result<std::uint64_t> size(const fs::path& path) override { return inner_.size(path); }
  Result<void> rename(const fs::path& from, const fs::path& to) override { return inner_.rename(from, to); }
  Result<void> remove(const fs::path& path) override { return inner_.remove(path); }

 private:
  // Refers to a shared object that this class does not own; the only state of its own is the path,
  // the change and the flag.
  files::FileOps& inner_ = files::system_file_ops();
  fs::path path_;
  std::int64_t change_;
  bool changed_ = false;
};

TEST_F(PublishingCommandsTest, ASourceThatChangesWhileReadIsRefusedAndUsedUp) {
  // From 4096 bytes the source becomes 4097, 5096 or 4095. One byte either way is the smallest
  // change that must be noticed, and the larger step covers growth well past the measured length.
  for (const std::int64_t change : {std::int64_t{1}, std::int64_t{1000}, std::int64_t{-1}}) {
    const std::string token = begin();
    fs::resize_file(source(token), 4096);
    // A new object for each round, because the flag of a used one would suppress the change.
    ChangingFileOps ops(source(token), change);
    auto staged = run(stage_chapter_page(*app().states().author_network, data(), token, ops));
    ASSERT_FALSE(staged.has_value()) << change;
    EXPECT_EQ(staged.error(), "The source page changed while it was being imported.") << change;
    EXPECT_FALSE(fs::exists(source(token))) << change;
  }
}

TEST_F(PublishingCommandsTest, AFailedReadKeepsTheSourceAndAFailedDeletionIsReported) {
  struct Case {
    std::string op;
    std::string expected;
    bool source_kept;
  };
  // A failed read leaves the source, so the same token can be staged again. In the second case the
  // source remains only because deleting it is what failed. The answer there is the deletion's
  // error and not a complaint about the content, although 100 zero bytes are no image.
  const std::vector<Case> cases = {
      {"read", "Input/output error (os error 5)", true},
      {"remove", "Permission denied (os error 13)", true},
  };
  for (const Case& c : cases) {
    const std::string token = begin();
    fs::resize_file(source(token), 100);
    ruded::testing::ScriptedFileOps ops;
    const int error = c.op == "read" ? EIO : EACCES;
    // Returning 0 lets an operation go ahead; any other number makes it fail with that error. Only
    // the operation named by the case is hit.
    ops.set_fault([&](const ruded::testing::ScriptedFileOps::Call& made, int) { return made.op == c.op ? error : 0; });
    auto staged = run(stage_chapter_page(*app().states().author_network, data(), token, ops));
    ASSERT_FALSE(staged.has_value()) << c.op;
    EXPECT_EQ(staged.error(), c.expected) << c.op;
    EXPECT_EQ(fs::exists(source(token)), c.source_kept) << c.op;
  }
}

// --- staged page chunks ---

TEST_F(PublishingCommandsTest, ChunksOfAStagedPageEndAtItsLength) {
  const std::string exact = put_page(files::kMaxChunkBytes);
  const std::string longer = put_page(files::kMaxChunkBytes + 1);
  struct Case {
    std::string token;
    std::string offset;
    std::size_t bytes;
    std::uint64_t next;
    bool complete;
  };
  // The longer page has 524,289 bytes. From offset 0 it gives a full chunk and is not complete;
  // from 524,288 it gives the last byte. An offset equal to the length is valid and gives an
  // empty, complete chunk, so a reader that asks once more gets no error. Offset 1 leaves exactly
  // one full chunk. Offsets count the page's own bytes, without whatever else its file holds.
  const std::vector<Case> cases = {
      {exact, "0", 524'288, 524'288, true},         {longer, "0", 524'288, 524'288, false},
      {longer, "524288", 1, 524'289, true},         {longer, "524289", 0, 524'289, true},
      {upper(longer), "1", 524'288, 524'289, true},
  };
  // Both pages were made with seed 0, so the shorter one is a prefix of the longer and one
  // expected sequence serves both.
  const Bytes expected = pattern(files::kMaxChunkBytes + 1);
  for (const Case& c : cases) {
    const std::string outcome = load(c.token, c.offset);
    ASSERT_TRUE(outcome.starts_with("<ok: {")) << outcome.substr(0, 100);
    // Cuts off "<ok: " in front and ">" behind, 6 characters in all, which leaves the JSON.
    const auto json = nlohmann::ordered_json::parse(outcome.substr(5, outcome.size() - 6));
    // The ordered JSON type keeps the keys as they stand in the text. The default type sorts them
    // and would put "complete" first whatever the command wrote.
    EXPECT_EQ(json.items().begin().key(), "dataBase64");
    const auto data = encoding::base64_decode(json["dataBase64"].get<std::string>());
    ASSERT_TRUE(data.has_value());
    const std::size_t from = std::stoul(c.offset);
    EXPECT_EQ(*data, Bytes(expected.begin() + static_cast<std::ptrdiff_t>(from),
                           expected.begin() + static_cast<std::ptrdiff_t>(from + c.bytes)))
        << c.offset;
    EXPECT_EQ(json["nextOffset"], c.next) << c.offset;
    EXPECT_EQ(json["complete"], c.complete) << c.offset;
  }
  // One past the length is the first invalid offset. The second value is the largest unsigned
  // 64-bit number, where adding a chunk length would wrap round to a small, seemingly valid end.
  EXPECT_EQ(load(longer, "524290"), "The staged page chunk offset is invalid.");
  EXPECT_EQ(load(exact, "18446744073709551615"), "The staged page chunk offset is invalid.");
}

TEST_F(PublishingCommandsTest, ChunkRequestsAreCheckedAsTheirArgumentsAndTokensSay) {
  const std::string token = put_page(10);
  // Named like pages but too long (sparse, so never read) or too short to be one.
  const std::string oversized(64, '1');
  ruded::testing::write_file(page(oversized), "");
  fs::resize_file(page(oversized), 67'108'828);
  const std::string truncated(64, '2');
  // The count is given explicitly because a string made from a literal of zero bytes would end at
  // the first one and be empty.
  ruded::testing::write_file(page(truncated), std::string(8, '\0'));
  struct Case {
    std::string token;
    std::string offset;
    std::string expected;
  };
  const std::string invalid_offset = "invalid args `offset` for command `load_staged_chapter_page_chunk`: ";
  // The cases separate four stages: a text that is no token, a token without a file, a file that
  // fails validation, and an offset of the wrong type. For the offsets only the start of the
  // message is compared, since the rest depends on the value sent.
  const std::vector<Case> cases = {
      {token.substr(1), "0", "A staged chapter page token is invalid."},
      {"../author.vault", "0", "A staged chapter page token is invalid."},
      {std::string(64, 'd'), "0", "A staged chapter page is unavailable."},
      {oversized, "0", "A staged chapter page failed integrity validation."},
      {truncated, "0", "A staged chapter page failed integrity validation."},
      {token, "-1", invalid_offset},
      {token, "1.5", invalid_offset},
      {token, "\"0\"", invalid_offset},
  };
  for (const Case& c : cases) {
    const std::string outcome = load(c.token, c.offset);
    EXPECT_TRUE(outcome.starts_with(c.expected)) << c.offset << ": " << outcome;
  }
}

TEST_F(PublishingCommandsTest, TheLastPageReadFromDiskIsServedFromMemoryUnderItsExactToken) {
  const std::string cached = put_page(100, 1);
  const std::string other = put_page(100, 2);
  const std::string first = load(cached, "0");
  ASSERT_TRUE(first.starts_with("<ok: {")) << first;

  struct Step {
    std::string token;
    std::string expected;  // empty: the same chunk as `first`
  };
  // Both files are damaged only after the first page was loaded. From here on a correct answer can
  // come from memory only, and anything read from disk must fail.
  flip_byte(page(other), 20);
  flip_byte(page(cached), 20);
  // The order matters: the failed read of the other page comes before the cached page is asked for
  // again. The upper-case token names the same file but not the same cache entry, so it goes to
  // the damaged file and fails, and that failure must not displace the entry either.
  const std::vector<Step> steps = {
      {other, "A staged chapter page failed integrity validation."},
      {cached, ""},                                                           // the cache is untouched by a failed read
      {upper(cached), "A staged chapter page failed integrity validation."},  // another key
      {cached, ""},
  };
  for (const Step& s : steps) EXPECT_EQ(load(s.token, "0"), s.expected.empty() ? first : s.expected) << s.token;

  // A page read from disk is cached even when its offset is refused; it outlives its file.
  const std::string gone = put_page(50, 3);
  // The page has 50 bytes, so 51 is refused, but by then it has been read and has taken the
  // cache's place. Offset 50 is valid and empty, and it is answered although the file has been
  // removed.
  EXPECT_EQ(load(gone, "51"), "The staged page chunk offset is invalid.");
  fs::remove(page(gone));
  EXPECT_TRUE(load(gone, "50").starts_with(R"(<ok: {"dataBase64":"","nextOffset":50,"complete":true})"));
  // The cache holds one page. Loading the later one pushed this one out, so it is read again from
  // its damaged file.
  EXPECT_EQ(load(cached, "0"), "A staged chapter page failed integrity validation.");
}

// --- discarding staged pages ---

TEST_F(PublishingCommandsTest, DiscardKeepsPagesADraftNamesAndSkipsWhatIsNoPage) {
  const std::string listed = put_page(10, 1);
  const std::string unlisted = put_page(10, 2);
  const std::string upper_unlisted = put_page(10, 3);
  // The draft names the page in upper case while the file has the lower-case name, so a comparison
  // by exact text would miss it and let the page be deleted.
  ASSERT_EQ(save_draft("d", "[" + json_string(upper(listed)) + "]"), ok("null"));
  const std::string source_token = begin();
  struct Case {
    std::string array;
    std::vector<std::string> gone;
  };
  // The answer is null in each case, whether something was deleted or skipped, so the files are
  // what tells the cases apart. Only the last case names pages that exist and that no draft lists,
  // one of them in upper case.
  const std::vector<Case> cases = {
      {"[]", {}},
      {R"(["x","../author-drafts.json",")" + std::string(64, 'e') + R"("])", {}},
      // A draft's page stays whatever letter case either side uses; a source is never a page.
      {"[" + json_string(listed) + "," + json_string(upper(listed)) + "," + json_string(source_token) + "]", {}},
      {"[" + json_string(unlisted) + "," + json_string(upper(upper_unlisted)) + "]", {unlisted, upper_unlisted}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(discard_pages(c.array), ok("null")) << c.array;
    for (const std::string& token : c.gone) EXPECT_FALSE(fs::exists(page(token))) << token;
  }
  // Checked after the whole table, so no case may have removed the draft's page, the import's
  // source or the drafts file that one entry tried to reach by a relative path.
  EXPECT_TRUE(fs::exists(page(listed)));
  EXPECT_TRUE(fs::exists(source(source_token)));
  EXPECT_TRUE(fs::exists(data() / "author-drafts.json"));
}

TEST_F(PublishingCommandsTest, DiscardDeletesNothingWhenTheDraftsCannotBeRead) {
  const std::string token = put_page(10);
  // Unfinished JSON stands for a drafts file that exists but cannot be understood. Which pages are
  // still named is then unknown, so the command must refuse rather than treat it as an empty list.
  ruded::testing::write_file(data() / "author-drafts.json", "{");
  const std::string outcome = discard_pages("[" + json_string(token) + "]");
  EXPECT_FALSE(outcome.starts_with("<ok")) << outcome;
  EXPECT_TRUE(fs::exists(page(token)));
}

// --- drafts ---

TEST_F(PublishingCommandsTest, NoDraftsFileIsAnEmptyListAndDeletingCreatesNone) {
  EXPECT_EQ(call("author_drafts", "{}"), ok("[]"));
  // Deleting an unknown draft succeeds and must not write an empty list to disk as a side effect,
  // which the check below confirms.
  EXPECT_EQ(call("delete_author_draft", R"({"draftId":"anything"})"), ok("null"));
  EXPECT_FALSE(fs::exists(data() / "author-drafts.json"));
  EXPECT_TRUE(call("delete_author_draft", R"({"draftId":5})")
                  .starts_with("invalid args `draftId` for command `delete_author_draft`: "));
}

TEST_F(PublishingCommandsTest, ADraftInArrayFormNeedsAllFourteenElements) {
  // Fifteen values in the order of the draft's fields. The first fourteen make a valid draft; the
  // last is one too many and only serves the overlong case.
  const std::vector<std::string> elements = {R"("d")", R"("c")", R"("T")", R"("")", R"("en")",
                                             "false",  R"("")",  R"("t")", "3",     R"("")",
                                             R"("")",  "[]",     "1",      "2",     "0"};
  auto array_of = [&](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + elements[i];
    return text + "]";
  };
  const std::string prefix = "invalid args `draft` for command `save_author_draft`: ";
  struct Case {
    std::size_t elements;
    std::string expected;
  };
  // The reported length is the index of the first missing element that has no default. With 5
  // elements, publisherIsAuthor at index 5 and authorName at 6 are filled in, and chapterTitle at
  // 7 is the first that cannot be, so the message says 7. With 13, updatedAt at index 13 is
  // missing. Only the full fourteen are saved.
  const std::vector<Case> cases = {
      {13, prefix + "invalid length 13, expected struct AuthorDraft with 14 elements"},
      {5, prefix + "invalid length 7, expected struct AuthorDraft with 14 elements"},
      {15, prefix + "invalid length 15, expected fewer elements in array"},
      {14, ok("null")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("save_author_draft", R"({"draft":)" + array_of(c.elements) + "}"), c.expected) << c.elements;
  }
  // A draft sent by position is listed in object form with named keys, and the refused attempts
  // left nothing behind.
  EXPECT_EQ(call("author_drafts", "{}"),
            ok(R"([{"id":"d","comicId":"c","comicTitle":"T","comicSummary":"","contentLanguage":"en",)"
               R"("publisherIsAuthor":false,"authorName":"","chapterTitle":"t","chapterNumber":3,"accessRail":"",)"
               R"("amountMinor":"","stagedPages":[],"pageCount":1,"updatedAt":2}])"));
}

TEST_F(PublishingCommandsTest, AnObjectFormDraftTakesDefaultsButNotWithoutItsRequiredKeys) {
  // The spaces round the identifier are kept as sent, although an identifier made only of white
  // space is refused further down.
  ASSERT_EQ(save_draft("  x ", "[]"), ok("null"));
  EXPECT_EQ(call("author_drafts", "{}"),
            ok(R"([{"id":"  x ","comicId":"c","comicTitle":"T","comicSummary":"","contentLanguage":"",)"
               R"("publisherIsAuthor":false,"authorName":"","chapterTitle":"t","chapterNumber":0,"accessRail":"",)"
               R"("amountMinor":"","stagedPages":[],"pageCount":1,"updatedAt":2}])"));
  EXPECT_EQ(call("save_author_draft",
                 R"({"draft":{"id":"y","comicId":"c","comicTitle":"T","chapterTitle":"t","stagedPages":[],)"
                 R"("updatedAt":2}})"),
            "invalid args `draft` for command `save_author_draft`: missing field `pageCount`");
  // The doubled backslash leaves an escape in the JSON text, so the command receives a space and a
  // tab.
  EXPECT_EQ(save_draft(" \\t", "[]"), "A draft requires an identifier.");
  EXPECT_EQ(save_draft("z", R"(["abc"])"), "A draft contains an invalid staged page.");
  // The identifier is compared exactly: "x" is another draft, saved in front.
  ASSERT_EQ(save_draft("x", "[]"), ok("null"));
  const std::string listed = call("author_drafts", "{}");
  // Key order does not matter here, so the plain JSON type is enough; the order of the drafts in
  // the array is kept.
  const auto drafts = nlohmann::json::parse(listed.substr(5, listed.size() - 6));
  ASSERT_EQ(drafts.size(), 2U);
  EXPECT_EQ(drafts[0]["id"], "x");
  EXPECT_EQ(drafts[1]["id"], "  x ");
}

// --- locks ---

TEST_F(PublishingCommandsTest, EachCommandWaitsForItsLocksAndRunsWhileTheServiceRuns) {
  const std::string page_token = put_page(10);
  const std::string import_token = begin();
  struct Case {
    std::string name;
    std::string args;
    bool takes_publication_lock;
  };
  // The arguments only need to bring each command to an answer, so a refusal such as the one for
  // the unknown import token is good enough. The flag marks the commands that also wait for the
  // publication lock: saving and deleting a draft, and discarding staged pages.
  const std::vector<Case> cases = {
      {"author_drafts", "{}", false},
      {"save_author_draft",
       R"({"draft":{"id":"d","comicId":"c","comicTitle":"T","chapterTitle":"t","stagedPages":[],"pageCount":1,)"
       R"("updatedAt":2}})",
       true},
      {"delete_author_draft", R"({"draftId":"d"})", true},
      {"begin_chapter_page_import", "{}", false},
      {"stage_chapter_page_chunk", R"({"importToken":)" + json_string(import_token) + R"(,"chunkBase64":"QQ=="})",
       false},
      {"stage_chapter_page", R"({"importToken":)" + json_string(std::string(64, 'f')) + "}", false},
      {"discard_chapter_page_import", R"({"importToken":)" + json_string(std::string(64, 'f')) + "}", false},
      {"load_staged_chapter_page_chunk", R"({"token":)" + json_string(page_token) + R"(,"offset":0})", false},
      {"discard_staged_chapter_pages", R"({"stagedPages":[]})", true},
  };
  // None of them changes what the Author Onion Service serves, so none refuses while it runs.
  **app().states().author_network->service_session.try_lock() = ruded::testing::fake_running_service(app().executor());
  // Puts a limit on the wait, so a command that stays blocked yields a recognisable text rather
  // than stopping the test at get().
  auto answer_of = [](std::future<std::string>& answer) {
    return answer.wait_for(20s) == std::future_status::ready ? answer.get() : std::string("<no answer>");
  };
  for (const Case& c : cases) {
    {
      auto held = app().states().author_network->operation_lock.try_lock();
      ASSERT_TRUE(held.has_value());
      auto answer = start(c.name, c.args);
      // No answer after 50 ms while the lock is held is taken as waiting. The lock is then
      // released before the answer is collected, as the command could not finish otherwise.
      EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout) << c.name;
      held->unlock();
      EXPECT_NE(answer_of(answer), "Stop the Author Onion Service before changing publisher state.") << c.name;
    }
    {
      auto held = app().states().content_storage->publication_lock->try_lock();
      ASSERT_TRUE(held.has_value());
      auto answer = start(c.name, c.args);
      // Commands that do not take the publication lock have to answer while it is still held, so
      // for them it is not released before the check below. One that wrongly waited for it would
      // run into the time limit.
      if (c.takes_publication_lock) {
        EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout) << c.name;
        held->unlock();
      }
      EXPECT_NE(answer_of(answer), "<no answer>") << c.name;
    }
  }
}

}  // namespace
}  // namespace ruded::app
