/*
 * Carries a set of files through one encrypted vault stream and back. On export, each file is
 * hashed while its bytes go into the stream, so a mismatch shows up only after they are written,
 * and the whole output is then dropped. On import the calls must follow the stream:
 * open_backup_stream takes the manifest, extract_backup_stream_files takes exactly the listed
 * bytes, and finish_backup_stream expects to find the end. Nothing in the plaintext marks where
 * one file stops, so both directions rely on the same entries in the same order.
 */
#include "native/backup/backup_stream.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/files/directories.hpp"
#include "native/files/file_stream.hpp"
#include "native/vault/vault_stream.hpp"

namespace ruded::backup {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

Text text_of(const NativeError& error) { return Text(error.display()); }

// Copies one namespace file into the stream, checking it against its entry.
std::expected<void, std::string> copy_into_stream(files::FileOps& ops, const fs::path& path, const StreamFile& file,
                                                  io::ByteSink& stream, std::vector<std::uint8_t>& buffer) {
  // The closer releases the descriptor on each early return below; the explicit close at the end
  // is there so that a close error is reported too.
  auto fd = ops.open(path, files::OpenMode::Read);
  if (!fd) return text_of(fd.error());
  files::FileCloser closer(ops, *fd);
  crypto::Sha256 sha;
  std::uint64_t copied = 0;
  // Never asks for more than the entry still lacks, so a file that has grown cannot push extra
  // bytes into the stream and shift the files after it. With full reads, a 300,000-byte entry
  // takes 131,072, 131,072 and 37,856 bytes.
  while (copied < file.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.size - copied));
    auto n = ops.read(*fd, std::span(buffer.data(), want));
    if (!n) return text_of(n.error());
    if (*n == 0) break;
    const ByteView piece(buffer.data(), *n);
    sha.update(piece);
    if (auto written = stream.write(piece); !written) return text_of(written.error());
    copied += *n;
  }
  // Only an early end of file gets here: the loop stops on a zero read with `copied` still short.
  if (copied < file.size) return Text(std::string(kFileChangedDuringExport));
  // A one-byte read past the expected end tells a file that grew from one that ends where its
  // entry says. For an entry of size 0 the loop is skipped, and this read and the hash of no bytes
  // are the whole check.
  std::array<std::uint8_t, 1> extra{};
  auto more = ops.read(*fd, extra);
  if (!more) return text_of(more.error());
  if (*more != 0 || sha.finish() != file.hash) return Text(std::string(kFileChangedDuringExport));
  if (auto closed = closer.close(); !closed) return text_of(closed.error());
  return {};
}

// Takes over `fd` through the sink. The order is fixed: length, manifest, files, end of the vault
// stream, sync, size, close. Any error returns at once and leaves the unfinished output for the
// caller to remove.
std::expected<std::uint64_t, std::string> write_stream(files::FileOps& ops, const fs::path& namespace_root,
                                                       const fs::path& output_path, int fd, ByteView manifest_bytes,
                                                       std::string_view passphrase,
                                                       std::span<const StreamFile> files_to_copy) {
  auto sink = std::make_unique<files::FileSink>(ops, fd);
  // Kept because the writer takes ownership of the sink, yet the sync and close after the stream's
  // end still have to reach it.
  files::FileSink* file = sink.get();
  auto writer = vault::create_vault_stream(std::move(sink), passphrase);
  if (!writer) return text_of(writer.error());
  const auto n = static_cast<std::uint32_t>(manifest_bytes.size());
  // Most significant byte first, as open_backup_stream reassembles it: a 300-byte manifest gives
  // 00 00 01 2C.
  const std::array<std::uint8_t, 4> length{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto written = writer->write(length); !written) return text_of(written.error());
  if (auto written = writer->write(manifest_bytes); !written) return text_of(written.error());
  std::vector<std::uint8_t> buffer(kStreamCopyBytes);
  for (const StreamFile& entry : files_to_copy) {
    if (auto copied = copy_into_stream(ops, namespace_root / fs::path(entry.path), entry, *writer, buffer); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
  }
  // The writer hands back the sink it was given: `file` stays valid while `finished` lives.
  auto finished = vault::finish_vault_stream(std::move(*writer));
  if (!finished) return text_of(finished.error());
  // Must come after the stream is finished, so that its last bytes are covered, and before the
  // close, which gives up the descriptor.
  if (auto synced = file->sync(); !synced) return text_of(synced.error());
  auto size = ops.size(output_path);
  if (!size) return text_of(size.error());
  if (auto closed = file->close(); !closed) return text_of(closed.error());
  return *size;
}

}  // namespace

