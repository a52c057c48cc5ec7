/*
 * Works out the per-user data and cache directories from the environment and creates them on
 * request. Both share one lookup, which differs only in variable and fallback, and one creation
 * step that receives the lookup's result, failed or not. Nothing is cached, so each call reads the
 * environment again.
 */
#include "platform/data_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ruded::platform {

namespace {

// $<variable>, else $HOME/<fallback>, with the application's own directory below it. The
// XDG rules ignore a relative value.
Result<std::filesystem::path> xdg_directory_path(const char* variable, const std::filesystem::path& fallback,
                                                 std::string_view what) {
  std::filesystem::path base;
  // Testing the first character also passes over an empty value. With XDG_DATA_HOME="data" and
  // HOME="/home/u" the base becomes /home/u/.local/share.
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / fallback;
  } else {
    return fail(NativeError::storage("no " + std::string(what) + " directory: neither " + variable +
                                     " nor HOME is set"));
  }
  return base / RUDED_APP_IDENTIFIER;
}

Result<std::filesystem::path> ensure_private_directory(Result<std::filesystem::path> path) {
  if (!path) return path;
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return fail(NativeError::from_error_code(error));
  // Made apart from its parents because create_directories takes no mode, and 0700 is meant for
  // this last directory alone. EEXIST counts as success, so an entry already there keeps its mode.
  if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) return fail(NativeError::from_errno(errno));
  return path;
}

}  // namespace

Result<std::filesystem::path> data_directory_path() {
  return xdg_directory_path("XDG_DATA_HOME", std::filesystem::path(".local") / "share", "data");
}

Result<std::filesystem::path> ensure_data_directory() { return ensure_private_directory(data_directory_path()); }

Result<std::filesystem::path> ensure_cache_directory() {
  return ensure_private_directory(xdg_directory_path("XDG_CACHE_HOME", ".cache", "cache"));
}

}  // namespace ruded::platform
