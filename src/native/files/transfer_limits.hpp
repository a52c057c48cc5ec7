// Size limits of the chunked transfers between the pages and the core. The pages repeat
// them for early feedback; the core checks them before any work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruded::files {

// One chunk: at most 512 KiB of bytes, whose standard Base64 form is 699,052 characters.
inline constexpr std::size_t kMaxChunkBytes = 524'288;
inline constexpr std::size_t kMaxChunkBase64Chars = 699'052;
static_assert(kMaxChunkBase64Chars == (kMaxChunkBytes + 2) / 3 * 4, "standard Base64 with padding");

// The largest publisher backup (also the native import limit): 2,231,435,264 bytes.
inline constexpr std::uint64_t kPublisherBackupLimitBytes = 0x85010000;

// The largest chapter source page: 50 MiB.
inline constexpr std::uint64_t kSourcePageLimitBytes = 0x3200000;

}  // namespace ruded::files
