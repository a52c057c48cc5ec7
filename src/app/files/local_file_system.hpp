// The desktop FileSystem: plain paths and "file" URLs name local files; any other URL is
// refused with "cannot use a URL to load files on desktop and iOS" (the desktop has no
// document providers). Stateless; any thread, blocking.
#pragma once

#include "app/files/file_system.hpp"

namespace ruded::app {

inline constexpr std::string_view kUrlRefusedOnDesktop = "cannot use a URL to load files on desktop and iOS";

class LocalFileSystem final : public FileSystem {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<PickedFile>, std::string> open_for_reading(
      std::string_view address) override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> local_path(std::string_view address) override;
};

}  // namespace ruded::app
