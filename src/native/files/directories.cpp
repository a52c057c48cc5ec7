#include "native/files/directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "native/files/blocking_io.hpp"

namespace ruded::files {

Result<void> create_directories_blocking(const std::filesystem::path& path) {
  // Collect the missing ancestors, then create them from the outermost in.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(NativeError::from_errno(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(NativeError::from_errno(errno));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(NativeError::from_errno(errno));
  }
  return {};
}

async::awaitable<Result<void>> create_directories(std::filesystem::path path) {
  co_return co_await run_blocking_io([&path]() { return create_directories_blocking(path); });
}

}  // namespace ruded::files