// Decides from the text of the path alone, without looking at the disk. "/a" is not relative, "a/"
// has no file name, and "a/../b" is refused at its middle part even though it would end up below
// the root.
std::optional<fs::path> path_below(const fs::path& root, std::string_view relative) {
  const fs::path path(relative);
  if (path.empty() || !path.is_relative() || !path.has_filename()) return std::nullopt;
  for (const fs::path& part : path) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  }
  fs::path target = root / path;
  // With an empty root and a bare name such as "a" the result has no parent; refusing it lets
  // callers create parent_path() without a check of their own.
  if (!target.has_parent_path()) return std::nullopt;
  return target;
}

std::expected<std::uint64_t, std::string> write_publisher_backup_stream(const fs::path& namespace_root,
                                                                        const fs::path& output_path,
                                                                        ByteView manifest_bytes,
                                                                        std::string_view passphrase,
                                                                        std::span<const StreamFile> files_to_copy,
                                                                        files::FileOps& ops) {
  // A failed open returns before the removal below is reached, so a file that already stood at
  // `output_path` is not deleted.
  auto fd = ops.open(output_path, files::OpenMode::CreateNew);
  if (!fd) return text_of(fd.error());
  auto written = write_stream(ops, namespace_root, output_path, *fd, manifest_bytes, passphrase, files_to_copy);
  // Everything was closed on the way out; a failed export leaves no partial backup.
  if (!written) (void)ops.remove(output_path);
  return written;
}

// Hashes whatever the file holds up to its end, with no expected length; the caller compares the
// result. An empty file gives the hash of no bytes.
Result<Bytes32> file_sha256(const fs::path& path, files::FileOps& ops) {
  auto fd = ops.open(path, files::OpenMode::Read);
  if (!fd) return fail(fd.error());
  files::FileCloser closer(ops, *fd);
  std::vector<std::uint8_t> block(kStreamCopyBytes);
  crypto::Sha256 sha;
  for (;;) {
    auto n = ops.read(*fd, block);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    sha.update(ByteView(block.data(), *n));
  }
  return sha.finish();
}

