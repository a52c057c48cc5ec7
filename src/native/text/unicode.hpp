// UTF-8 and Unicode helpers used by every text check of the core. There is exactly one
// trim (Unicode White_Space at both ends): whatever signs a text and whatever checks it
// later must agree byte for byte on what "trimmed" means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"

namespace ruded::text {

// True for the 25 code points with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
[[nodiscard]] inline bool is_valid_utf8(ByteView bytes) { return is_valid_utf8(as_text(bytes)); }

// Decodes the scalar starting at `offset`; returns it and advances `offset`, or nullopt
// (leaving `offset` unchanged) when the bytes there are not a well-formed sequence.
[[nodiscard]] std::optional<char32_t> decode_scalar(std::string_view bytes, std::size_t& offset);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Lossy display: each maximal invalid subpart becomes one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] inline std::string utf8_lossy(ByteView bytes) { return utf8_lossy(as_text(bytes)); }

// Number of Unicode scalar values in well-formed UTF-8.
[[nodiscard]] std::size_t scalar_count(std::string_view utf8);

// Removes White_Space from both ends; the view points into the input.
[[nodiscard]] std::string_view trim_white_space(std::string_view utf8);
[[nodiscard]] std::string_view trim_white_space_start(std::string_view utf8);
[[nodiscard]] std::string_view trim_white_space_end(std::string_view utf8);

}  // namespace ruded::text
