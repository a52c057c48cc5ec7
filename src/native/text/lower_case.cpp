#include "native/text/lower_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>

#include "native/text/unicode.hpp"

namespace ruded::text {

std::optional<std::string> unicode_lower_case(std::string_view utf8) {
  // ICU would silently turn a malformed sequence into U+FFFD; a text that is not UTF-8 has
  // no lower case.
  if (!is_valid_utf8(utf8) || utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  if (text.isBogus()) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace ruded::text
