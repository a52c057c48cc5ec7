/*
 * Reads two test settings from environment variables, extra torrc lines and a tor bootstrap
 * timeout, only in builds that define RUDED_TEST_TORRC_FROM_ENVIRONMENT. In other builds both
 * functions ignore the environment and return the same empty results as for an unset variable.
 */
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "app/sharing/publisher_sharing.hpp"

namespace ruded::app {

std::expected<std::string, std::string> test_torrc_lines() {
#if defined(RUDED_TEST_TORRC_FROM_ENVIRONMENT)
  const char* path = std::getenv("RUDED_TEST_TORRC");
  if (path == nullptr || *path == '\0') return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("The test torrc " + std::string(path) + " cannot be read.");
  std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The added newline keeps text appended later off the last torrc line; an empty file stays
  // empty.
  if (!lines.empty() && !lines.ends_with('\n')) lines += '\n';
  return lines;
#else
  return std::string();
#endif
}

std::expected<std::optional<std::chrono::seconds>, std::string> test_tor_bootstrap_timeout() {
#if defined(RUDED_TEST_TORRC_FROM_ENVIRONMENT)
  const char* value = std::getenv("RUDED_TEST_TOR_BOOTSTRAP_SECONDS");
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  unsigned seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check rejects input such as "30s", where from_chars stops after 30 without an error;
  // "0" and "181" parse but fail the range.
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 180) {
    return std::unexpected("RUDED_TEST_TOR_BOOTSTRAP_SECONDS must be a whole number of seconds from 1 to 180.");
  }
  return std::chrono::seconds(seconds);
#else
  return std::nullopt;
#endif
}

}  // namespace ruded::app
