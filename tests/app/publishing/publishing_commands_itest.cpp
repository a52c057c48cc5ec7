// Staging real page images through the commands: sources made by ImageMagick, cjpeg and
// cwebp, sent in chunks as the author page sends them, converted, read back in chunks and
// checked with avifdec.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/crypto/sha256.hpp"
#include "native/encoding/base64.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/transfer_limits.hpp"
#include "native/images/image_tools.hpp"
#include "publishing_app_fixture.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using images::testing::must_run;
using images::testing::read_bytes;
using images::testing::write_bytes;
using ruded::testing::json_string;
using ruded::testing::upper;

// Drives the staging commands end to end: import_and_stage sends a source in and returns the
// staging reply, and read_back fetches the page that reply names. Both use the blocking call(), so
// each command has answered before the next is sent.
class StagingRealImagesTest : public ruded::testing::PublishingAppTest {
 protected:
  // Tool inputs and outputs sit directly under root(), outside imports(), so the tests that count
  // what is left in imports() see none of them.
  fs::path tool_file(const std::string& name) const { return root() / name; }

  // Imports `source` in chunks of at most 512 KiB under the token's given letter case and
  // stages it; the staging outcome.
  std::string import_and_stage(const Bytes& source, bool upper_case_token = false) {
    const std::string begun = call("begin_chapter_page_import", "{}");
    EXPECT_TRUE(begun.starts_with("<ok: \"")) << begun;
    // The prefix <ok: " is 6 characters long, so the 64-character token starts at index 6.
    std::string token = begun.substr(6, 64);
    if (upper_case_token) token = upper(token);
    // A source of 1,300,000 bytes goes out as 524,288, 524,288 and 251,424 bytes. An empty source
    // sends no chunk and goes straight to staging.
    for (std::size_t offset = 0; offset < source.size(); offset += files::kMaxChunkBytes) {
      const std::size_t size = std::min(files::kMaxChunkBytes, source.size() - offset);
      const std::string chunk = encoding::base64_encode(ByteView(source).subspan(offset, size));
      const std::string appended =
          call("stage_chapter_page_chunk",
               R"({"importToken":)" + json_string(token) + R"(,"chunkBase64":)" + json_string(chunk) + "}");
      // The reply is the running total, not the size of this chunk: 524288, then 1048576, then
      // 1300000 for the source above.
      EXPECT_EQ(appended, "<ok: " + std::to_string(offset + size) + ">");
    }
    // Kept in the letter case that was sent, so a test can try the same import again after it was
    // staged.
    last_import_ = token;
    return call("stage_chapter_page", R"({"importToken":)" + json_string(token) + "}");
  }

  // The staged page read back through the chunk command, chunk after chunk.
  Bytes read_back(const std::string& token) {
    Bytes page;
    // The offset comes from each reply's nextOffset, so the command decides the chunk size. The
    // loop ends on a reply marked complete or on the first error, which returns the bytes gathered
    // so far.
    for (std::uint64_t offset = 0;;) {
      const std::string outcome =
          call("load_staged_chapter_page_chunk",
               R"({"token":)" + json_string(token) + R"(,"offset":)" + std::to_string(offset) + "}");
      if (!outcome.starts_with("<ok: {")) {
        ADD_FAILURE() << outcome;
        return page;
      }
      // Drops the 5 characters of "<ok: " and the closing ">", 6 in all, which leaves the bare
      // JSON object.
      const auto chunk = nlohmann::json::parse(outcome.substr(5, outcome.size() - 6));
      const auto data = encoding::base64_decode(chunk["dataBase64"].get<std::string>());
      page.insert(page.end(), data->begin(), data->end());
      offset = chunk["nextOffset"].get<std::uint64_t>();
      if (chunk["complete"].get<bool>()) return page;
    }
  }

  std::string last_import_;
};

