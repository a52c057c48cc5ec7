/*
 * Finds which directories of a path are missing, then makes them from the outermost in. Both
 * blocking forms share that walk; the durable one also syncs a parent after each mkdir, and the
 * coroutine runs the durable form on the blocking pool. An empty path or an existing directory
 * leaves nothing to do.
 */
#include "native/files/directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "native/files/blocking_io.hpp"

namespace ruded::files {

namespace {

// The missing ancestors of `path` (itself included), innermost first.
Result<std::vector<std::filesystem::path>> missing_directories(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  // With only /a present, /a/b/c yields {/a/b/c, /a/b}; the first existing ancestor ends the walk.
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(NativeError::from_errno(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(NativeError::from_errno(errno));
    missing.push_back(at);
    // The root is its own parent, so without this the loop would never end.
    if (at == at.parent_path()) break;
  }
  return missing;
}

}  // namespace

Result<void> create_directories_blocking(const std::filesystem::path& path) {
  // Create the missing ancestors from the outermost in.
  auto missing = missing_directories(path);
  if (!missing) return fail(missing.error());
  for (auto it = missing->rbegin(); it != missing->rend(); ++it) {
    // EEXIST is accepted because another process may make the directory between the stat and this
    // call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(NativeError::from_errno(errno));
  }
  return {};
}

Result<void> create_directories_durable_blocking(const std::filesystem::path& path, FileOps& ops) {
  auto missing = missing_directories(path);
  if (!missing) return fail(missing.error());
  for (auto it = missing->rbegin(); it != missing->rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(NativeError::from_errno(errno));
    // Also after EEXIST: the writer that made it may not have synced its parent yet.
    if (auto synced = sync_directory(ops, it->parent_path()); !synced) return fail(synced.error());
  }
  return {};
}

async::awaitable<Result<void>> create_directories(std::filesystem::path path, FileOps& ops) {
  co_return co_await run_blocking_io([&path, &ops]() { return create_directories_durable_blocking(path, ops); });
}

}  // namespace ruded::files
