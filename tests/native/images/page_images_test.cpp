// Limits, messages and scaling rules of the page converter, on images built here byte by
// byte (the tool-made fixtures and the output checks by independent decoders are in
// page_images_itest.cpp).
#include "native/images/page_images.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <avif/avif.h>

#include "native/images/detail/avif_encoder.hpp"
#include "native/images/lanczos_resize.hpp"

namespace ruded::images {
namespace {

using namespace std::string_view_literals;
using Variants = std::vector<ImageVariant>;
// The stock variant list (name, widest width, quality) for tests that care about the source image.
// Sources up to 1800 pixels wide keep their size under it.
const Variants kReader{{"reader", 1800, 78}};

// The shift runs 24, 16, 8, 0, so 13 comes out as 00 00 00 0D. PNG lengths, sides and checksums
// need this order.
void put_be32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Writes the lowest bytes first and drops whatever lies above them, so the value must fit: 22 in 3
// bytes gives 16 00 00.
void put_le(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// PNG (RFC 2083) built without zlib: the image data goes into stored deflate blocks.
std::uint32_t crc32(ByteView bytes) {
  // Bitwise CRC-32 as PNG defines it: start from all ones, work from the low bit up, invert at the
  // end.
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

void put_chunk(Bytes& out, std::string_view type, ByteView data) {
  // The length field counts the data alone, while the checksum covers type and data. That is why
  // the two are joined in a separate buffer before the CRC is taken.
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed = to_bytes(type);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put_be32(out, crc32(typed));
}

// Wraps raw bytes in a valid zlib stream without compressing: a 2-byte header, stored blocks with
// 5 bytes of framing each, and a 4-byte Adler-32. The 68 raw bytes of a 4x4 RGBA image become 2 +
// 5 + 68 + 4 = 79.
Bytes zlib_stored(ByteView raw) {
  Bytes out{0x78, 0x01};
  std::size_t offset = 0;
  // The body runs at least once, so empty input still yields the one final block that a deflate
  // stream must have.
  do {
    // A stored block keeps its length in 16 bits, so longer data is split at 65,535 bytes.
    const std::size_t length = std::min<std::size_t>(65535, raw.size() - offset);
    // The lowest bit marks the last block and the next two, left at zero, mean "stored". Stored
    // data starts on a byte boundary, so a whole byte can be written here.
    out.push_back(offset + length == raw.size() ? 1 : 0);
    put_le(out, static_cast<std::uint32_t>(length), 2);
    // Deflate repeats the length with its bits inverted, and a decoder rejects the block if the
    // two disagree.
    put_le(out, static_cast<std::uint32_t>(~length & 0xFFFF), 2);
    out.insert(out.end(), raw.begin() + offset, raw.begin() + offset + length);
    offset += length;
  } while (offset < raw.size());
  // Adler-32 of the uncompressed bytes: a is 1 plus their sum, b the sum of the successive values
  // of a. It is stored big-endian, unlike the block lengths.
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, (b << 16) | a);
  return out;
}

Bytes ihdr(std::uint32_t width, std::uint32_t height) {
  Bytes data;
  put_be32(data, width);
  put_be32(data, height);
  data.insert(data.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, not interlaced
  return data;
}

using PixelFn = std::function<std::array<std::uint8_t, 4>(std::uint32_t x, std::uint32_t y)>;

// Each row is one filter byte followed by 4 bytes per pixel, so a 64-pixel row takes 257 bytes.
// The pixel function is called row by row, left to right.
Bytes rgba_png(std::uint32_t width, std::uint32_t height, const PixelFn& pixel) {
  Bytes raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto p = pixel(x, y);
      raw.insert(raw.end(), p.begin(), p.end());
    }
  }
  Bytes png = to_bytes("\x89PNG\r\n\x1a\n");
  put_chunk(png, "IHDR", ihdr(width, height));
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", {});
  return png;
}

Bytes grey_png(std::uint32_t width, std::uint32_t height) {
  return rgba_png(width, height, [](std::uint32_t x, std::uint32_t y) {
    // A sloping pattern that wraps at 256, so neighbouring pixels differ: (1, 0) is 7, (0, 1) is
    // 13 and (20, 10) is 270 - 256 = 14.
    const auto v = static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
    return std::array<std::uint8_t, 4>{v, v, v, 255};
  });
}

// Headers alone: a decoder can read the size, but there is no pixel data behind it.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes png = to_bytes("\x89PNG\r\n\x1a\n");
  put_chunk(png, "IHDR", ihdr(width, height));
  put_chunk(png, "IDAT", {});
  put_chunk(png, "IEND", {});
  return png;
}

// SOI, baseline SOF0 with one component, SOS, EOI; no quantisation or Huffman tables.
Bytes jpeg_header(std::uint32_t width, std::uint32_t height) {
  // The segment length 0x000B is 11: 2 for itself, 1 for the precision, 4 for the sides, 1 for the
  // component count and 3 for the component.
  Bytes jpeg{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08};
  // JPEG stores the height before the width, each in 16 bits, so sides up to 65,535 can be
  // expressed.
  jpeg.insert(jpeg.end(), {static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                           static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width)});
  // The last byte makes the component use quantisation table 0, which is not defined in this file.
  // The decode error expected further down names that table.
  jpeg.insert(jpeg.end(), {0x01, 0x01, 0x11, 0x00});
  jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0xFF, 0xD9});
  return jpeg;
}

