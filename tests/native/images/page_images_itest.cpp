// The page converter against independent tools: sources made by ImageMagick, cjpeg and
// cwebp; output inspected by avifdec and decoded back for a PSNR check against
// ImageMagick's own decode and Lanczos resize of the source; the resampler against
// ImageMagick's Lanczos filter; decompression bombs in a child process with its address
// space or memory watched.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <avif/avif.h>
#include <turbojpeg.h>

#include "image_tools.hpp"
#include "native/images/detail/source_decoder.hpp"
#include "native/images/lanczos_resize.hpp"
#include "native/images/page_images.hpp"
#include "support/sandbox.hpp"
#include "support/sanitizers.hpp"

namespace ruded::images {
namespace {

using testing::must_run;
using testing::psnr;
using testing::read_bytes;
using testing::read_with_imagemagick;
using testing::write_bytes;
using Variants = std::vector<ImageVariant>;
namespace fs = std::filesystem;

// Gives the "300x188" form that ImageMagick takes as a size and avifdec prints as a resolution.
// ImageMagick treats it as a box to fit into unless the caller appends "!".
std::string size_arg(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// A picture with smooth areas and hard edges, like a coloured comic panel.
void draw_scene(const fs::path& out, std::uint32_t width, std::uint32_t height) {
  // ImageMagick draws a circle from its centre and a point on its rim. At 640 × 400 the centre is
  // 213,200 and the rim point 213,80, a radius of 120. The coordinates are fractions of the size,
  // so the scene keeps its layout at other sizes.
  must_run({"convert", "-size", size_arg(width, height), "gradient:orange-navy", "-fill", "white", "-stroke", "black",
            "-strokewidth", "3", "-draw",
            "circle " + std::to_string(width / 3) + "," + std::to_string(height / 2) + " " + std::to_string(width / 3) +
                "," + std::to_string(height / 5),
            "-fill", "seagreen", "-draw",
            "rectangle " + std::to_string(width * 3 / 5) + "," + std::to_string(height / 6) + " " +
                std::to_string(width * 9 / 10) + "," + std::to_string(height * 5 / 6),
            "-depth", "8", out.string()});
}

// The scene with a soft-edged transparent border.
void draw_transparent_scene(const fs::path& out, std::uint32_t width, std::uint32_t height) {
  // The plain scene goes to a fixed name beside the output, so a second call in the same directory
  // overwrites it.
  const fs::path scene = out.parent_path() / "scene-for-alpha.png";
  draw_scene(scene, width, height);
  // The part in brackets is a mask: a white rounded rectangle on black, blurred for the soft edge.
  // With alpha switched off, copyopacity takes the mask's brightness as the new alpha, so white
  // becomes opaque and black transparent. The inset is 20 pixels on each side and the subtraction
  // is unsigned, so both sides must be larger than 40.
  must_run({"convert", scene.string(), "(", "-size", size_arg(width, height), "xc:black", "-fill", "white", "-draw",
            "roundrectangle 20,20 " + std::to_string(width - 20) + "," + std::to_string(height - 20) + " 40,40",
            "-blur", "0x8", ")", "-alpha", "off", "-compose", "copyopacity", "-composite", "png32:" + out.string()});
}

// The report is searched as plain text, so a wanted line has to repeat avifdec's padding before
// the colon exactly.
struct AvifInfo {
  std::string text;
  [[nodiscard]] bool has(const std::string& line) const { return text.find(line) != std::string::npos; }
};

AvifInfo avif_info(const fs::path& avif) { return {must_run({"avifdec", "--info", avif.string()})}; }

class PageImagesITest : public ruded::testing::SandboxedTest {
 protected:
  fs::path file(const std::string& name) const { return root() / name; }
};

TEST_F(PageImagesITest, ToolMadeSourcesRoundTripThroughAvifdec) {
  draw_scene(file("scene.png"), 640, 400);
  draw_transparent_scene(file("alpha.png"), 640, 400);
  // A PPM copy of the scene, which serves as the input for cjpeg below.
  must_run({"convert", file("scene.png").string(), file("scene.ppm").string()});
  // Sixteen bits a channel, forced by the png48 prefix. The AVIF must still come out with a bit
  // depth of 8.
  must_run({"convert", file("scene.png").string(), "-depth", "16", "png48:" + file("deep.png").string()});
  // A palette image on a transparent ground, so its alpha comes from the palette and not from a
  // channel of its own.
  must_run({"convert", "-size", "640x400", "xc:none", "-fill", "red", "-draw", "circle 320,200 320,40", "-fill", "blue",
            "-draw", "rectangle 20,20 200,380", "png8:" + file("palette.png").string()});
  // Combines two special cases, grey samples and interlaced rows, in one source.
  must_run({"convert", file("scene.png").string(), "-colorspace", "Gray", "-interlace", "PNG",
            file("grey-interlaced.png").string()});
  must_run({"cjpeg", "-quality", "92", "-outfile", file("baseline.jpg").string(), file("scene.ppm").string()});
  must_run({"cjpeg", "-quality", "92", "-progressive", "-outfile", file("progressive.jpg").string(),
            file("scene.ppm").string()});
  must_run(
      {"cjpeg", "-quality", "92", "-grayscale", "-outfile", file("grey.jpg").string(), file("scene.ppm").string()});
  must_run({"convert", file("scene.png").string(), "-colorspace", "CMYK", "-quality", "92", file("cmyk.jpg").string()});
  must_run({"cwebp", "-quiet", "-q", "92", file("scene.png").string(), "-o", file("lossy.webp").string()});
  must_run({"cwebp", "-quiet", "-lossless", file("alpha.png").string(), "-o", file("lossless-alpha.webp").string()});
  must_run({"convert", "-size", "1000x60", "gradient:yellow-purple", "-depth", "8", file("narrow.png").string()});

  struct Case {
    std::string source;
    std::uint32_t max_width;
    ImageSize expected;
    bool alpha;
  };
  // 640 × 400 scaled to a width of 300 gives a height of 187.5, which is expected as 188.
  // narrow.png is 1000 wide, less than the 1800 allowed, and keeps its size, as images are not
  // enlarged.
  const Case cases[] = {
      {"scene.png", 300, {300, 188}, false},
      {"alpha.png", 300, {300, 188}, true},
      {"deep.png", 300, {300, 188}, false},
      {"palette.png", 300, {300, 188}, true},
      {"grey-interlaced.png", 300, {300, 188}, false},
      {"baseline.jpg", 300, {300, 188}, false},
      {"progressive.jpg", 300, {300, 188}, false},
      {"grey.jpg", 300, {300, 188}, false},
      {"cmyk.jpg", 300, {300, 188}, false},
      {"lossy.webp", 300, {300, 188}, false},
      {"lossless-alpha.webp", 300, {300, 188}, true},
      {"narrow.png", 1800, {1000, 60}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto result = decode_source_page(read_bytes(file(c.source)), Variants{{"reader", c.max_width, 78}});
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->size(), 1U);
    const auto& variant = result->front();
    EXPECT_EQ((ImageSize{variant.width, variant.height}), c.expected);
    const fs::path avif = file(c.source + ".avif");
    write_bytes(avif, variant.data);

    const AvifInfo info = avif_info(avif);
    EXPECT_TRUE(info.has("Resolution     : " + size_arg(c.expected.width, c.expected.height))) << info.text;
    EXPECT_TRUE(info.has("Bit Depth      : 8")) << info.text;
    EXPECT_TRUE(info.has("Format         : YUV444")) << info.text;
    EXPECT_TRUE(info.has("Range          : Full")) << info.text;
    // Matrix coefficients 6 stand for BT.601, the same value the colour profile test reads back
    // through libavif.
    EXPECT_TRUE(info.has("Matrix Coeffs. : 6")) << info.text;
    // Works in both directions: an opaque source must not gain an alpha plane, and a transparent
    // one must not lose its own.
    EXPECT_EQ(info.has("Alpha          : Absent"), !c.alpha) << info.text;

    const fs::path decoded = file(c.source + ".decoded.png");
    must_run({"avifdec", avif.string(), decoded.string()});
    // The "!" forces exactly the expected size even where the rounded height bends the aspect
    // ratio a little. Without it ImageMagick may pick another size, and psnr reports images of
    // different sizes as a failure.
    const auto reference = read_with_imagemagick(
        file(c.source), {"-filter", "Lanczos", "-resize", size_arg(c.expected.width, c.expected.height) + "!"});
    const double value = psnr(read_with_imagemagick(decoded), reference);
    // 42 dB is a mean squared error of about 4.1, or roughly two levels out of 255 per channel.
    // Both the resampling and the lossy AVIF encoding have to fit into that.
    EXPECT_GE(value, 42.0);
    std::cout << c.source << " PSNR " << value << " dB\n";
  }
}

// The strip path (rows decoded 16 at a time straight into each variant's resampler)
// against the whole-image path (the full decode handed to encode_avif_variants): the
// same AVIF bytes, or the same failure, for every kind of source that takes it. 533 rows
// are not a multiple of the strip.
TEST_F(PageImagesITest, StripDecodingGivesTheBytesOfTheWholeImagePath) {
  // 533 is 33 × 16 + 5, so the last strip holds only 5 rows.
  draw_scene(file("scene.png"), 757, 533);
  draw_transparent_scene(file("alpha.png"), 757, 533);
  must_run({"convert", file("scene.png").string(), file("scene.ppm").string()});
  // Has an alpha channel that is opaque throughout. That no pixel is transparent is settled only
  // by the last row, which the strip path sees last.
  must_run({"convert", file("scene.png").string(), "-alpha", "set", "png32:" + file("opaque-rgba.png").string()});
  must_run({"convert", file("scene.png").string(), "-depth", "16", "png48:" + file("deep.png").string()});
  must_run({"convert", file("alpha.png").string(), "png8:" + file("palette.png").string()});
  // One pixel of alpha 254: the reader variant keeps some of it, the thumbnail scales it
  // away and so is encoded without alpha.
  must_run({"convert", file("scene.png").string(), "-alpha", "set", "-channel", "A", "-fx",
            "i==300&&j==200?254/255:1", "+channel", "png32:" + file("nearly-opaque.png").string()});
  must_run({"cjpeg", "-quality", "92", "-outfile", file("baseline.jpg").string(), file("scene.ppm").string()});
  must_run({"cjpeg", "-quality", "92", "-progressive", "-outfile", file("progressive.jpg").string(),
            file("scene.ppm").string()});
  must_run(
      {"cjpeg", "-quality", "92", "-grayscale", "-outfile", file("grey.jpg").string(), file("scene.ppm").string()});
  must_run({"convert", file("scene.png").string(), "-colorspace", "CMYK", "-quality", "92", file("cmyk.jpg").string()});
  Bytes truncated = read_bytes(file("baseline.jpg"));
  truncated.resize(truncated.size() * 2 / 3);  // a warning: the decoder fills the rest
  Bytes damaged = read_bytes(file("progressive.jpg"));
  // In JPEG data a run of 0xFF is fill ahead of a marker, so the byte after the run is read as a
  // marker code. The 0x86 in the message expected at the end of the table depends on these exact
  // bytes: another scene, size or cjpeg setting may change it.
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] = 0xFF;
  // Cut to three quarters, so the pixel data ends early. Both paths have to reach the same verdict
  // on it.
  Bytes damaged_png = read_bytes(file("scene.png"));
  damaged_png.resize(damaged_png.size() * 3 / 4);

  // Both widths are below the source's 757, so both variants are scaled down. A width of 757 or
  // more would keep the size and leave the strip path, and the comparison would no longer test it.
  const Variants variants{{"reader", 700, 78}, {"thumb", 150, 50}};
  constexpr detail::PixelLimits limits{kMaxImageSide, kPixelMemoryLimitBytes};
  // The reference path: it decodes every pixel first and only then encodes. It puts the same
  // "image decode: " text before a decoder's message as decode_source_page does, so that errors
  // can be compared whole.
  const auto whole = [&](const Bytes& source, bool jpeg) -> Result<std::vector<EncodedPageVariant>> {
    auto image = jpeg ? detail::decode_jpeg(source, limits) : detail::decode_png(source, limits);
    if (!image) return fail_protocol("image decode: " + image.error());
    return encode_avif_variants(std::move(*image), variants);
  };
  const std::pair<std::string, Bytes> cases[] = {
      {"scene.png", read_bytes(file("scene.png"))},
      {"alpha.png", read_bytes(file("alpha.png"))},
      {"opaque-rgba.png", read_bytes(file("opaque-rgba.png"))},
      {"deep.png", read_bytes(file("deep.png"))},
      {"palette.png", read_bytes(file("palette.png"))},
      {"nearly-opaque.png", read_bytes(file("nearly-opaque.png"))},
      {"damaged.png", damaged_png},
      {"baseline.jpg", read_bytes(file("baseline.jpg"))},
      {"progressive.jpg", read_bytes(file("progressive.jpg"))},
      {"grey.jpg", read_bytes(file("grey.jpg"))},
      {"cmyk.jpg", read_bytes(file("cmyk.jpg"))},
      {"truncated.jpg", truncated},
      {"damaged.jpg", damaged},
  };
  for (const auto& [name, source] : cases) {
    SCOPED_TRACE(name);
    const auto streamed = decode_source_page(source, variants);
    // The reference picks its decoder by the ending of the name, while decode_source_page is given
    // only the bytes and has to recognise the format from them.
    const auto expected = whole(source, name.ends_with(".jpg"));
    // The message is built only on a mismatch, when exactly one side holds an error, and it reads
    // the error from that side.
    ASSERT_EQ(streamed.has_value(), expected.has_value())
        << (streamed ? expected.error().display() : streamed.error().display());
    // Failing is a valid outcome for the damaged sources, provided both paths fail with the same
    // text.
    if (!expected) {
      EXPECT_EQ(streamed.error().display(), expected.error().display());
      continue;
    }
    ASSERT_EQ(streamed->size(), 2U);
    // Compares the encoded bytes as well as the sizes, so a difference of one level in one
    // resampled row could already show.
    EXPECT_EQ(*streamed, *expected);
  }
  // A fatal error after a warning is a failure, not a page with its last rows missing.
  EXPECT_EQ(decode_source_page(damaged, variants).error().display(),
            "invalid protocol object: image decode: Unsupported marker type 0x86");

  // The JPEG pixels are TurboJPEG's own.
  for (const std::string name : {"baseline.jpg", "progressive.jpg", "grey.jpg"}) {
    // cmyk.jpg is not in this list because TurboJPEG does not convert CMYK to RGBA.
    SCOPED_TRACE(name);
    const Bytes source = read_bytes(file(name));
    const auto ours = detail::decode_jpeg(source, limits);
    ASSERT_TRUE(ours) << ours.error();
    tjhandle handle = tjInitDecompress();
    Bytes theirs(ours->byte_size());
    // A pitch of 757 × 4 = 3028 bytes means rows without padding, so the buffer can be compared
    // with the image's pixels in one pass. Grey sources are expanded to RGBA as well.
    EXPECT_EQ(tjDecompress2(handle, source.data(), source.size(), theirs.data(), 757, 757 * 4, 533, TJPF_RGBA, 0), 0);
    tjDestroy(handle);
    EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours->pixels().begin()));
  }
}

