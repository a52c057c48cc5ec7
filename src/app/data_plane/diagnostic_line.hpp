// One diagnostic line of the data plane on the process's standard error stream: the text
// and a line feed in one write, so lines of concurrent tasks do not interleave.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace ruded::app {

inline void write_diagnostic_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

}  // namespace ruded::app
