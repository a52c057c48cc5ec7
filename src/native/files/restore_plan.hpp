// RestorePlan: what the Publisher Namespace restore will do to the live files, built before
// anything moves: a map, sorted component-wise by path, from each live path to the staged
// file that replaces it, or to nothing when the live file exists and the backup has none.
// walk_directory_files() and insert_existing_path() fill it; each runs its file-system work
// as one step on the runtime's blocking pool. `plan` must stay valid until the call completes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/error/native_error.hpp"

namespace ruded::files {

using RestorePlan = std::map<std::filesystem::path, std::optional<std::filesystem::path>>;

// Lists the regular files directly in root/subdirectory whose names end with `suffix`
// (byte-wise, case-sensitive; names that are not valid UTF-8 are compared in their lossy
// form). Directories, symbolic links and other entries are skipped; nothing is descended.
// Without staged_root each file's full path is added with no staged path (an existing key is
// kept). With staged_root the key is (parent of root)/subdirectory/name and its value
// staged_root/name, replacing an existing value. A missing directory changes nothing; a
// failing existence test, listing or entry type returns its error, keeping what was added.
[[nodiscard]] async::awaitable<Result<void>> walk_directory_files(std::optional<std::filesystem::path> staged_root,
                                                                  std::filesystem::path root,
                                                                  std::filesystem::path subdirectory,
                                                                  std::string suffix, RestorePlan& plan);

// The same for the single path root/relative_path, when anything exists there: without
// staged_file it is added with no staged path (an existing key is kept); with staged_file the
// key (parent of root)/relative_path gets staged_file as its value.
[[nodiscard]] async::awaitable<Result<void>> insert_existing_path(std::optional<std::filesystem::path> staged_file,
                                                                  std::filesystem::path root,
                                                                  std::filesystem::path relative_path,
                                                                  RestorePlan& plan);

}  // namespace ruded::files
