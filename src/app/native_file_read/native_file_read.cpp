/*
 * Measures files picked through "content" URLs and reads them chunk by chunk.
 * begin_native_file_read opens a file and enters it in a shared table under a new token;
 * read_native_file_chunk looks the token up and reads the next piece. The entry goes with the last
 * chunk, the first error or a discard. Offsets must follow on from one another, because a picked
 * file can only be read forwards. The coroutines do their file access on the blocking pool.
 */
#include "app/native_file_read/native_file_read.hpp"

#include <array>
#include <limits>
#include <utility>

#include "app/files/picked_address.hpp"
#include "native/encoding/base64.hpp"
#include "native/error/refuse.hpp"
#include "native/io/byte_stream.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/transfer_limits.hpp"

namespace ruded::app {

namespace {

constexpr std::string_view kInvalidUri = "The selected file URI is invalid.";
constexpr std::string_view kInvalidMetadata = "The selected file has invalid metadata.";
constexpr std::string_view kTooLarge = "The selected file exceeds the native import size limit.";
constexpr std::string_view kChanged = "The selected file changed while it was being read.";
constexpr std::string_view kTooManyReads = "Too many native file reads are active.";
constexpr std::string_view kNoLongerActive = "The native file read is no longer active.";
constexpr std::string_view kUnexpectedEnd = io::kUnexpectedEndText;

constexpr std::uint64_t kLimit = files::kPublisherBackupLimitBytes;

struct ChunkRead {
  Bytes bytes;
  std::uint64_t next_offset = 0;
  bool complete = false;
};

// Reads exactly buffer.size() bytes from the current position.
std::expected<void, std::string> read_exactly(PickedFile& file, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // One read may deliver fewer bytes than asked for, so each round continues behind what is
  // already filled. An end before the buffer is full is an error.
  while (filled < buffer.size()) {
    auto n = file.read(buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return refuse(kUnexpectedEnd);
    filled += *n;
  }
  return {};
}

// Reads the chunk at the entry's position and moves the position only after everything succeeded.
// With a chunk limit of 524288 bytes, a file of 600000 bytes gives 524288 bytes, then 75712 with
// complete set.
std::expected<ChunkRead, std::string> read_native_chunk_at(NativeFileRead& entry, std::uint64_t offset) {
  // The file cannot seek, so a repeated or skipped offset would return bytes from the wrong place.
  // The bound by size also keeps the subtraction below from wrapping.
  if (offset > entry.size || offset != entry.position) return refuse(kChanged);
  const std::uint64_t n = std::min<std::uint64_t>(entry.size - offset, files::kMaxChunkBytes);
  ChunkRead chunk;
  chunk.bytes.resize(static_cast<std::size_t>(n));
  if (auto read = read_exactly(*entry.file, chunk.bytes); !read) return std::unexpected(read.error());
  chunk.next_offset = offset + n;
  chunk.complete = chunk.next_offset == entry.size;
  if (chunk.complete) {
    // The file must end where the page said it would.
    std::array<std::uint8_t, 1> probe{};
    // The probe may use up a byte, which does no harm: the caller drops the entry after a last
    // chunk and after an error alike.
    auto extra = entry.file->read(probe);
    if (!extra) return std::unexpected(extra.error());
    if (*extra != 0) return refuse(kChanged);
  }
  entry.position = chunk.next_offset;
  return chunk;
}

}  // namespace

// Checks the address without returning a path. Plain paths and "file" URLs are refused with the
// same text as malformed ones.
std::expected<void, std::string> native_file_path_from_uri(std::string_view text) {
  const PickedAddress address = parse_picked_address(text);
  if (address.kind != PickedAddress::Kind::Url || address.scheme != "content") return refuse(kInvalidUri);
  return {};
}

// Where the length is unknown, counting leaves the file at its end, so its content can then only
// be read by opening it again.
std::expected<std::uint64_t, std::string> measure_native_file(PickedFile& file) {
  auto length = file.metadata_length();
  if (!length) return std::unexpected(length.error());
  if (*length > 0) {
    if (*length > kLimit) return refuse(kTooLarge);
    return *length;
  }
  // A provider that does not know the size: count it.
  std::array<std::uint8_t, kNativeFileMeasuringBlockBytes> block{};
  std::uint64_t total = 0;
  for (;;) {
    auto n = file.read(block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    // The sum stops at the largest value instead of wrapping round to a small one that would pass
    // the limit check.
    total =
        total > std::numeric_limits<std::uint64_t>::max() - *n ? std::numeric_limits<std::uint64_t>::max() : total + *n;
    if (total > kLimit) return refuse(kTooLarge);
  }
}

async::awaitable<std::expected<std::uint64_t, std::string>> stat_native_file(FileSystem& file_system,
                                                                             std::string path) {
  co_return co_await files::run_blocking_io([&]() -> std::expected<std::uint64_t, std::string> {
    if (auto accepted = native_file_path_from_uri(path); !accepted) return std::unexpected(accepted.error());
    auto file = file_system.open_for_reading(path);
    if (!file) return std::unexpected(file.error());
    // The file closes when this job returns; measuring enters nothing in the table.
    return measure_native_file(**file);
  });
}

async::awaitable<std::expected<std::string, std::string>> begin_native_file_read(NativeFileReadState& state,
                                                                                 FileSystem& file_system,
                                                                                 std::string path,
                                                                                 std::uint64_t expected_size) {
  // These checks need no file, so they run before the blocking pool is used. Refusing zero means a
  // registered read has at least one byte to deliver.
  if (expected_size == 0) co_return refuse(kInvalidMetadata);
  if (expected_size > kLimit) co_return refuse(kTooLarge);
  if (auto accepted = native_file_path_from_uri(path); !accepted) co_return std::unexpected(accepted.error());

  // The table step runs on the blocking pool too: it may wait for a chunk read in progress.
  auto open_and_register = [&, table = state.table]() -> std::expected<std::string, std::string> {
    auto file = file_system.open_for_reading(path);
    if (!file) return std::unexpected(file.error());
    // With a declared size of 100, a reported 100 or 0 is accepted and 99 is refused.
    auto length = (*file)->metadata_length();
    if (!length) return std::unexpected(length.error());
    // 0: the provider does not know; the declared size is taken as it is.
    if (*length > kLimit || (*length != 0 && *length != expected_size)) return refuse(kChanged);

    const std::string token = std::string(kNativeFileReadTokenPrefix) + std::to_string(table->next_token_number++);
    std::lock_guard lock(table->mutex);
    if (table->reads.size() >= kMaxNativeFileReads) return refuse(kTooManyReads);  // the file closes on return
    // The declared size is stored, not the reported one, and decides where the chunks end.
    table->reads.emplace(token, NativeFileRead{std::move(*file), expected_size, 0});
    return token;
  };
  co_return co_await files::run_blocking_io(std::move(open_and_register));
}

async::awaitable<std::expected<FileChunk, std::string>> read_native_file_chunk(NativeFileReadState& state,
                                                                               std::string read_token,
                                                                               std::uint64_t offset) {
  auto read_chunk = [table = state.table, token = std::move(read_token),
                     offset]() -> std::expected<FileChunk, std::string> {
    // Held during the file read as well, so two calls with one token cannot mix up its position
    // and a discard cannot destroy the file in mid-read. Reads of other tokens wait meanwhile.
    std::lock_guard lock(table->mutex);
    auto it = table->reads.find(token);
    if (it == table->reads.end()) return refuse(kNoLongerActive);
    auto chunk = read_native_chunk_at(it->second, offset);
    // A read never continues after an error, and ends with its last chunk.
    if (!chunk || chunk->complete) table->reads.erase(it);
    if (!chunk) return std::unexpected(chunk.error());
    // The chunk owns its bytes, so they are still there after the entry was erased.
    return FileChunk{encoding::base64_encode(chunk->bytes), chunk->next_offset, chunk->complete};
  };
  co_return co_await files::run_blocking_io(std::move(read_chunk));
}

// An unknown token is ignored, so discarding a read that has already ended does nothing. The mutex
// is taken on the calling thread, which may have to wait for a chunk read in progress.
void discard_native_file_read(NativeFileReadState& state, std::string_view read_token) {
  std::lock_guard lock(state.table->mutex);
  auto it = state.table->reads.find(std::string(read_token));
  if (it != state.table->reads.end()) state.table->reads.erase(it);
}

}  // namespace ruded::app
