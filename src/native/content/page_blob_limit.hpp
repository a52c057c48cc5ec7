// The largest page blob: one encrypted page as the stores keep it, the author service and
// the data plane serve it, a reader fetches it and a catalogue lists its size. Every layer
// that handles page blobs is bounded by this one value, so a blob one of them accepts is
// never refused by another.
#pragma once

#include <cstdint>

namespace ruded::content {

inline constexpr std::uint64_t kMaxPageBlobBytes = 64 * 1024 * 1024;  // 67,108,864

}  // namespace ruded::content