// Entry sizes are the only boundaries, so a wrong size or order would hand one file's bytes to
// another. On failure the files already created stay in `restore_dir`; cleaning up is left to the
// caller.
std::expected<void, std::string> extract_backup_stream_files(io::ByteSource& stream, const fs::path& restore_dir,
                                                             std::span<const StreamFile> files_to_write,
                                                             files::FileOps& ops) {
  // Each written file is synced, closed and hashed back on a second thread while the next
  // one is decrypted and written: the sync waits on the disk, the hash on a core the
  // decryption does not use. At most one file is in that second stage at a time, and its
  // failure is reported before anything that went wrong with a later file.
  std::future<std::expected<void, std::string>> finishing;
  // Waits for the pending file, if there is one. get() leaves the future invalid, so a second call
  // returns success instead of waiting again or repeating the error.
  auto finished_before = [&finishing]() -> std::expected<void, std::string> {
    if (!finishing.valid()) return {};
    return finishing.get();
  };
  // Every error of the current file goes through here. If B cannot be written while A is still
  // being hashed, A's result is awaited first, and B's text is returned only if A passed.
  auto failed = [&finished_before](std::string text) -> std::expected<void, std::string> {
    if (auto earlier = finished_before(); !earlier) return earlier;
    return Text(std::move(text));
  };
  // Read a whole stream chunk at a time: a chunk the buffer holds is decrypted straight into it.
  std::vector<std::uint8_t> buffer(vault::kVaultStreamChunkBytes);
  for (const StreamFile& entry : files_to_write) {
    const auto target = path_below(restore_dir, entry.path);
    if (!target) return failed(std::string(kBackupInvalidPath));
    if (auto made = files::create_directories_blocking(target->parent_path()); !made) {
      return failed(made.error().display());
    }
    auto fd = ops.open(*target, files::OpenMode::CreateNew);
    if (!fd) return failed(fd.error().display());
    // Held by pointer so that ownership can move into the second stage; until then an early return
    // releases the descriptor here.
    auto closer = std::make_unique<files::FileCloser>(ops, *fd);
    std::uint64_t copied = 0;
    while (copied < entry.size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry.size - copied));
      auto n = stream.read(std::span(buffer.data(), want));
      if (!n) return failed(n.error().display());
      if (*n == 0) break;
      if (auto written = files::write_all(ops, *fd, ByteView(buffer.data(), *n)); !written) {
        return failed(written.error().display());
      }
      copied += *n;
    }
    if (copied < entry.size) return failed(std::string(kBackupTruncated));
    // The earlier result has to be taken before `finishing` is assigned below, since the
    // assignment would discard it along with any error it holds.
    if (auto earlier = finished_before(); !earlier) return earlier;
    // The task outlives this loop pass, so it owns the closer and has copies of the path and hash.
    // `ops` is shared by reference and is used by both threads at once, which any implementation
    // passed in must allow.
    finishing = std::async(std::launch::async, [&ops, descriptor = *fd, closer = std::move(closer), path = *target,
                                                hash = entry.hash]() -> std::expected<void, std::string> {
      if (auto synced = ops.sync(descriptor); !synced) return text_of(synced.error());
      if (auto closed = closer->close(); !closed) return text_of(closed.error());
      // Opens the file again by path, so the hash covers what the file system returns and not the
      // buffer that was written.
      auto read_back = file_sha256(path, ops);
      if (!read_back) return text_of(read_back.error());
      if (*read_back != hash) return Text(std::string(kBackupCorruptFile));
      return {};
    });
  }
  // The last file has no successor to collect its result, so it is awaited here. An empty list
  // succeeds without touching the stream.
  return finished_before();
}

std::expected<OpenedBackupStream, std::string> open_backup_stream(const fs::path& backup_path,
                                                                 std::string_view passphrase,
                                                                 std::uint64_t max_manifest_bytes,
                                                                 files::FileOps& ops) {
  auto fd = ops.open(backup_path, files::OpenMode::Read);
  if (!fd) return text_of(fd.error());
  auto reader = vault::open_vault_stream(std::make_unique<files::FileSource>(ops, *fd), passphrase);
  if (!reader) return Text(std::string(kBackupPassphraseInvalid));
  std::array<std::uint8_t, 4> length{};
  if (auto read = io::read_exact(*reader, length); !read) return text_of(read.error());
  // Each byte is widened to 64 bits before the shift, so a top byte of 0x80 or more cannot reach
  // the sign bit of an int. 00 00 01 2C gives 300.
  const std::uint64_t n = (std::uint64_t{length[0]} << 24) | (std::uint64_t{length[1]} << 16) |
                          (std::uint64_t{length[2]} << 8) | std::uint64_t{length[3]};
  // Checked before the allocation below, because four bytes can announce almost 4 GiB.
  if (n == 0 || n > max_manifest_bytes) return Text(std::string(kBackupManifestInvalid));
  Bytes manifest(static_cast<std::size_t>(n));
  if (auto read = io::read_exact(*reader, manifest); !read) return text_of(read.error());
  return OpenedBackupStream{std::move(*reader), std::move(manifest)};
}

// Call it only once every listed file has been read, since any byte left over counts as trailing
// data. It consumes the reader, so `stream` cannot be read afterwards.
std::expected<void, std::string> finish_backup_stream(OpenedBackupStream&& stream) {
  std::array<std::uint8_t, 1> extra{};
  auto more = stream.reader.read(extra);
  if (!more) return text_of(more.error());
  if (*more != 0) return Text(std::string(kBackupTrailingData));
  auto input = vault::check_vault_stream_complete(std::move(stream.reader));
  if (!input) return text_of(input.error());
  return {};
}

}  // namespace ruded::backup
