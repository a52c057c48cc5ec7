/*
 * Hands out three directories fixed by compile-time macros, each in a function-local static, so
 * the returned references stay valid after the call.
 */
#include "support/paths.hpp"

namespace ruded::testing {

const std::string& test_dir() {
  static const std::string dir = RUDED_TEST_DIR;
  return dir;
}

const std::string& source_dir() {
  static const std::string dir = RUDED_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = RUDED_BINARY_DIR;
  return dir;
}

}  // namespace ruded::testing
