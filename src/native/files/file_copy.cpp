/*
 * Streams a source file into the writer callback of replace_file, which supplies the descriptor to
 * fill. The destination is checked first and the source opened next, so either failure returns
 * before the replacement starts; a read or write error inside the callback is returned to
 * replace_file.
 */
#include "native/files/file_copy.hpp"

#include <array>

#include "native/files/atomic_replace.hpp"

namespace ruded::files {

Result<void> copy_file_replacing(FileOps& ops, const std::filesystem::path& source,
                                 const std::filesystem::path& destination) {
  auto target = check_replace_target(destination);
  if (!target) return fail(target.error());
  auto in = ops.open(source, OpenMode::Read);
  if (!in) return fail(in.error());
  FileCloser source_file(ops, *in);
  return replace_file(ops, *target, [&](int out) -> Result<void> {
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
      auto n = ops.read(*in, buffer);
      if (!n) return fail(n.error());
      if (*n == 0) return {};
      if (auto written = write_all(ops, out, ByteView(buffer.data(), *n)); !written) return written;
    }
  });
}

}  // namespace ruded::files
