/*
 * Numbers come from one atomic fetch_add, so threads calling at once get different values, the
 * first being 0.
 */
#include "native/files/process_sequence.hpp"

#include <unistd.h>

#include <atomic>

namespace ruded::files {

namespace {
std::atomic<std::uint64_t> process_sequence{0};
}  // namespace

std::uint64_t next_process_sequence() { return process_sequence.fetch_add(1, std::memory_order_seq_cst); }

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace ruded::files
