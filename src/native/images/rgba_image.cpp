#include "native/images/rgba_image.hpp"

#include <sys/mman.h>

#include <algorithm>

namespace ruded::images {

namespace {

constexpr std::size_t kSmallPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

namespace detail {

void Unmap::operator()(std::uint8_t* pixels) const { ::munmap(pixels, length); }

MappedPixels map_pixels(std::size_t bytes) {
  if (bytes < kHugePage) {
    const std::size_t length = (std::max<std::size_t>(bytes, 1) + kSmallPage - 1) / kSmallPage * kSmallPage;
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    return MappedPixels(static_cast<std::uint8_t*>(mapping), Unmap{length});
  }
  // A page buffer is written once from end to end. Mapped on 2 MiB boundaries and marked
  // for transparent huge pages, 64 MB takes 32 page faults instead of 16,384, which is
  // most of the cost of filling it on a virtual machine. The system zeroes the pages,
  // and the memory goes straight back to it on release.
  const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* mapping = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::uint8_t*>(mapping);
  const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
  if (lead != 0) ::munmap(start, lead);
  ::munmap(start + lead + length, kHugePage - lead);
  ::madvise(start + lead, length, MADV_HUGEPAGE);  // advisory: without it the pages are small
  return MappedPixels(start + lead, Unmap{length});
}

}  // namespace detail

std::optional<RgbaImage> RgbaImage::allocate(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  auto pixels = detail::map_pixels(std::size_t{width} * height * kChannels);
  if (!pixels) return std::nullopt;
  return RgbaImage(width, height, std::move(pixels));
}

bool RgbaImage::is_opaque() const {
  const auto bytes = pixels();
  std::uint8_t all = 0xFF;
  for (std::size_t i = 3; i < bytes.size(); i += kChannels) all &= bytes[i];
  return all == 0xFF;
}

}  // namespace ruded::images