// A RIFF WebP file with one chunk.
Bytes webp_file(std::string_view chunk, const Bytes& payload) {
  Bytes webp = to_bytes("RIFF");
  // The RIFF size leaves out the first 8 bytes: it counts "WEBP" (4), the chunk header (8) and the
  // payload. The 10-byte extended header gives 22.
  put_le(webp, static_cast<std::uint32_t>(4 + 8 + payload.size()), 4);
  append(webp, "WEBP");
  append(webp, chunk);
  put_le(webp, static_cast<std::uint32_t>(payload.size()), 4);
  webp.insert(webp.end(), payload.begin(), payload.end());
  return webp;
}

// Lossless WebP: a VP8L header with the 14-bit sides (up to 16,384).
Bytes webp_lossless_header(std::uint32_t width, std::uint32_t height) {
  Bytes payload{0x2F};
  // Both sides are stored minus one, width in the low 14 bits and height in the next 14. A width
  // above 16,384 would spill into the height, so 20,001 cannot be tested with this header.
  put_le(payload, (width - 1) | ((height - 1) << 14), 4);
  return webp_file("VP8L", payload);
}

// Animated WebP: an extended header whose 24-bit canvas sides reach 16,777,216.
Bytes webp_animated_header(std::uint32_t width, std::uint32_t height) {
  Bytes payload{0x02, 0, 0, 0};  // animation flag
  // Canvas sides are also stored minus one, so 16,777,216 becomes 0xFFFFFF and just fits in 3
  // bytes.
  put_le(payload, width - 1, 3);
  put_le(payload, height - 1, 3);
  return webp_file("VP8X", payload);
}

