// Addresses of files the user picked, as the pages send them back: a plain path, or a URL
// (a "file" URL from a desktop dialog, a "content" URL from a mobile document picker). Read
// the way the shell's file-system layer reads them, so every command classifies one text the
// same way. Pure functions; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ruded::app {

struct PickedAddress {
  enum class Kind { Path, Url };
  Kind kind = Kind::Path;
  std::string text;    // as given
  std::string scheme;  // lower-case; Url only
};

// A URL when the text parses as a URI with a scheme longer than one character; otherwise a
// plain path (so "C:\x" and "C:/x" are paths).
[[nodiscard]] PickedAddress parse_picked_address(std::string_view text);

// The local path a "file" URL names: no host (or "localhost"), an absolute path, no NUL
// once percent-decoded; otherwise "invalid file URL".
[[nodiscard]] std::expected<std::filesystem::path, std::string> file_url_to_path(std::string_view url);

}  // namespace ruded::app