// A Display P3 matrix/TRC profile (ICC v2, D50-adapted colourants, gamma 2.2 curves),
// with `padding` bytes of a private tag to make it as large as a test needs.
void write_p3_profile(const fs::path& out, std::size_t padding) {
  // An ICC file is a 128-byte header, a tag count, 12 bytes of table for each tag, and the tag
  // data padded to multiples of 4. The padding tag has to join the list before `offset` is
  // computed, since the table's length depends on the number of tags. A curve with one entry is a
  // gamma in 1/256 steps: 0x0233 is 563, and 563 / 256 is about 2.2. The padding bytes count up
  // modulo 251, so a lost or swapped piece changes the profile.
  must_run({"/usr/bin/python3", "-c", R"(
import struct, sys
def s15(v): return struct.pack(">i", round(v * 65536))
def xyz(x, y, z): return b"XYZ \0\0\0\0" + s15(x) + s15(y) + s15(z)
text = b"Display P3 test profile\0"
desc = b"desc\0\0\0\0" + struct.pack(">I", len(text)) + text + b"\0" * 8 + b"\0\0\0" + b"\0" * 67
curve = b"curv\0\0\0\0" + struct.pack(">IH", 1, 0x0233) + b"\0\0"
tags = [(b"desc", desc), (b"cprt", b"text\0\0\0\0public domain\0"), (b"wtpt", xyz(0.964203, 1.0, 0.824905)),
        (b"rXYZ", xyz(0.515121, 0.241196, -0.001053)), (b"gXYZ", xyz(0.291977, 0.692245, 0.041885)),
        (b"bXYZ", xyz(0.157104, 0.066574, 0.784073)), (b"rTRC", curve), (b"gTRC", curve), (b"bTRC", curve)]
padding = int(sys.argv[2])
if padding:
    tags.append((b"zzzz", b"data\0\0\0\0" + bytes(i % 251 for i in range(padding))))
offset = 128 + 4 + 12 * len(tags)
table, body = b"", b""
for sig, data in tags:
    data += b"\0" * (-len(data) % 4)
    table += sig + struct.pack(">II", offset + len(body), len(data))
    body += data
size = offset + len(body)
header = (struct.pack(">I", size) + b"none" + struct.pack(">I", 0x02100000) + b"mntrRGB XYZ " + b"\0" * 12 +
          b"acsp" + b"\0" * 24 + struct.pack(">I", 0) + s15(0.9642) + s15(1.0) + s15(0.8249) + b"none")
header += b"\0" * (128 - len(header))
open(sys.argv[1], "wb").write(header + struct.pack(">I", len(tags)) + table + body)
)",
            out.string(), std::to_string(padding)});
}

