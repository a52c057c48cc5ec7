// Removing the files of one directory that a rule names: the start-up clean-up of staging
// areas whose transfer tokens do not outlive the process. Only entries directly in the
// directory are looked at; subdirectories and what they hold are never touched, and a link
// is removed as a link, never followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "native/files/file_ops.hpp"

namespace ruded::files {

// Removes every entry of `directory` that is not a directory and whose name `doomed` picks;
// a missing directory holds nothing. An entry that cannot be removed, or a listing that
// fails, is left for a later sweep: the count of removed entries is the only result.
// Blocking.
std::size_t remove_files_named(const std::filesystem::path& directory,
                               const std::function<bool(std::string_view name)>& doomed,
                               FileOps& ops = system_file_ops());

// Whether `name` is one of the state-file writer's temporary files
// (".<name>.tmp-<process id>-<sequence>"), which only a crash leaves behind.
[[nodiscard]] bool is_temporary_file_name(std::string_view name);

}  // namespace ruded::files
