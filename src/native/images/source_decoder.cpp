/*
 * Picks a decoder format from the leading bytes of a file, and holds the size, memory and profile
 * checks that the PNG and WebP code share. A decoder reads the dimensions first, then calls
 * allocate_pixels, so the limits are applied before pixel memory is mapped. Failures come back as
 * text and no state is kept between calls.
 */
#include <array>
#include <string_view>

#include "native/images/detail/source_decoder.hpp"

namespace ruded::images::detail {

namespace {

struct Signature {
  std::size_t offset;
  std::string_view bytes;
};

[[nodiscard]] bool matches(ByteView source, Signature signature) {
  // A source too short for the signature is a plain mismatch, and subspan stays in range: "WEBP"
  // at offset 8 needs 12 bytes.
  if (source.size() < signature.offset + signature.bytes.size()) return false;
  return as_text(source.subspan(signature.offset, signature.bytes.size())) == signature.bytes;
}

// Formats people commonly pick that we recognise only to name them in the refusal.
struct Unsupported {
  std::string_view name;
  Signature signature;
};
constexpr std::array kUnsupported{
    Unsupported{"AVIF", {4, "ftypavif"}}, Unsupported{"AVIF", {4, "ftypavis"}}, Unsupported{"GIF", {0, "GIF87a"}},
    Unsupported{"GIF", {0, "GIF89a"}},    Unsupported{"BMP", {0, "BM"}},
};

}  // namespace

DecodeResult<SourceFormat> recognise_format(ByteView source) {
  using namespace std::string_view_literals;
  if (matches(source, {0, "\x89PNG\r\n\x1a\n"sv})) return SourceFormat::Png;
  if (matches(source, {0, "\xff\xd8\xff"sv})) return SourceFormat::Jpeg;
  // RIFF is a container that other formats such as WAV use too, so the form type after the
  // four-byte length decides.
  if (matches(source, {0, "RIFF"}) && matches(source, {8, "WEBP"})) return SourceFormat::WebP;
  for (const auto& format : kUnsupported) {
    if (matches(source, format.signature)) {
      return std::unexpected(std::string(format.name) + " is not a supported source format");
    }
  }
  return std::unexpected("unrecognised image format (PNG, JPEG and WebP are supported)");
}

DecodeResult<void> check_pixel_limits(ImageSize size, PixelLimits limits) {
  if (size.width == 0 || size.height == 0) return std::unexpected("image has no pixels");
  if (size.width > limits.max_side || size.height > limits.max_side) {
    return std::unexpected("image side exceeds the decoder limit of " + std::to_string(limits.max_side) + " pixels");
  }
  // Widened before multiplying: in 32 bits, 65,536 × 65,536 would wrap to 0 and pass the limit.
  const std::uint64_t bytes = std::uint64_t{size.width} * size.height * RgbaImage::kChannels;
  if (bytes > limits.max_pixel_bytes) {
    return std::unexpected("pixels exceed the decoder memory limit of " + std::to_string(limits.max_pixel_bytes) +
                           " bytes");
  }
  return {};
}

DecodeResult<RgbaImage> allocate_pixels(ImageSize size, PixelLimits limits) {
  if (auto checked = check_pixel_limits(size, limits); !checked) return std::unexpected(checked.error());
  auto image = RgbaImage::allocate(size.width, size.height);
  // Zero sides were refused above, so nullopt here means the mapping failed.
  if (!image) return std::unexpected("out of memory");
  return std::move(*image);
}

std::string profile_too_large() {
  return "embedded colour profile exceeds the limit of " + std::to_string(kMaxColourProfileBytes) + " bytes";
}

// The size test must come first, as it keeps both subspans in range. The PNG and WebP readers
// treat a false result as no profile, not as an error.
bool is_rgb_profile(ByteView profile) {
  // An ICC header is 128 bytes: the data colour space at 16, the "acsp" signature at 36.
  return profile.size() >= 128 && as_text(profile.subspan(16, 4)) == "RGB " &&
         as_text(profile.subspan(36, 4)) == "acsp";
}

}  // namespace ruded::images::detail
