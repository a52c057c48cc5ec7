// A decoded page: 8-bit straight (not premultiplied) RGBA pixels, rows top to bottom,
// 4 × width bytes per row with no padding, and the colour profile they are in.
//
// The value owns its pixel buffer and is move-only. It is not tied to a thread; one
// thread at a time may write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ruded::images {

namespace detail {

// Pixel memory mapped straight from the system: page-sized, returned on release.
struct Unmap {
  std::size_t length = 0;
  void operator()(std::uint8_t* pixels) const;
};
using MappedPixels = std::unique_ptr<std::uint8_t[], Unmap>;

// `bytes` of fresh zeroed memory, or nullptr when it cannot be had. From 2 MiB on it is
// marked for transparent huge pages.
[[nodiscard]] MappedPixels map_pixels(std::size_t bytes);

}  // namespace detail

class RgbaImage {
 public:
  static constexpr std::size_t kChannels = 4;

  // An image with uninitialised pixels, or nullopt when a side is 0 or the memory cannot
  // be had. Callers check sizes against their own limits first.
  [[nodiscard]] static std::optional<RgbaImage> allocate(std::uint32_t width, std::uint32_t height);

  RgbaImage(RgbaImage&&) noexcept = default;
  RgbaImage& operator=(RgbaImage&&) noexcept = default;
  RgbaImage(const RgbaImage&) = delete;
  RgbaImage& operator=(const RgbaImage&) = delete;
  ~RgbaImage() = default;

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  [[nodiscard]] std::size_t row_bytes() const { return std::size_t{width_} * kChannels; }
  [[nodiscard]] std::size_t byte_size() const { return row_bytes() * height_; }

  [[nodiscard]] std::span<std::uint8_t> pixels() { return {pixels_.get(), byte_size()}; }
  [[nodiscard]] std::span<const std::uint8_t> pixels() const { return {pixels_.get(), byte_size()}; }
  [[nodiscard]] std::span<std::uint8_t> row(std::uint32_t y) { return pixels().subspan(y * row_bytes(), row_bytes()); }
  [[nodiscard]] std::span<const std::uint8_t> row(std::uint32_t y) const {
    return pixels().subspan(y * row_bytes(), row_bytes());
  }

  // True when every alpha sample is 255.
  [[nodiscard]] bool is_opaque() const;

  // The ICC colour profile the pixels are in, as the source embedded it; empty for sRGB.
  [[nodiscard]] const std::vector<std::uint8_t>& icc_profile() const { return icc_profile_; }
  void set_icc_profile(std::vector<std::uint8_t> profile) { icc_profile_ = std::move(profile); }

 private:
  using Pixels = detail::MappedPixels;

  RgbaImage(std::uint32_t width, std::uint32_t height, Pixels pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}

  std::uint32_t width_;
  std::uint32_t height_;
  Pixels pixels_;
  std::vector<std::uint8_t> icc_profile_;
};

}  // namespace ruded::images
