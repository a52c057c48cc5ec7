// A ByteSink and a ByteSource over an open descriptor of FileOps, for the streaming code that
// writes or reads whole files without holding them in memory (the backup export and import).
// Each owns its descriptor from construction and closes it when closed or destroyed; writes
// smaller than the buffer are gathered, larger ones go straight to the file.
//
// Blocking, like FileOps: use on the blocking pool, by one thread at a time. Errors are the
// FileOps errors, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/file_ops.hpp"
#include "native/io/byte_stream.hpp"

namespace ruded::files {

inline constexpr std::size_t kFileStreamBufferBytes = 8'192;

class FileSink final : public io::ByteSink {
 public:
  FileSink(FileOps& ops, int fd) : ops_(ops), fd_(fd), buffer_(kFileStreamBufferBytes) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override;

  [[nodiscard]] Result<void> write(ByteView bytes) override;
  // Writes out what is buffered.
  [[nodiscard]] Result<void> flush() override;
  // flush(), then the data and metadata to the storage device.
  [[nodiscard]] Result<void> sync();
  // Closes the descriptor (once); close's own error is returned.
  [[nodiscard]] Result<void> close();

 private:
  FileOps& ops_;
  int fd_;
  Bytes buffer_;
  std::size_t filled_ = 0;
};

class FileSource final : public io::ByteSource {
 public:
  FileSource(FileOps& ops, int fd) : ops_(ops), fd_(fd), buffer_(kFileStreamBufferBytes) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out) override;
  [[nodiscard]] Result<void> close();

 private:
  FileOps& ops_;
  int fd_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ruded::files