// The fields start at −1, which equals none of the values the tests expect, so a file that could
// not be parsed fails those checks too.
struct DecodedColour {
  Bytes icc;
  int primaries = -1;
  int transfer = -1;
  int matrix = -1;
};

// Parses the container without decoding pixels. The image belongs to the decoder, so the profile
// bytes are copied out before the decoder is destroyed. The decoder reads from `avif` in place,
// which therefore has to stay alive until then.
DecodedColour decoded_colour(const Bytes& avif) {
  DecodedColour colour;
  avifDecoder* decoder = avifDecoderCreate();
  if (avifDecoderSetIOMemory(decoder, avif.data(), avif.size()) == AVIF_RESULT_OK &&
      avifDecoderParse(decoder) == AVIF_RESULT_OK) {
    const avifImage* image = decoder->image;
    colour = {Bytes(image->icc.data, image->icc.data + image->icc.size), image->colorPrimaries,
              image->transferCharacteristics, image->matrixCoefficients};
  } else {
    ADD_FAILURE() << "libavif cannot parse the output";
  }
  avifDecoderDestroy(decoder);
  return colour;
}

TEST_F(PageImagesITest, AnEmbeddedColourProfileIsCarriedIntoTheAvif) {
  draw_scene(file("scene.png"), 320, 200);
  write_p3_profile(file("p3.icc"), 0);
  // 200 KB: four APP2 segments in a JPEG.
  write_p3_profile(file("p3-large.icc"), 200'000);
  // One byte over the cap once the header and tags are counted.
  write_p3_profile(file("p3-over.icc"), kMaxColourProfileBytes);
  // The scene carries no profile of its own, so -profile attaches the given one and converts no
  // colours.
  const auto tagged = [&](const std::string& profile, const std::string& out) {
    must_run({"convert", file("scene.png").string(), "-profile", file(profile).string(), file(out).string()});
  };
  tagged("p3.icc", "p3.png");
  tagged("p3.icc", "p3.jpg");
  tagged("p3-large.icc", "p3-large.jpg");
  tagged("p3-large.icc", "p3-large.png");
  tagged("p3-over.icc", "p3-over.jpg");
  tagged("p3-over.icc", "p3-over.png");
  for (const std::string name : {"p3", "p3-large", "p3-over"}) {
    // WebP takes two tools: cwebp writes the picture, then webpmux adds the profile to it.
    must_run({"cwebp", "-quiet", "-q", "90", file("scene.png").string(), "-o", file(name + "-bare.webp").string()});
    must_run({"webpmux", "-set", "icc", file(name + ".icc").string(), file(name + "-bare.webp").string(), "-o",
              file(name + ".webp").string()});
  }
  const Bytes p3 = read_bytes(file("p3.icc"));
  const Bytes large = read_bytes(file("p3-large.icc"));
  // Confirms the premise of the refusals below: this profile really is larger than the cap.
  ASSERT_GT(read_bytes(file("p3-over.icc")).size(), kMaxColourProfileBytes);

  // Both the strip path (scaled down) and the whole-image path (kept at its size).
  for (const std::uint32_t max_width : {160U, 1800U}) {
    // The scene is 320 wide, so 160 halves it and 1800 leaves its size alone.
    const Variants variants{{"reader", max_width, 78}};
    const std::pair<std::string, const Bytes*> carried[] = {
        {"p3.png", &p3},          {"p3.jpg", &p3},          {"p3.webp", &p3},
        {"p3-large.png", &large}, {"p3-large.jpg", &large}, {"p3-large.webp", &large},
    };
    for (const auto& [name, profile] : carried) {
      SCOPED_TRACE(name + " at " + std::to_string(max_width));
      const auto result = decode_source_page(read_bytes(file(name)), variants);
      ASSERT_TRUE(result) << result.error().display();
      const DecodedColour colour = decoded_colour(result->front().data);
      EXPECT_EQ(colour.icc, *profile);
      // With a profile present the profile describes the colours, so primaries and transfer stay
      // unspecified and cannot contradict it. The matrix is still named, because a reader needs it
      // to turn YUV back into RGB.
      EXPECT_EQ(colour.primaries, AVIF_COLOR_PRIMARIES_UNSPECIFIED);
      EXPECT_EQ(colour.transfer, AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED);
      EXPECT_EQ(colour.matrix, AVIF_MATRIX_COEFFICIENTS_BT601);
    }
    for (const std::string name : {"p3-over.png", "p3-over.jpg", "p3-over.webp"}) {
      SCOPED_TRACE(name);
      const auto result = decode_source_page(read_bytes(file(name)), variants);
      // A profile over the cap fails the whole page. It is neither cut short nor silently dropped,
      // either of which would change how the colours look.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(),
                "invalid protocol object: image decode: embedded colour profile exceeds the limit of 1048576 bytes");
    }
    // The control case: without a profile the file itself has to name its colours, BT.709
    // primaries with the sRGB transfer curve.
    const auto plain = decode_source_page(read_bytes(file("scene.png")), variants);
    ASSERT_TRUE(plain) << plain.error().display();
    const DecodedColour colour = decoded_colour(plain->front().data);
    EXPECT_TRUE(colour.icc.empty());
    EXPECT_EQ(colour.primaries, AVIF_COLOR_PRIMARIES_BT709);
    EXPECT_EQ(colour.transfer, AVIF_TRANSFER_CHARACTERISTICS_SRGB);
  }
}

