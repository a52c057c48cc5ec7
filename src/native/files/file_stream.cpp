/*
 * Puts a fixed buffer between byte-stream callers and a FileOps descriptor. The sink gathers small
 * writes and drains them in order; the source refills when its buffer is used up. Neither closing
 * nor destroying a sink flushes it, so flush() or sync() must come first.
 */
#include "native/files/file_stream.hpp"

#include <algorithm>
#include <cstring>

namespace ruded::files {

FileSink::~FileSink() {
  if (fd_ >= 0) (void)ops_.close(fd_);
}

Result<void> FileSink::write(ByteView bytes) {
  // With 8,000 bytes held, 192 more fit exactly; 193 cause a flush first, which keeps the bytes in
  // order.
  if (filled_ + bytes.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + filled_, bytes.data(), bytes.size());
    filled_ += bytes.size();
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= buffer_.size()) return write_all(ops_, fd_, bytes);
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  filled_ = bytes.size();
  return {};
}

Result<void> FileSink::flush() {
  if (filled_ == 0) return {};
  if (auto written = write_all(ops_, fd_, ByteView(buffer_.data(), filled_)); !written) return written;
  filled_ = 0;
  return {};
}

Result<void> FileSink::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  return ops_.sync(fd_);
}

Result<void> FileSink::close() {
  const int fd = fd_;
  // Cleared before closing, so a second close() or the destructor cannot close a number the system
  // has since reused.
  fd_ = -1;
  if (fd < 0) return {};
  return ops_.close(fd);
}

FileSource::~FileSource() {
  if (fd_ >= 0) (void)ops_.close(fd_);
}

Result<std::size_t> FileSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // A large request bypasses the buffer.
    if (out.size() >= buffer_.size()) return ops_.read(fd_, out);
    auto n = ops_.read(fd_, buffer_);
    if (!n) return fail(n.error());
    begin_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  // Gives what is buffered without topping it up: with 100 bytes left, a request for 500 returns
  // 100. A short count is therefore not the end of the file; 0 for a non-empty request is.
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<void> FileSource::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd < 0) return {};
  return ops_.close(fd);
}

}  // namespace ruded::files
