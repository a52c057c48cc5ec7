// The file-system seam of the application layer: how a command reaches a file the user
// picked. The desktop implementation (local_file_system.hpp) accepts plain paths and "file"
// URLs and refuses every other URL; a platform with document providers would open "content"
// URLs here. Tests substitute their own. Implementations are blocking: call them only on the
// blocking pool. Errors are the I/O layer's own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ruded::app {

// An open picked file, read sequentially from its start.
class PickedFile {
 public:
  virtual ~PickedFile() = default;
  // The length the file's metadata reports; 0 where the provider does not know it.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::string> metadata_length() = 0;
  // One read from the current position; 0 at the end.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens a picked-file address read-only (nothing written, created or truncated).
  [[nodiscard]] virtual std::expected<std::unique_ptr<PickedFile>, std::string> open_for_reading(
      std::string_view address) = 0;
  // The local path a picked-file address names, for replacing that file whole.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> local_path(std::string_view address) = 0;
};

}  // namespace ruded::app
