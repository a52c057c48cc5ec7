// Unsigned decimal numbers typed by the author or saved in settings: an optional leading
// "+", then one or more digits 0-9 and nothing else (no sign "-", no white space, no
// separators), any number of leading zeros, and a value that fits the type. Callers trim
// the text first when their rule says so. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ruded::numeric {

[[nodiscard]] std::optional<unsigned __int128> parse_decimal_u128(std::string_view text);
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace ruded::numeric
