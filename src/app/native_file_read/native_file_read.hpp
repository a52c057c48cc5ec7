// The native file read commands: a page that cannot read a picked file itself (a "content"
// address from a mobile document picker) reads it through the core: stat, begin (a read
// token), chunks of at most 512 KiB in order, and always a discard at the end. On the desktop
// the file-system layer refuses content addresses, so stat and begin always end in an error
// there; the commands still answer.
//
// stat_native_file, the open and table steps of begin and the whole of a chunk read run on
// the runtime's blocking pool; discard is synchronous (run inline by the dispatcher) and waits
// for a chunk read in progress. Texts are the commands' error sentences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/files/file_chunk.hpp"
#include "app/files/file_system.hpp"
#include "app/state/native_file_read_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

inline constexpr std::size_t kMaxNativeFileReads = 8;
inline constexpr std::size_t kNativeFileMeasuringBlockBytes = 16'384;
inline constexpr std::string_view kNativeFileReadTokenPrefix = "native-file-";

// Accepts only a URL of the scheme "content" (any letter case); otherwise
// "The selected file URI is invalid.".
[[nodiscard]] std::expected<void, std::string> native_file_path_from_uri(std::string_view text);

// The size of an open file: its metadata length, or, when that is 0 (unknown), the bytes
// counted by reading it in 16 KiB blocks. Over the native import limit:
// "The selected file exceeds the native import size limit.".
[[nodiscard]] std::expected<std::uint64_t, std::string> measure_native_file(PickedFile& file);

// The JSON number answer of stat_native_file.
[[nodiscard]] async::awaitable<std::expected<std::uint64_t, std::string>> stat_native_file(FileSystem& file_system,
                                                                                          std::string path);

// Opens the file and answers its read token ("native-file-<n>").
[[nodiscard]] async::awaitable<std::expected<std::string, std::string>> begin_native_file_read(
    NativeFileReadState& state, FileSystem& file_system, std::string path, std::uint64_t expected_size);

// The chunk at `offset`, which must be where the last chunk ended. A failed or final chunk
// ends the read.
[[nodiscard]] async::awaitable<std::expected<FileChunk, std::string>> read_native_file_chunk(
    NativeFileReadState& state, std::string read_token, std::uint64_t offset);

// Ends a read; an unknown token is not an error.
void discard_native_file_read(NativeFileReadState& state, std::string_view read_token);

}  // namespace ruded::app
