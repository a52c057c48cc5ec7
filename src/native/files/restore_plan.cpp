/*
 * Collects live paths into a plan by testing or listing the disk, and moves nothing itself. Both
 * public coroutines strip root's trailing separator, then do their file-system work in one
 * blocking step and hand each find to insert(). A staged path overwrites there while an absent one
 * yields, so for one key the staged entry wins whichever call comes first. The lambdas capture by
 * reference, which holds because the parameters live in the coroutine frame until the co_await
 * ends.
 */
#include "native/files/restore_plan.hpp"

#include <system_error>

#include "native/files/blocking_io.hpp"
#include "native/files/optional_file.hpp"
#include "native/text/unicode.hpp"

namespace ruded::files {

namespace {

// "dir/" names the directory "dir": drop a trailing separator before taking parents.
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
  // "/data/ns/" has an empty file name and becomes "/data/ns"; otherwise live_base() would answer
  // "/data/ns" instead of "/data". "/" has no relative part and stays whole.
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
  return path;
}

// The parent of root, or root itself when it has none (a root or an empty path).
std::filesystem::path live_base(const std::filesystem::path& root) {
  if (root.empty() || !root.has_relative_path()) return root;
  return root.parent_path();
}

void insert(RestorePlan& plan, std::filesystem::path key, std::optional<std::filesystem::path> staged) {
  if (staged) {
    plan.insert_or_assign(std::move(key), std::move(staged));
  } else {
    // try_emplace keeps a staged path already held under this key.
    plan.try_emplace(std::move(key), std::nullopt);
  }
}

Result<void> walk(const std::optional<std::filesystem::path>& staged_root, const std::filesystem::path& root,
                  const std::filesystem::path& subdirectory, const std::string& suffix, RestorePlan& plan) {
  const std::filesystem::path dir = root / subdirectory;
  auto present = path_exists(dir);
  if (!present) return fail(present.error());
  if (!*present) return {};

  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) return fail(NativeError::from_error_code(error));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(NativeError::from_error_code(error));
    // symlink_status() does not follow links; status() would report a link to a regular file as
    // regular.
    const auto type = it->symlink_status(error).type();
    if (error) return fail(NativeError::from_error_code(error));
    if (type != std::filesystem::file_type::regular) continue;
    const std::filesystem::path name = it->path().filename();
    if (!text::utf8_lossy(name.native()).ends_with(suffix)) continue;
    if (staged_root) {
      // With root "/data/ns", subdirectory "pages" and staged root "/tmp/s", the file "a.json"
      // gives "/data/pages/a.json" -> "/tmp/s/a.json".
      insert(plan, live_base(root) / subdirectory / name, *staged_root / name);
    } else {
      insert(plan, dir / name, std::nullopt);
    }
  }
  // A failed increment makes the iterator equal to end, so the loop stops and its error is seen
  // only here. Without this check a listing cut short would pass as complete.
  if (error) return fail(NativeError::from_error_code(error));
  return {};
}

}  // namespace

async::awaitable<Result<void>> walk_directory_files(std::optional<std::filesystem::path> staged_root,
                                                    std::filesystem::path root, std::filesystem::path subdirectory,
                                                    std::string suffix, RestorePlan& plan) {
  root = without_trailing_separator(std::move(root));
  co_return co_await run_blocking_io([&]() { return walk(staged_root, root, subdirectory, suffix, plan); });
}

async::awaitable<Result<void>> insert_existing_path(std::optional<std::filesystem::path> staged_file,
                                                    std::filesystem::path root, std::filesystem::path relative_path,
                                                    RestorePlan& plan) {
  root = without_trailing_separator(std::move(root));
  // The return type is spelled out because `return {}` gives the lambda nothing to deduce it from.
  co_return co_await run_blocking_io([&]() -> Result<void> {
    auto present = path_exists(root / relative_path);
    if (!present) return fail(present.error());
    if (!*present) return {};
    if (staged_file) {
      insert(plan, live_base(root) / relative_path, staged_file);
    } else {
      insert(plan, root / relative_path, std::nullopt);
    }
    return {};
  });
}

}  // namespace ruded::files
