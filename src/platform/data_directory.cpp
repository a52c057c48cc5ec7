#include "platform/data_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace ruded::platform {

Result<std::filesystem::path> data_directory_path() {
  std::filesystem::path base;
  // The XDG rules ignore a relative value.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail(NativeError::storage("no data directory: neither XDG_DATA_HOME nor HOME is set"));
  }
  return base / RUDED_APP_IDENTIFIER;
}

Result<std::filesystem::path> ensure_data_directory() {
  auto path = data_directory_path();
  if (!path) return path;
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return fail(NativeError::from_error_code(error));
  if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) return fail(NativeError::from_errno(errno));
  return path;
}

}  // namespace ruded::platform
