// Unicode lower-casing of UTF-8 text: the full default case mapping of the Unicode
// standard (SpecialCasing's unconditional mappings and the final-sigma rule, no locale
// tailoring), through ICU's root locale. Used where texts must be told apart regardless of
// letter case (discovery tags). Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ruded::text {

// The lower-case form as UTF-8, or nullopt when the input is not well-formed UTF-8 (or ICU
// cannot map it).
[[nodiscard]] std::optional<std::string> unicode_lower_case(std::string_view utf8);

}  // namespace ruded::text
