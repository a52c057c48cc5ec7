// ASCII letter case: "A" to "Z" fold to "a" to "z", every other byte (digits, punctuation,
// UTF-8 sequences) stays as it is. This is the folding of protocol texts (schemes, host
// names, header names, hexadecimal digits, EVM addresses) where the rule is ASCII by
// definition; texts a person wrote are lower-cased by unicode_lower_case (lower_case.hpp).
// Pure; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace ruded::text {

[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] inline std::string ascii_lower_case(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return lowered;
}

// Equal after ASCII folding (so of equal length).
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

[[nodiscard]] constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace ruded::text