TEST_F(PageImagesITest, SixteenMillionPixelsAtTheSideLimitDecode) {
  // 20,000 × 800: the longest side and the pixel count at their limits; 64,000,000 bytes
  // of RGBA, inside the 64 MiB decode cap. ImageMagick's policy stops at 16,384 pixels a
  // side, so Python's zlib writes this one: a colour ramp along x, alpha falling along y.
  must_run({"/usr/bin/python3", "-c", R"(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
width, height = 20000, 800
ramp = bytearray()
for x in range(width):
    ramp += bytes((x * 255 // width, 128, 255 - x * 255 // width, 0))
z = zlib.compressobj(1)
parts = []
for y in range(height):
    ramp[3::4] = bytes([255 - y * 255 // height]) * width
    parts.append(z.compress(b"\0" + ramp))
parts.append(z.flush())
ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(parts)) + chunk(b"IEND", b""))
)",
            file("long.png").string()});
  const auto result = decode_source_page(read_bytes(file("long.png")), Variants{{"reader", 1800, 78}});
  ASSERT_TRUE(result) << result.error().display();
  // 800 × 1800 / 20,000 is exactly 72, so rounding plays no part here.
  EXPECT_EQ((ImageSize{result->front().width, result->front().height}), (ImageSize{1800, 72}));
  write_bytes(file("long.avif"), result->front().data);
  EXPECT_TRUE(avif_info(file("long.avif")).has("Resolution     : 1800x72"));
}

TEST_F(PageImagesITest, ALargerDecodedPageScalesToTheReaderWidth) {
  // 18,000,000 pixels cannot come out of decode_source_page, but a decoded image of that
  // size is encoded at 1800 × 2500.
  auto image = RgbaImage::allocate(3600, 5000);
  ASSERT_TRUE(image);
  // Red climbs to 3599 / 15 = 239 and green to 4999 / 20 = 249, so both fit a byte without
  // wrapping. Blue flips between 20 and 230 in squares of 200 pixels, which adds hard edges to the
  // smooth ramps.
  for (std::uint32_t y = 0; y < image->height(); ++y) {
    auto row = image->row(y);
    for (std::uint32_t x = 0; x < image->width(); ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(x / 15);
      row[x * 4 + 1] = static_cast<std::uint8_t>(y / 20);
      row[x * 4 + 2] = ((x / 200 + y / 200) % 2) ? 230 : 20;
      row[x * 4 + 3] = 255;
    }
  }
  // The image is moved in, so it must not be read after this call.
  const auto result = encode_avif_variants(std::move(*image), Variants{{"reader", 1800, 78}});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ((ImageSize{result->front().width, result->front().height}), (ImageSize{1800, 2500}));
  write_bytes(file("large.avif"), result->front().data);
  const AvifInfo info = avif_info(file("large.avif"));
  EXPECT_TRUE(info.has("Resolution     : 1800x2500")) << info.text;
  EXPECT_TRUE(info.has("Bit Depth      : 8")) << info.text;
  EXPECT_TRUE(info.has("Matrix Coeffs. : 6")) << info.text;
}

struct ChildOutcome {
  std::string message;  // "ok" or the error's display text
  // Stays at −1 when the child delivered no figure.
  long rss_growth_kib = -1;
};

// Finds a line such as "VmRSS:   1234 kB". The colon belongs to the prefix, so one field's name
// cannot match a longer one, and strtol skips the blanks and stops at the unit. Returns −1 if the
// field is not there.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// decode_source_page in a child process: with `address_headroom` > 0 its address space
// may grow by at most that much, so any large allocation fails, touched or not; the
// child's peak RSS growth over the call is reported either way.
ChildOutcome decode_in_child(const Bytes& source, std::size_t address_headroom) {
  // The child sends its answer through this pipe as text: the message, a newline, then the growth
  // in KiB.
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak RSS := current RSS
    // Read after the peak has been reset; the braces above close the stream, which flushes the
    // write first. The growth reported later is the new peak less this value.
    const long before = status_kib("VmRSS");
    if (address_headroom > 0) {
      // RLIMIT_AS counts the whole address space, including what the child inherited through fork.
      // The limit is therefore the present size, converted from KiB to bytes, plus the headroom.
      const rlimit limit{static_cast<rlim_t>(status_kib("VmSize")) * 1024 + address_headroom, RLIM_INFINITY};
      setrlimit(RLIMIT_AS, &limit);
    }
    const auto result = decode_source_page(source, Variants{{"reader", 1800, 78}});
    const std::string text =
        (result ? "ok" : result.error().display()) + "\n" + std::to_string(status_kib("VmHWM") - before);
    if (write(fds[1], text.data(), text.size()) < 0) _exit(1);
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent, so the
    // child neither prints the parent's pending output again nor runs on into the test framework.
    _exit(0);
  }
  // The parent has to close its own copy of the write end. Otherwise the read loop would never see
  // the end of the data and would hang, even after the child had died.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading to the end, so the child can never be stuck on a full pipe while
  // the parent waits for it. The call also reaps the child.
  waitpid(pid, &status, 0);
  const auto newline = text.find('\n');
  // No newline means that the child ended before its one write, for example killed by a signal.
  if (newline == std::string::npos) return {"child died: " + text};
  return {text.substr(0, newline), std::strtol(text.c_str() + newline + 1, nullptr, 10)};
}