// Turns either outcome into text, so an unexpected success shows up as "success" in a failed
// comparison and error() is called only on a failed result.
std::string failure(const Result<std::vector<EncodedPageVariant>>& result) {
  return result ? std::string("success") : result.error().display();
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(PageImagesTest, VariantSizeKeepsAspectAndRoundsHalvesAway) {
  struct Case {
    std::uint32_t width, height, max_width;
    ImageSize expected;
  };
  // The height is height * max_width / width, rounded, with a floor of 1. The 3600x5000 row is
  // over the pixel limit for sources, yet gets a size here: the limits are not part of this
  // calculation.
  const Case cases[] = {
      {3, 2, 2, {2, 1}},  // 1.33 rounds down
      {2, 3, 1, {1, 2}},  // 1.5 rounds away from zero
      {3600, 5000, 1800, {1800, 2500}},
      {3200, 5000, 1800, {1800, 2813}},  // 2812.5
      {1000, 1500, 1800, {1000, 1500}},  // narrower: kept, never enlarged
      {1800, 2600, 1800, {1800, 2600}},
      {20000, 1, 1800, {1800, 1}},  // 0.09 → at least 1
      {20000, 800, 1800, {1800, 72}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(variant_size(c.width, c.height, c.max_width), c.expected) << c.width << "x" << c.height;
  }
}

TEST(PageImagesTest, QuantizerFallsLinearlyWithQuality) {
  // The pairs fit (100 - quality) * 63 / 100, rounded: 78 gives 13.86, so 14, and 50 gives 31.5,
  // so 32. Quality 1, the lowest a variant may have, gives 62.37 and so stops at 62.
  const std::pair<int, int> cases[] = {{100, 0}, {99, 1}, {78, 14}, {50, 32}, {2, 62}, {1, 62}};
  for (const auto& [quality, quantizer] : cases) {
    EXPECT_EQ(avif_quantizer_for_quality(static_cast<std::uint8_t>(quality)), quantizer) << quality;
  }
}

TEST(PageImagesTest, SourceSizeAndVariantSetAreCheckedFirst) {
  // An empty source, an empty variant list and an oversized source share this one message.
  const std::string refused = "invalid protocol object: invalid source image size or empty variant set";
  EXPECT_EQ(failure(decode_source_page({}, kReader)), refused);
  EXPECT_EQ(failure(decode_source_page(grey_png(4, 4), Variants{})), refused);
  // Not even a real image: the size check comes before the format.
  EXPECT_EQ(failure(decode_source_page(Bytes(kMaxSourceBytes + 1, 0), kReader)), refused);

  // A real PNG padded to exactly 50 MiB passes (decoders ignore bytes after the end).
  Bytes padded = grey_png(4, 4);
  padded.resize(kMaxSourceBytes, 0);
  const auto result = decode_source_page(padded, kReader);
  ASSERT_TRUE(result) << failure(result);
  EXPECT_EQ(result->front().width, 4U);
  // One byte more tips the same image over, which shows that the limit itself is still allowed.
  padded.push_back(0);
  EXPECT_EQ(failure(decode_source_page(padded, kReader)), refused);
}

TEST(PageImagesTest, OtherFormatsAreRefusedWhenTheDimensionsAreRead) {
  // The AVIF source comes from the project's own encoder, so it is a complete file that is refused
  // for its format and not for damage.
  auto avif = encode_avif_variants(*RgbaImage::allocate(8, 8), Variants{{"reader", 8, 50}});
  ASSERT_TRUE(avif) << failure(avif);
  struct Case {
    std::string name;
    Bytes source;
    std::string expected;
  };
  Bytes bmp = to_bytes("BM");
  bmp.resize(54, 0);
  // The sv suffix matters where a literal holds zero bytes: as a plain C string it would end at
  // the first one. The cut WebP announces 32 more bytes in its RIFF header but stops after the
  // chunk name.
  const Case cases[] = {
      {"one byte", {0x89}, "unrecognised image format (PNG, JPEG and WebP are supported)"},
      {"AVIF", avif->front().data, "AVIF is not a supported source format"},
      {"GIF", to_bytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;"sv), "GIF is not a supported source format"},
      {"BMP", bmp, "BMP is not a supported source format"},
      {"RIFF but not WebP", to_bytes("RIFF\x04\x00\x00\x00WAVE"sv),
       "unrecognised image format (PNG, JPEG and WebP are supported)"},
      {"PNG signature only", to_bytes("\x89PNG\r\n\x1a\n"), "unexpected end of PNG data"},
      {"JPEG start only", {0xFF, 0xD8, 0xFF}, ""},
      {"WebP header cut short", to_bytes("RIFF\x20\x00\x00\x00WEBPVP8 "sv), "not enough data"},
  };
  for (const auto& c : cases) {
    const std::string text = failure(decode_source_page(c.source, kReader));
    EXPECT_TRUE(starts_with(text, "invalid protocol object: image dimensions: ")) << c.name << ": " << text;
    // An empty expectation means that only the stage is checked, through the prefix, and the
    // decoder's own wording is left open.
    if (!c.expected.empty()) {
      EXPECT_EQ(text, "invalid protocol object: image dimensions: " + c.expected) << c.name;
    }
  }
}

TEST(PageImagesTest, DimensionLimitsAreCheckedFromTheHeaderBeforeDecoding) {
  // A header that passes gets as far as the pixel decode, which then fails for want of
  // pixel data: "image decode: …" marks a size the limits accepted.
  const std::string limits = "invalid protocol object: image dimensions exceed safety limits";
  const std::string decoded = "invalid protocol object: image decode: ";
  struct Case {
    std::string name;
    Bytes source;
    std::string expected_prefix;
  };
  // Two limits apply, both inclusive: 16,000,000 pixels (20000x800 and 4000x4000 just fit) and
  // 20,000 per side. 20001x1 and 1x20001 have few pixels and fail on the side alone. The large
  // animations report the limit too, although a small one gets as far as the decode.
  const Case cases[] = {
      {"PNG 20000x800", png_header(20000, 800), decoded},
      {"PNG 20000x801", png_header(20000, 801), limits},
      {"PNG 20001x1", png_header(20001, 1), limits},
      {"PNG 4000x4000", png_header(4000, 4000), decoded},
      {"PNG 4000x4001", png_header(4000, 4001), limits},
      {"PNG 3600x5000", png_header(3600, 5000), limits},
      {"PNG 1x20000", png_header(1, 20000), decoded},
      {"PNG 1x20001", png_header(1, 20001), limits},
      {"PNG 100000x100000", png_header(100000, 100000), limits},
      {"JPEG 20000x800", jpeg_header(20000, 800), decoded},
      {"JPEG 20001x1", jpeg_header(20001, 1), limits},
      {"JPEG 4000x4001", jpeg_header(4000, 4001), limits},
      {"JPEG 60000x60000", jpeg_header(60000, 60000), limits},
      {"WebP 4000x4000", webp_lossless_header(4000, 4000), decoded},
      {"WebP 4000x4001", webp_lossless_header(4000, 4001), limits},
      {"WebP animated 20001x1", webp_animated_header(20001, 1), limits},
      {"WebP animated 16777216x200", webp_animated_header(16777216, 200), limits},
  };
  for (const auto& c : cases) {
    const std::string text = failure(decode_source_page(c.source, kReader));
    EXPECT_TRUE(starts_with(text, c.expected_prefix)) << c.name << ": " << text;
  }
}

TEST(PageImagesTest, DamagedPixelDataFailsInTheDecode) {
  Bytes truncated = grey_png(64, 64);
  // The file is 16,516 bytes, so the cut at 8,258 falls inside IDAT. The header stays whole, the
  // size check passes and the failure comes from the pixel data.
  truncated.resize(truncated.size() / 2);
  Bytes bad_crc = grey_png(16, 16);
  // Counting from the end, IEND takes 12 bytes and the IDAT checksum 4, so this is the first byte
  // of the Adler-32 that closes the zlib stream. The flip breaks that sum and the chunk CRC alike.
  bad_crc[bad_crc.size() - 20] ^= 0x01;  // a byte inside IDAT
  const std::pair<std::string, Bytes> cases[] = {
      {"PNG cut in half", truncated},
      {"PNG with a damaged IDAT", bad_crc},
      {"JPEG without quantisation tables", jpeg_header(16, 16)},
      {"WebP animation", webp_animated_header(16, 16)},
  };
  for (const auto& [name, source] : cases) {
    const std::string text = failure(decode_source_page(source, kReader));
    EXPECT_TRUE(starts_with(text, "invalid protocol object: image decode: ")) << name << ": " << text;
  }
  EXPECT_EQ(failure(decode_source_page(jpeg_header(16, 16), kReader)),
            "invalid protocol object: image decode: Quantization table 0x00 was not defined");
}

TEST(PageImagesTest, EachVariantIsScaledOnlyWhenWiderAndEncodedInOrder) {
  // From a 3x2 source, width 2 gives height 1.33, so 1, and width 1 gives 0.67, so 1 again. Widths
  // 3 and 1800 leave the size alone. Qualities 1 and 100 are the two ends of the accepted range.
  const Variants variants{{"reader", 2, 78}, {"same", 3, 100}, {"tiny", 1, 1}, {"wide", 1800, 50}};
  const auto result = decode_source_page(grey_png(3, 2), variants);
  ASSERT_TRUE(result) << failure(result);
  ASSERT_EQ(result->size(), 4U);
  const ImageSize expected[] = {{2, 1}, {3, 2}, {1, 1}, {3, 2}};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& variant = (*result)[i];
    EXPECT_EQ(variant.name, variants[i].name);
    EXPECT_EQ(variant.media_type, "image/avif");
    EXPECT_EQ((ImageSize{variant.width, variant.height}), expected[i]) << variant.name;
    // Stops the test before the subspan below would reach past the end. An AVIF file starts with a
    // 4-byte box size, then "ftyp" and the brand "avif".
    ASSERT_GT(variant.data.size(), 12U);
    EXPECT_EQ(as_text(ByteView(variant.data).subspan(4, 8)), "ftypavif");
  }
  const auto tall = decode_source_page(grey_png(2, 3), Variants{{"reader", 1, 78}});
  ASSERT_TRUE(tall) << failure(tall);
  EXPECT_EQ((ImageSize{tall->front().width, tall->front().height}), (ImageSize{1, 2}));
}

TEST(PageImagesTest, AnInvalidVariantAnywhereReturnsNoVariantAtAll) {
  const ImageVariant good{"reader", 1800, 78};
  // Each entry breaks one rule: the name must not be empty, the width must not be zero, and the
  // quality must lie in 1 to 100.
  const ImageVariant invalid[] = {{"", 1800, 78}, {"thumb", 0, 78}, {"thumb", 100, 0}, {"thumb", 100, 101}};
  for (const auto& bad : invalid) {
    // The bad variant comes last here and first in the encoder call below, so neither entry point
    // may return the good one on its own.
    EXPECT_EQ(failure(decode_source_page(grey_png(8, 8), Variants{good, bad})),
              "invalid protocol object: invalid image variant")
        << "'" << bad.name << "' " << bad.max_width << " " << int{bad.quality};
    EXPECT_EQ(failure(encode_avif_variants(*RgbaImage::allocate(8, 8), Variants{bad, good})),
              "invalid protocol object: invalid image variant");
  }
}

// Builds a test image from a function of the coordinates. Pixels are written through row(y), so
// the code does not depend on how rows are spaced in memory.
RgbaImage filled(std::uint32_t width, std::uint32_t height, const PixelFn& pixel) {
  auto image = RgbaImage::allocate(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto p = pixel(x, y);
      std::memcpy(&image->row(y)[x * 4], p.data(), 4);
    }
  }
  // The image lives inside the result of allocate, so a plain return would ask for a copy; the
  // move hands over the pixels instead.
  return std::move(*image);
}

TEST(LanczosResizeTest, UniformColourStaysExactlyUniform) {
  // The half-transparent colour catches early rounding: premultiplied to 8 bits, 128 at alpha 77
  // becomes 39 and comes back as 129. The all-zero colour covers undoing the premultiplication
  // when alpha is 0.
  const std::array<std::uint8_t, 4> colours[] = {{200, 30, 90, 255}, {10, 250, 128, 77}, {0, 0, 0, 0}};
  // From 311x97, the first two sizes shrink both sides, while 250x300 shrinks the width and
  // enlarges the height.
  const ImageSize sizes[] = {{37, 11}, {1, 1}, {250, 300}};
  for (const auto& colour : colours) {
    const RgbaImage source = filled(311, 97, [&](auto, auto) { return colour; });
    for (const auto size : sizes) {
      const auto out = resize_lanczos3(source, size);
      ASSERT_TRUE(out);
      for (std::uint32_t y = 0; y < size.height; ++y) {
        for (std::uint32_t x = 0; x < size.width; ++x) {
          const auto px = out->row(y).subspan(x * 4, 4);
          ASSERT_TRUE(std::equal(px.begin(), px.end(), colour.begin()))
              << size.width << "x" << size.height << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(LanczosResizeTest, TransparentPixelsLendNoColour) {
  // Opaque red beside fully transparent pixels that hold green: filtered straight, the
  // edge would turn brown; filtered premultiplied, every visible pixel stays red.
  const RgbaImage source = filled(200, 40, [](std::uint32_t x, std::uint32_t) {
    return x < 100 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 255, 0, 0};
  });
  // The colour edge at x = 100 lands at 100 * 57 / 200 = 28.5, in the middle of an output pixel,
  // so some pixels must mix both halves.
  const auto out = resize_lanczos3(source, {57, 11});
  ASSERT_TRUE(out);
  bool saw_partial_alpha = false;
  for (std::uint32_t y = 0; y < out->height(); ++y) {
    for (std::uint32_t x = 0; x < out->width(); ++x) {
      const auto px = out->row(y).subspan(x * 4, 4);
      // With alpha 0 nothing is visible, so the test demands no particular colour there.
      if (px[3] == 0) continue;
      saw_partial_alpha |= px[3] < 255;
      EXPECT_EQ(px[0], 255) << x;
      EXPECT_EQ(px[1], 0) << x;
      EXPECT_EQ(px[2], 0) << x;
    }
  }
  // Without a partly transparent pixel the colour checks would have looked only at plain red and
  // proved nothing about the edge.
  EXPECT_TRUE(saw_partial_alpha);
}

// The frame is converted in slices of rows on several threads into planes of our own; it
// must hold what one conversion of the whole image by libavif gives, opaque or not, at
// heights that split into uneven slices.
TEST(AvifFrameTest, SlicedConversionEqualsOneWholeConversion) {
  const std::uint32_t heights[] = {1, 63, 130, 517};
  for (const bool opaque : {true, false}) {
    for (const std::uint32_t height : heights) {
      const RgbaImage image = filled(97, height, [&](std::uint32_t x, std::uint32_t y) {
        // Unsigned multiplication wraps, which scatters the values, and each channel takes a
        // different byte of v. Rows differ from one another, so a slice written at the wrong
        // height would show up.
        const std::uint32_t v = (x * 2654435761U) ^ (y * 40503U);
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                           static_cast<std::uint8_t>(v >> 16),
                                           opaque ? std::uint8_t{255} : static_cast<std::uint8_t>(v >> 24)};
      });
      const auto frame = detail::to_yuv(image);
      ASSERT_TRUE(frame) << frame.error();

      // The reference must use the same settings as to_yuv: 8 bits, full range, BT.601 and 4:4:4.
      // With any of them changed, the planes could differ even if the slicing were right.
      avifImage* whole = avifImageCreate(image.width(), height, 8, AVIF_PIXEL_FORMAT_YUV444);
      whole->yuvRange = AVIF_RANGE_FULL;
      whole->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
      avifRGBImage rgb;
      avifRGBImageSetDefaults(&rgb, whole);
      rgb.format = AVIF_RGB_FORMAT_RGBA;
      rgb.depth = 8;
      rgb.ignoreAlpha = opaque ? AVIF_TRUE : AVIF_FALSE;
      // The cast is needed because the libavif struct holds a non-const pointer for both
      // directions; converting RGB to YUV only reads the pixels.
      rgb.pixels = const_cast<std::uint8_t*>(image.pixels().data());
      rgb.rowBytes = static_cast<std::uint32_t>(image.row_bytes());
      ASSERT_EQ(avifImageRGBToYUV(whole, &rgb), AVIF_RESULT_OK);

      // Borrowed from frame, which must stay alive while the planes are compared.
      const avifImage* ours = frame->get();
      const auto same_plane = [&](const std::uint8_t* a, std::uint32_t a_stride, const std::uint8_t* b,
                                  std::uint32_t b_stride) {
        for (std::uint32_t y = 0; y < height; ++y) {
          // Rows are compared one at a time over the visible width, because the two images may
          // have different strides and the padding bytes carry no meaning.
          if (std::memcmp(a + std::size_t{y} * a_stride, b + std::size_t{y} * b_stride, image.width()) != 0) {
            return false;
          }
        }
        return true;
      };
      // In 4:4:4 the colour planes are as large as the luma plane, so one width and height serve
      // for all three.
      for (int plane = 0; plane < AVIF_PLANE_COUNT_YUV; ++plane) {
        EXPECT_TRUE(same_plane(ours->yuvPlanes[plane], ours->yuvRowBytes[plane], whole->yuvPlanes[plane],
                               whole->yuvRowBytes[plane]))
            << "plane " << plane << ", height " << height << (opaque ? ", opaque" : ", with alpha");
      }
      // An opaque image must have no alpha plane at all, and any other must have one; the check
      // also guards the pointer used just below.
      ASSERT_EQ(ours->alphaPlane == nullptr, opaque);
      if (!opaque) {
        EXPECT_TRUE(same_plane(ours->alphaPlane, ours->alphaRowBytes, whole->alphaPlane, whole->alphaRowBytes))
            << "alpha, height " << height;
      }
      // The reference image is a raw libavif object owned by this loop, so each pass has to
      // release its own.
      avifImageDestroy(whole);
    }
  }
}

}  // namespace
}  // namespace ruded::images
