// The process-wide sequence: one atomic counter, 0 at process start, that numbers the
// temporary files of state-file writes, the transfer tokens and the working directories of
// a backup restore. Every use takes a value no other use in this process gets; values seen
// by one user are increasing but not consecutive. Any thread may call.
#pragma once

#include <cstdint>

namespace ruded::files {

// The value before a sequentially consistent fetch-and-add of 1.
[[nodiscard]] std::uint64_t next_process_sequence();

// The operating system's identifier of this process.
[[nodiscard]] std::uint64_t current_process_id();

}  // namespace ruded::files
