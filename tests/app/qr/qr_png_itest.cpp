// The QR renderer against an independent reader: each image is decoded by zbarimg
// (zbar-tools) back to its text, and its pixels are measured from the image itself.
#include "app/qr/qr_png.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/qr/publisher_qr.hpp"
#include "app/wallet/receive_qr.hpp"
#include "native/network/share_link_codec.hpp"
#include "native/network/url.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::qr {
namespace {

// Reads four bytes, highest first, as PNG stores its integers: 00 00 01 96 gives 406. The caller
// must make sure that at + 3 lies inside the buffer.
std::uint32_t be32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

class QrPngTest : public ::testing::Test {
 protected:
  // zbarimg's reading of the PNG (raw text, binary-safe).
  std::string decode(const Bytes& png) {
    // Each call overwrites the same file, so one image at a time is decoded.
    const auto file = dir_.path() / "qr.png";
    {
      // The inner scope closes the stream, so the whole image is written before zbarimg opens it.
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    const std::string command = "zbarimg --quiet --raw -Sbinary '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    // Appending by length keeps zero bytes that a C string read would cut off.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // Waits for zbarimg to end; a non-zero status, as when it finds no symbol, fails the test.
    EXPECT_EQ(::pclose(pipe), 0);
    // Only one final newline is dropped, so a content that itself ends in a newline could not be
    // compared reliably through this helper.
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  ruded::testing::TempDir dir_;
};

TEST_F(QrPngTest, ImagesDecodeBackToTheirContentAtTheSpecifiedGeometry) {
  // The lengths run from 1 byte to the limit of 512, with different character sets so that the
  // encoder has to use different modes and versions.
  const std::vector<std::string> contents = {
      "A",
      "0x" + std::string(40, 'a'),
      "ruded://publisher/" + std::string(64, 'f'),
      std::string(512, '7'),                     // numeric mode
      std::string(512, 'Q'),                     // alphanumeric mode
      std::string(170, 'x') + "\xc3\xa9\xe6\x97\xa5",  // byte mode with UTF-8
      "https://example.com/open?target=ruded%3A%2F%2Fchapter%2F" + std::string(64, '0'),
  };
  for (const std::string& content : contents) {
    const auto png = render_qr_png(as_bytes(content));
    ASSERT_TRUE(png) << png.error().display();
    EXPECT_EQ(decode(*png), content);
    // The PNG signature (8 bytes) and the whole IHDR chunk (25) make 33 bytes; the fixed offsets
    // read below all lie inside them.
    ASSERT_GT(png->size(), 33U);
    // IHDR's data starts at 16, after the signature, the chunk length and the chunk type: width at
    // 16, height at 20, bit depth at 24, colour type at 25.
    const std::uint32_t width = be32(*png, 16);
    const std::uint32_t height = be32(*png, 20);
    EXPECT_EQ(width, height);
    EXPECT_GE(width, 384U);
    EXPECT_EQ((*png)[24], 8) << "bit depth";
    EXPECT_EQ((*png)[25], 0) << "greyscale";
    // Side = (N + 8) * s with s = max(1, ceil(384 / (N + 8))) for a version's N = 17 + 4v.
    bool fits_a_version = false;
    // The version chosen for a content is not known here, so the width may match any of the 40.
    // The 8 added modules are the quiet zone, four on each side: version 1 has 21 + 8 = 29
    // modules, at 14 pixels each 406 wide.
    for (int version = 1; version <= 40; ++version) {
      const int span = 17 + 4 * version + 8;
      if (static_cast<std::uint32_t>(span * qr_module_pixels(17 + 4 * version)) == width) fits_a_version = true;
    }
    EXPECT_TRUE(fits_a_version) << width;
  }
}

// Rounding up keeps the image at 384 pixels or more: 384 / 29 is about 13.2, so 14. The side 376
// is no QR version; it tests the exact division, where nothing may be rounded up.
TEST_F(QrPngTest, ModuleSideIsTheCeilingOf384OverTheSpan) {
  EXPECT_EQ(qr_module_pixels(21), 14);   // 29 * 14 = 406
  EXPECT_EQ(qr_module_pixels(29), 11);   // 37 * 11 = 407
  EXPECT_EQ(qr_module_pixels(177), 3);   // 185 * 3 = 555
  EXPECT_EQ(qr_module_pixels(376), 1);   // 384 wide: exactly 1
}

TEST_F(QrPngTest, ContentOutsideOneTo512BytesIsRefused) {
  // Zero and 513 lie just outside the accepted range, and both ends are refused with the same
  // message.
  for (const std::size_t size : {std::size_t{0}, std::size_t{513}, std::size_t{4096}}) {
    const std::string content(size, 'a');
    const auto png = render_qr_png(as_bytes(content));
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().display(), "invalid protocol object: QR content exceeds its limit");
  }
  EXPECT_TRUE(render_qr_png(as_bytes(std::string(512, 'a'))));
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after "a".
  const std::string with_nul("a\0b", 3);
  EXPECT_TRUE(render_qr_png(as_bytes(with_nul)));
}

TEST_F(QrPngTest, TheReceiveQrCodeIsTheLowerCasedAddress) {
  const std::string mixed = "0xAbCdEf0123456789aBcDeF0123456789ABCDEF01";
  const auto answer = generate_wallet_receive_qr(mixed);
  ASSERT_TRUE(answer);
  Bytes png;
  // The command answers with a JSON array of byte values, which is turned back into the PNG here.
  for (const auto& byte : *answer) png.push_back(byte.get<std::uint8_t>());
  EXPECT_EQ(decode(png), "0xabcdef0123456789abcdef0123456789abcdef01");
  // Letter case does not reach the image: both spellings of the address give identical bytes.
  EXPECT_EQ(*generate_wallet_receive_qr("0xabcdef0123456789abcdef0123456789abcdef01"), *answer);
  // One defect each: a capital X in the prefix, 39 digits, 41 digits, a letter that is not
  // hexadecimal, nothing at all, and a space in place of the leading zero, which keeps the length
  // at 42.
  for (const std::string& bad : {"0X" + mixed.substr(2), mixed.substr(0, 41), mixed + "0", mixed.substr(0, 41) + "g",
                                std::string(), " " + mixed.substr(1)}) {
    const auto refused = generate_wallet_receive_qr(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "payment is not final: invalid EVM address");
  }
}


TEST_F(QrPngTest, ThePublisherQrCodeIsTheCanonicalLinkOrARebuiltPublicLink) {
  // The label has 56 characters (32 + 24), the length of a version 3 onion address.
  const std::string host = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";
  const std::string publisher = "ruded://" + std::string(64, 'a') + "@" + host;
  const std::string chapter = publisher + "/chapter/" + std::string(64, 'b');
  const auto png_of = [](const commands::CommandResult& answer) {
    Bytes png;
    for (const auto& byte : *answer) png.push_back(byte.get<std::uint8_t>());
    return png;
  };
  const auto canonical = generate_publisher_qr(publisher);
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(decode(png_of(canonical)), publisher);
  // Capital hex digits and trailing white space are normalised away, so the pasted link gives the
  // same image as the canonical one.
  const auto pasted = generate_publisher_qr("ruded://" + std::string(64, 'A') + "@" + host + " \t");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, *canonical);

