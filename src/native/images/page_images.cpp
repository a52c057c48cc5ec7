#include "native/images/page_images.hpp"

#include <avif/avif.h>

#include <cmath>
#include <optional>

#include "native/images/detail/avif_encoder.hpp"
#include "native/images/detail/source_decoder.hpp"
#include "native/images/detail/strip_conversion.hpp"
#include "native/images/lanczos_resize.hpp"

namespace ruded::images {

namespace {

using detail::SourceFormat;

[[nodiscard]] detail::DecodeResult<ImageSize> read_size(SourceFormat format, ByteView source) {
  switch (format) {
    case SourceFormat::Png:
      return detail::read_png_size(source);
    case SourceFormat::Jpeg:
      return detail::read_jpeg_size(source);
    case SourceFormat::WebP:
      return detail::read_webp_size(source);
  }
  return std::unexpected("unrecognised image format");
}

constexpr detail::PixelLimits kLimits{kMaxImageSide, kPixelMemoryLimitBytes};

[[nodiscard]] detail::DecodeResult<RgbaImage> decode_pixels(SourceFormat format, ByteView source) {
  switch (format) {
    case SourceFormat::Png:
      return detail::decode_png(source, kLimits);
    case SourceFormat::Jpeg:
      return detail::decode_jpeg(source, kLimits);
    case SourceFormat::WebP:
      return detail::decode_webp(source, kLimits);
  }
  return std::unexpected("unrecognised image format");
}

[[nodiscard]] detail::DecodeResult<Bytes> read_profile(SourceFormat format, ByteView source) {
  switch (format) {
    case SourceFormat::Png:
      return detail::read_png_profile(source);
    case SourceFormat::Jpeg:
      return detail::read_jpeg_profile(source);
    case SourceFormat::WebP:
      return detail::read_webp_profile(source);
  }
  return Bytes{};
}

[[nodiscard]] bool within_safety_limits(ImageSize size) {
  return size.width >= 1 && size.width <= kMaxImageSide && size.height >= 1 && size.height <= kMaxImageSide &&
         std::uint64_t{size.width} * size.height <= kMaxImagePixels;
}

[[nodiscard]] bool is_valid(const ImageVariant& variant) {
  return !variant.name.empty() && variant.max_width >= 1 && variant.quality >= 1 && variant.quality <= 100;
}

[[nodiscard]] std::string out_of_memory() {
  return std::string("AVIF encode: ") + avifResultToString(AVIF_RESULT_OUT_OF_MEMORY);
}

// The YUV frame of `pixels`, tagged with their colour profile or as sRGB.
[[nodiscard]] Result<detail::YuvFrame> to_frame(const RgbaImage& pixels) {
  auto frame = detail::to_yuv(pixels);
  if (!frame) return fail_protocol("AVIF encode: " + frame.error());
  return std::move(*frame);
}

[[nodiscard]] Result<EncodedPageVariant> encode_frame(const detail::YuvFrame& frame, const ImageVariant& variant,
                                                      ImageSize size) {
  auto data = detail::encode(frame, variant.quality);
  if (!data) return fail_protocol("AVIF encode: " + data.error());
  return EncodedPageVariant{variant.name, std::string(kAvifMediaType), std::move(*data), size.width, size.height};
}

// `owner`, when given, holds `image` and is emptied once the last variant has its YUV
// frame, so the full-size pixels are gone before the longest step, the AV1 encode.
[[nodiscard]] Result<std::vector<EncodedPageVariant>> encode_variants(const RgbaImage& image,
                                                                      std::optional<RgbaImage>* owner,
                                                                      std::span<const ImageVariant> variants) {
  std::vector<EncodedPageVariant> encoded;
  encoded.reserve(variants.size());
  const ImageSize source_size{image.width(), image.height()};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const ImageVariant& variant = variants[i];
    if (!is_valid(variant)) return fail_protocol("invalid image variant");

    const ImageSize size = variant_size(source_size.width, source_size.height, variant.max_width);
    std::optional<RgbaImage> resized;
    if (size != source_size) {
      resized = resize_lanczos3(image, size);
      if (!resized) return fail_protocol(out_of_memory());
      resized->set_icc_profile(image.icc_profile());
    }
    auto frame = to_frame(resized ? *resized : image);
    if (!frame) return std::unexpected(frame.error());
    resized.reset();
    if (owner != nullptr && i + 1 == variants.size()) owner->reset();

    auto one = encode_frame(*frame, variant, size);
    if (!one) return std::unexpected(one.error());
    encoded.push_back(std::move(*one));
  }
  return encoded;
}

[[nodiscard]] detail::DecodeResult<std::unique_ptr<detail::RowReader>> open_rows(SourceFormat format, ByteView source) {
  switch (format) {
    case SourceFormat::Png:
      return detail::open_png_rows(source, kLimits);
    case SourceFormat::Jpeg:
      return detail::open_jpeg_rows(source, kLimits);
    case SourceFormat::WebP:
      break;  // libwebp decodes into a whole-image buffer in any case
  }
  return std::unique_ptr<detail::RowReader>();
}

// The variants scaled down while the source is decoded, when every variant is valid and
// smaller than the source and the format gives its rows in order; nullopt otherwise
// (then the whole image is decoded, with the failures in the order that path has).
[[nodiscard]] std::optional<Result<std::vector<EncodedPageVariant>>> convert_in_strips(
    SourceFormat format, ByteView source, ImageSize source_size, const Bytes& profile,
    std::span<const ImageVariant> variants) {
  std::vector<ImageSize> sizes;
  for (const auto& variant : variants) {
    if (!is_valid(variant)) return std::nullopt;
    sizes.push_back(variant_size(source_size.width, source_size.height, variant.max_width));
    if (sizes.back() == source_size) return std::nullopt;
  }
  // An image that turns out not to be opaque is read again with premultiplied alpha,
  // which is how the whole-image resampler treats it.
  for (const bool premultiply : {false, true}) {
    auto reader = open_rows(format, source);
    if (!reader) return fail_protocol("image decode: " + reader.error());
    if (!*reader) return std::nullopt;
    auto run = detail::resize_in_strips(**reader, sizes, premultiply, profile);
    switch (run.outcome) {
      case detail::StripRun::Outcome::Done:
        break;
      case detail::StripRun::Outcome::DecodeFailed:
        return fail_protocol("image decode: " + run.error);
      case detail::StripRun::Outcome::ConvertFailed:
        return fail_protocol("AVIF encode: " + run.error);
      case detail::StripRun::Outcome::OutOfMemory:
        return fail_protocol(out_of_memory());
      case detail::StripRun::Outcome::NotOpaque:
        continue;
      case detail::StripRun::Outcome::NoThreads:
        return std::nullopt;
    }
    // The frames are converted already: the scaled pixels are not needed any more.
    run.images.clear();
    std::vector<EncodedPageVariant> encoded;
    encoded.reserve(variants.size());
    for (std::size_t i = 0; i < variants.size(); ++i) {
      auto one = encode_frame(run.frames[i], variants[i], sizes[i]);
      if (!one) return std::unexpected(one.error());
      encoded.push_back(std::move(*one));
    }
    return encoded;
  }
  return std::nullopt;  // not reached: the premultiplied run never stops for alpha
}

}  // namespace

