#include "native/files/state_file.hpp"

#include "native/files/atomic_replace.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/detail/writer_lock.hpp"

namespace ruded::files {

namespace detail {
// Process-wide by design: unserialised, a slow earlier write could rename last and bring
// older contents back.
async::AsyncMutex& state_file_writer_lock() {
  static async::AsyncMutex mutex;
  return mutex;
}
}  // namespace detail

async::awaitable<Result<void>> write_state_file(std::filesystem::path path, ByteView contents, FileOps& ops) {
  auto target = check_replace_target(path);
  if (!target) co_return fail(target.error());
  auto serialised = co_await detail::state_file_writer_lock().lock();
  co_return co_await run_blocking_io(
      [&]() { return replace_file(ops, *target, [&](int fd) { return write_all(ops, fd, contents); }); });
}

}  // namespace ruded::files
