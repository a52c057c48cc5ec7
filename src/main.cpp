// Entry point: wires the Linux platform layer into the application.
#include <cstdio>

#include "app/context/app_identity.hpp"
#include "platform/data_directory.hpp"

int main() {
  auto data = ruded::platform::ensure_data_directory();
  if (!data) {
    std::fprintf(stderr, "failed to run Ruded Author: %s\n", data.error().display().c_str());
    return 101;
  }
  return 0;
}