ImageSize variant_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  if (width <= max_width) return {width, height};
  const double ratio = static_cast<double>(max_width) / static_cast<double>(width);
  const auto scaled = [ratio](std::uint32_t side) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(side) * ratio)));
  };
  return {scaled(width), scaled(height)};
}

Result<std::vector<EncodedPageVariant>> encode_avif_variants(const RgbaImage& image,
                                                             std::span<const ImageVariant> variants) {
  return encode_variants(image, nullptr, variants);
}

Result<std::vector<EncodedPageVariant>> encode_avif_variants(RgbaImage&& image,
                                                             std::span<const ImageVariant> variants) {
  std::optional<RgbaImage> owner(std::move(image));
  return encode_variants(*owner, &owner, variants);
}

Result<std::vector<EncodedPageVariant>> decode_source_page(ByteView source, std::span<const ImageVariant> variants) {
  if (source.empty() || source.size() > kMaxSourceBytes || variants.empty()) {
    return fail_protocol("invalid source image size or empty variant set");
  }
  // The leading bytes are in memory and always readable, so the "image format: " failure
  // of a reader that can fail does not arise here; an unknown format is a header failure.
  const auto format = detail::recognise_format(source);
  if (!format) return fail_protocol("image dimensions: " + format.error());
  const auto size = read_size(*format, source);
  if (!size) return fail_protocol("image dimensions: " + size.error());
  if (!within_safety_limits(*size)) return fail_protocol("image dimensions exceed safety limits");

  auto profile = read_profile(*format, source);
  if (!profile) return fail_protocol("image decode: " + profile.error());
  if (auto converted = convert_in_strips(*format, source, *size, *profile, variants)) return std::move(*converted);

  auto image = decode_pixels(*format, source);
  if (!image) return fail_protocol("image decode: " + image.error());
  image->set_icc_profile(std::move(*profile));
  return encode_avif_variants(std::move(*image), variants);
}

}  // namespace ruded::images