std::string size_arg(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

TEST_F(StagingRealImagesTest, EachFormatBecomesAReaderPageNamedByItsDigest) {
  must_run({"convert", "-size", "2400x1200", "gradient:orange-navy", "-fill", "white", "-draw",
            "circle 800,600 800,200", "-depth", "8", tool_file("wide.png").string()});
  // The PPM is only an intermediate, made as input for cjpeg; it is never staged itself.
  must_run({"convert", "-size", "600x400", "gradient:seagreen-white", tool_file("small.ppm").string()});
  must_run({"cjpeg", "-quality", "90", "-outfile", tool_file("small.jpg").string(), tool_file("small.ppm").string()});
  must_run({"cwebp", "-quiet", "-q", "90", tool_file("wide.png").string(), "-o", tool_file("wide.webp").string()});
  struct Case {
    std::string file;
    bool upper_case_token;
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"wide.png", false, 1800, 900},  // scaled to the reader width
      {"small.jpg", true, 600, 400},   // never enlarged
      {"wide.webp", false, 1800, 900},
  };
  for (const Case& c : cases) {
    const Bytes source = read_bytes(tool_file(c.file));
    const std::string staged = import_and_stage(source, c.upper_case_token);
    // Must be an ASSERT: the token is cut out of this text next, and an error text would give a
    // meaningless file name.
    ASSERT_TRUE(staged.starts_with("<ok: \"")) << c.file << ": " << staged;
    const std::string token = staged.substr(6, 64);

    const Bytes file = read_bytes(imports() / (token + ".page"));
    ASSERT_GT(file.size(), 8U) << c.file;
    // The digest covers the whole file, the 8 leading size bytes included, not just the image
    // after them.
    EXPECT_EQ(encoding::hex_encode(crypto::sha256(file)), token) << c.file;
    std::uint64_t source_size = 0;
    // Reads the first 8 bytes as a big-endian number, most significant byte first: 0x03 then 0xE8
    // gives 3 * 256 + 232 = 1000.
    for (std::size_t i = 0; i < 8; ++i) source_size = (source_size << 8) | file[i];
    EXPECT_EQ(source_size, source.size()) << c.file;

    // The file on disk carries the token as it was returned; asking with the upper-case form
    // checks that the command accepts either case.
    const Bytes page = read_back(upper(token));
    // The command serves only the image, so the size prefix is skipped in the comparison.
    EXPECT_EQ(page, Bytes(file.begin() + 8, file.end())) << c.file;
    write_bytes(tool_file("page.avif"), page);
    const std::string info = must_run({"avifdec", "--info", tool_file("page.avif").string()});
    EXPECT_NE(info.find("Resolution     : " + size_arg(c.width, c.height)), std::string::npos) << info;

    // The import is used up.
    EXPECT_EQ(call("stage_chapter_page", R"({"importToken":)" + json_string(last_import_) + "}"),
              "Start the source page import again.");
  }
  // Only the three pages are left: every source was deleted.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(imports())) ++entries;
  EXPECT_EQ(entries, 3U);
}

TEST_F(StagingRealImagesTest, OneImageStagedTwiceIsOnePageAndItsSizeLeadsTheFile) {
  must_run({"convert", "-size", "40x30", "xc:orange", tool_file("tiny.png").string()});
  Bytes source = read_bytes(tool_file("tiny.png"));
  ASSERT_LT(source.size(), 1000U);
  // Padding also fixes the source size at 1000, or 0x03E8, whatever the encoder produced, so the
  // expected prefix below can be written out.
  source.resize(1000, 0);  // decoders ignore what follows the image's end
  const std::string first = import_and_stage(source);
  const std::string second = import_and_stage(source);
  ASSERT_TRUE(first.starts_with("<ok: \"")) << first;
  // Equal tokens require the conversion to give identical bytes both times, since the token is the
  // digest of the result.
  EXPECT_EQ(first, second);
  const Bytes file = read_bytes(imports() / (first.substr(6, 64) + ".page"));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xE8}));
}

TEST_F(StagingRealImagesTest, ConversionFailuresAreTheConvertersTextAndUseTheImportUp) {
  // 16,004,000 pixels: each side within 20,000, the area beyond 16,000,000.
  must_run({"convert", "-size", "4001x4000", "xc:white", tool_file("too-large.png").string()});
  must_run({"convert", "-size", "64x64", "gradient:red-blue", tool_file("whole.png").string()});
  Bytes damaged = read_bytes(tool_file("whole.png"));
  damaged.resize(damaged.size() / 2);  // header intact, pixel data cut short
  struct Case {
    std::string name;
    Bytes source;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"too large", read_bytes(tool_file("too-large.png")),
       "invalid protocol object: image dimensions exceed safety limits"},
      {"damaged", damaged, "invalid protocol object: image decode: "},
      {"not an image", to_bytes(std::string_view("GIF89a not supported")),
       "invalid protocol object: image dimensions: "},
  };
  for (const Case& c : cases) {
    // Every chunk is still accepted for these sources; the error arrives only from the final
    // staging call.
    const std::string staged = import_and_stage(c.source);
    EXPECT_TRUE(staged.starts_with(c.expected_prefix)) << c.name << ": " << staged;
  }
  // Neither a source nor a partial page may stay behind after a failed conversion.
  EXPECT_TRUE(fs::is_empty(imports()));
}

}  // namespace
}  // namespace ruded::app