// Stores a value high byte first, as JPEG does with its sizes: 60000 is 0xEA60 and becomes EA 60.
// Values must be below 65536, since higher bits are dropped.
void patch_be16(Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

TEST_F(PageImagesITest, DecompressionBombsAreRefusedBeforeAnyLargeAllocation) {
#if defined(RUDED_TEST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
  // A real PNG of 30,000 × 30,000 black pixels: 900 MB of pixels in about a megabyte.
  must_run({"/usr/bin/python3", "-c", R"(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
side = 30000
z = zlib.compressobj(9)
row = bytes(side + 1)
idat = b"".join(z.compress(row) for _ in range(side)) + z.flush()
ihdr = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
)",
            file("bomb.png").string()});
  // Real small JPEG and lossless WebP whose headers claim huge sides.
  draw_scene(file("small.png"), 64, 48);
  must_run({"convert", file("small.png").string(), file("small.ppm").string()});
  must_run({"cjpeg", "-outfile", file("small.jpg").string(), file("small.ppm").string()});
  must_run({"cwebp", "-quiet", "-lossless", file("small.png").string(), "-o", file("small.webp").string()});
  Bytes jpeg = read_bytes(file("small.jpg"));
  // The search starts after the two-byte start marker and looks for FF C0, the baseline frame
  // header. From there the marker and the segment length take two bytes each and the precision
  // one, which puts the height at +5 and the width at +7.
  std::size_t sof = 2;
  while (sof + 9 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
  // If no frame header was found the loop stops near the end of the data, and this ends the test
  // before the patches could write in the wrong place.
  ASSERT_LT(sof + 9, jpeg.size());
  patch_be16(jpeg, sof + 5, 60000);  // height
  patch_be16(jpeg, sof + 7, 60000);  // width
  Bytes webp = read_bytes(file("small.webp"));
  // The offsets below hold only for the simple lossless layout, with the VP8L chunk name at byte
  // 12, its size at 16, the signature at 20 and the packed sizes from 21. An extended file would
  // have another chunk name here.
  ASSERT_EQ(as_text(ByteView(webp).subspan(12, 4)), "VP8L");
  // VP8L header: 32 bits little-endian after the 0x2F signature, 14 bits each for
  // width − 1 and height − 1, then the alpha and version bits, which stay.
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t{webp[21 + i]} << (8 * i);
  // The mask keeps the top four bits, which hold alpha and version. 16383 is the largest number 14
  // bits can hold and, stored minus one, claims a side of 16384.
  bits = (bits & 0xF0000000U) | 16383U | (16383U << 14);
  for (int i = 0; i < 4; ++i) webp[21 + i] = static_cast<std::uint8_t>(bits >> (8 * i));

  const std::string refused = "invalid protocol object: image dimensions exceed safety limits";
  const std::pair<std::string, Bytes> bombs[] = {
      {"PNG 30000x30000", read_bytes(file("bomb.png"))},
      {"JPEG 60000x60000", jpeg},
      {"WebP 16384x16384", webp},
  };
  for (const auto& [name, source] : bombs) {
    // Keeps the sources small on purpose: each claims hundreds of megabytes of pixels or more from
    // less than 2 MiB of input.
    ASSERT_LT(source.size(), 2U << 20) << name;
    // As RGBA the WebP alone would need 16384 × 16384 × 4 bytes, which is 1 GiB. With 16 MiB of
    // headroom, a decoder that allocated before checking the sides would run out of memory and
    // could not give the expected refusal.
    const ChildOutcome outcome = decode_in_child(source, 16U << 20);
    EXPECT_EQ(outcome.message, refused) << name;
  }
}

TEST_F(PageImagesITest, CompressedTextChunksAreNotInflated) {
  // A valid 64 × 48 PNG carrying 256 zTXt chunks that would inflate to 8 MB each: 2 GiB of
  // text in a 2 MB file, read (and refused or kept) by a careless header reader.
  draw_scene(file("small.png"), 64, 48);
  must_run({"/usr/bin/python3", "-c", R"(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = open(sys.argv[1], "rb").read()
text = chunk(b"zTXt", b"Comment\0\0" + zlib.compress(b"A" * 7_900_000, 9))
at = 8 + 25  # after the signature and IHDR
open(sys.argv[2], "wb").write(png[:at] + text * 256 + png[at:])
)",
            file("small.png").string(), file("text-bomb.png").string()});
  const Bytes source = read_bytes(file("text-bomb.png"));
  ASSERT_LT(source.size(), 4U << 20);
  // No address limit this time: the page is a good one and has to decode, so the measured peak is
  // judged instead.
  const ChildOutcome outcome = decode_in_child(source, 0);
  EXPECT_EQ(outcome.message, "ok");
  std::cout << "peak RSS growth " << outcome.rss_growth_kib << " KiB\n";
  // Without this a figure of −1, meaning none was delivered, would pass the upper bound.
  EXPECT_GE(outcome.rss_growth_kib, 0);
  // 64 MiB is about 67.1 million bytes, so keeping nine inflated texts of 7.9 million bytes each
  // would already go over.
  EXPECT_LT(outcome.rss_growth_kib, 64 * 1024);
}

