// How many threads the image code may keep busy. Private to src/native/images/.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ruded::images::detail {

// The cores this process may run on (a taskset or cgroup limit counts, unlike
// hardware_concurrency).
inline unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace ruded::images::detail
