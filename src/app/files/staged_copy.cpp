/*
 * Resolves the destination address and copies the staged file over it in one blocking job, so a
 * refused address ends the job before the copy starts.
 */
#include "app/files/staged_copy.hpp"

#include "native/files/blocking_io.hpp"
#include "native/files/file_copy.hpp"

namespace ruded::app {

async::awaitable<std::expected<void, std::string>> copy_staged_file_to_destination(FileSystem& file_system,
                                                                                   std::string destination,
                                                                                   std::filesystem::path source,
                                                                                   files::FileOps& ops) {
  // The job borrows everything by reference: destination and source live in this coroutine's frame
  // while it awaits, file_system and ops belong to the caller.
  co_return co_await files::run_blocking_io([&]() -> std::expected<void, std::string> {
    auto path = file_system.local_path(destination);
    if (!path) return std::unexpected(path.error());
    if (auto copied = files::copy_file_replacing(ops, source, *path); !copied) {
      return std::unexpected(copied.error().display());
    }
    return {};
  });
}

}  // namespace ruded::app
