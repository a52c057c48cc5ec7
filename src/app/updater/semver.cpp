/*
 * Turns version texts into SemanticVersion values and puts them in a strict order. Parsing cuts
 * the text from the back, first the build part, then the pre-release part, and reads what is left
 * as three numbers; a bad piece makes the whole text nullopt. Comparison goes the other way, from
 * the core numbers through pre-release to build, and stops at the first difference. Both lists
 * share compare_identifier, so numeric and alphanumeric identifiers rank alike in each. No state
 * is kept.
 */
#include "app/updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace ruded::app::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

std::optional<std::uint64_t> parse_core_number(std::string_view s) {
  // "0" is allowed but "01" is not. The digit test also keeps out a sign or an empty part.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports an error for a value of 2^64 or more, so an overlong number is refused, not
  // wrapped.
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits at '.'; every identifier must be non-empty and of the identifier characters.
std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // An empty part covers an empty list, a leading or trailing dot and two dots in a row: "",
    // ".a", "a." and "a..b" all fail.
    if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return std::nullopt;
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers of any length compare by value: leading zeros (allowed in build
// metadata) are set aside, then the longer number is the larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For an identifier of zeros alone, find_first_not_of gives npos and min turns it into the full
  // length, so "0" and "000" both become empty and compare equal.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  // With equal lengths and no leading zeros, bytewise order is numeric order, so no conversion
  // that could overflow is needed.
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // Reached when all shared positions are equal: "alpha" comes before "alpha.1".
  return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& identifiers) {
  std::string out;
  for (const auto& identifier : identifiers) {
    if (!out.empty()) out += '.';
    out += identifier;
  }
  return out;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part must be cut off first, since it may contain '-': in "1.0.0+a-b" that hyphen
  // does not begin a pre-release. A second '+' lands in the build part and fails as a wrong
  // character.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = split_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The first '-' begins the pre-release and later ones belong to its identifiers, so "1.0.0-a-b"
  // has the single identifier "a-b".
  const auto minus = text.find('-');
  if (minus != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(minus + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, minus);
  }
  std::uint64_t* const numbers[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_core_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *numbers[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0 comes after 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto c = compare_identifier_lists(a.pre_release, b.pre_release); c != 0) return c;
  // npm's compareBuild: the first pair of identifiers whose texts differ decides, when it
  // orders them; a tie there ("001" and "1") goes to the whole texts bytewise.
  for (std::size_t i = 0;; ++i) {
    // One list has ended with no difference so far. "+1" comes before "+1.2", and no build at all
    // comes before either.
    if (i == a.build.size() || i == b.build.size()) {
      if (a.build.size() != b.build.size()) return a.build.size() <=> b.build.size();
      return std::strong_ordering::equal;
    }
    if (a.build[i] == b.build[i]) continue;
    if (const auto c = compare_identifier(a.build[i], b.build[i]); c != 0) return c;
    // "+001" and "+1.0" tie by value at their first identifiers; the whole texts then decide, and
    // "001" sorts before "1.0".
    return joined(a.build).compare(joined(b.build)) <=> 0;
  }
}

}  // namespace ruded::app::updater
