/*
 * Lists one directory, lets the caller's rule pick names, then removes the picks through FileOps.
 * Failures lower the count instead of stopping the sweep. The temporary-name test is a separate
 * predicate that fits as such a rule.
 */
#include "native/files/directory_sweep.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace ruded::files {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::size_t remove_files_named(const std::filesystem::path& directory,
                               const std::function<bool(std::string_view name)>& doomed, FileOps& ops) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return 0;
  // Listed first, removed after: removing while iterating leaves what is visited unspecified.
  std::vector<std::filesystem::path> picked;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string name = entries->path().filename().native();
    std::error_code kind_error;
    // is_directory follows links, so the second test keeps a link to a directory among the
    // candidates; removing it takes the link alone.
    if (entries->is_directory(kind_error) && !entries->is_symlink(kind_error)) continue;
    if (doomed(name)) picked.push_back(entries->path());
  }
  std::size_t removed = 0;
  for (const auto& path : picked) removed += ops.remove(path).has_value() ? 1 : 0;
  return removed;
}

bool is_temporary_file_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  // Searched from the right since the name itself may contain the marker: ".a.tmp-12-3" has it at
  // 2, leaving "12-3", which splits into "12" and "3".
  const std::size_t marker = name.rfind(".tmp-");
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view numbers = name.substr(marker + 5);
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) && all_digits(numbers.substr(dash + 1));
}

}  // namespace ruded::files