  const std::string base(network::public_link_base());
  const std::string public_chapter = *network::build_public_share_link(chapter);
  // "?target=" takes 8 characters and the encoded chapter link 220: its 204 characters hold two
  // colons or slashes more than once, and each of the 8 reserved ones grows from one character to
  // three.
  ASSERT_EQ(public_chapter.size(), base.size() + 8 + 220);
  // The other parameters and the fragment do not survive: the image holds the link rebuilt from
  // the target alone.
  const auto from_public =
      generate_publisher_qr(base + "?utm=x&target=" + network::form_urlencode(chapter) + "&more=1#top");
  ASSERT_TRUE(from_public) << from_public.error();
  EXPECT_EQ(decode(png_of(from_public)), public_chapter);
  const auto chapter_png = generate_publisher_qr(chapter);
  ASSERT_TRUE(chapter_png);
  EXPECT_EQ(decode(png_of(chapter_png)), chapter);

  // Refused are a malformed link, an empty text, a trailing slash after the publisher, a foreign
  // host even with a valid target, and the public base without a target parameter.
  for (const std::string& bad : {std::string("ruded://x"), std::string(), publisher + "/",
                                 "https://elsewhere.example/open?target=" + network::form_urlencode(chapter),
                                 base + "?other=" + network::form_urlencode(chapter)}) {
    const auto refused = generate_publisher_qr(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), kInvalidPublisherLink);
  }
}

}  // namespace
}  // namespace ruded::app::qr
