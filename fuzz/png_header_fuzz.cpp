// Any bytes as a PNG page image through its header, limits and colour-profile steps.
#include "image_header_fuzz.hpp"

using namespace ruded::images;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::header_and_limits({data, size}, detail::read_png_size, detail::read_png_profile, detail::decode_png,
                             detail::open_png_rows);
  return 0;
}
