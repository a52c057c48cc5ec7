// Any bytes as a WebP page image through its header, limits and colour-profile steps.
#include "image_header_fuzz.hpp"

using namespace ruded::images;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::header_and_limits({data, size}, detail::read_webp_size, detail::read_webp_profile, detail::decode_webp,
                             nullptr);
  return 0;
}
