#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/sharing/publisher_sharing.hpp"

namespace ruded::app {

std::expected<std::string, std::string> test_torrc_lines() {
#if defined(RUDED_TEST_TORRC_FROM_ENVIRONMENT)
  const char* path = std::getenv("RUDED_TEST_TORRC");
  if (path == nullptr || *path == '\0') return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("The test torrc " + std::string(path) + " cannot be read.");
  std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!lines.empty() && !lines.ends_with('\n')) lines += '\n';
  return lines;
#else
  return std::string();
#endif
}

}  // namespace ruded::app
