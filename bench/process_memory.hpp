// Resident memory of this process, for the benchmarks' memory counters.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace ruded::bench {

// A field of /proc/self/status in MiB: "VmHWM:" (peak) or "VmRSS:" (now); 0 if absent.
[[nodiscard]] inline double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

}  // namespace ruded::bench