TEST_F(PageImagesITest, LanczosMatchesImageMagicksLanczosFilter) {
  draw_scene(file("scene.png"), 640, 400);
  draw_transparent_scene(file("alpha.png"), 400, 400);
  // The fixed seed makes the random plasma the same on every run, so its PSNR can be held to a
  // floor.
  must_run({"convert", "-seed", "5", "-size", "800x600", "plasma:fractal", "-depth", "8", file("plasma.png").string()});
  must_run({"convert", "-size", "512x512", "pattern:checkerboard", "-depth", "8", file("checker.png").string()});
  must_run({"convert", "-size", "3x2", "xc:red", "-fill", "blue", "-draw", "point 1,0", "-fill", "lime", "-draw",
            "point 2,1", "-depth", "8", file("tiny.png").string()});
  // Drawn 60 wide and 2000 high, then turned to 2000 × 60. Scaling it to 37 × 1 shrinks it by more
  // than fifty times in both directions, so each output pixel draws on a great many source pixels.
  must_run({"convert", "-size", "60x2000", "gradient:white-black", "-rotate", "90", "-depth", "8",
            file("strip.png").string()});
  // Goes to 1000 × 998, one pixel less each way, so the sampling positions drift slowly against
  // the source grid across the picture.
  must_run({"convert", "-size", "1001x999", "radial-gradient:gold-indigo", "-depth", "8", file("odd.png").string()});
  struct Case {
    std::string source;
    ImageSize size;
    // The floor depends on the case. 35 dB allows a mean squared error of about 20.6, or 4.5
    // levels. The 60 dB asked of the scene at its own size allow only 0.065, about one value in
    // fifteen off by a single level, so a resize to the same size must change almost nothing.
    double min_psnr;
  };
  // ImageMagick (Q16) clamps between its two passes, where we keep floating point; only
  // the 3 × 2 image, all hard edges, is small enough for that to show.
  const Case cases[] = {
      {"scene.png", {300, 188}, 40.0},   {"alpha.png", {150, 150}, 40.0}, {"plasma.png", {333, 250}, 40.0},
      {"checker.png", {200, 200}, 35.0}, {"tiny.png", {2, 1}, 35.0},      {"strip.png", {37, 1}, 40.0},
      {"odd.png", {1000, 998}, 45.0},    {"scene.png", {640, 400}, 60.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " to " + size_arg(c.size.width, c.size.height));
    // Both sides start from ImageMagick's decode of the file, so only the resampling is compared
    // and not the decoders.
    const auto source = testing::to_image(read_with_imagemagick(file(c.source)));
    const auto ours = resize_lanczos3(source, c.size);
    ASSERT_TRUE(ours);
    const auto theirs = read_with_imagemagick(
        file(c.source), {"-filter", "Lanczos", "-resize", size_arg(c.size.width, c.size.height) + "!"});
    const double value = psnr(testing::to_raw(*ours), theirs);
    EXPECT_GE(value, c.min_psnr);
    std::cout << c.source << " " << size_arg(c.size.width, c.size.height) << " PSNR " << value << " dB\n";
  }
}

}  // namespace
}  // namespace ruded::images
