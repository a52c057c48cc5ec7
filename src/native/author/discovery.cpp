#include "native/author/discovery.hpp"

#include <set>
#include <string>

#include "native/author/detail/announcement_rules.hpp"
#include "native/text/lower_case.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace detail {

bool is_announcement_text(std::string_view text, std::size_t max_bytes) {
  const std::string_view trimmed = text::trim_white_space(text);
  return !trimmed.empty() && trimmed.size() == text.size() && text.size() <= max_bytes;
}

bool are_announcement_tags(std::span<const std::string> tags) {
  if (tags.size() > kMaxAnnouncementTags) return false;
  std::set<std::string, std::less<>> folded;
  for (const std::string& tag : tags) {
    const std::string_view trimmed = text::trim_white_space(tag);
    if (trimmed.size() != tag.size()) return false;
    auto lower = text::unicode_lower_case(trimmed);
    if (!lower || lower->empty() || lower->size() > kMaxAnnouncementTagBytes) return false;
    if (!folded.insert(std::move(*lower)).second) return false;
  }
  return true;
}

bool is_content_language(std::string_view language) {
  return language == "en" || language == "vi" || language == "ja" || language == "ko" || language == "zh-Hans";
}

}  // namespace detail

bool is_invalid_short_text(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  return trimmed.empty() || trimmed.size() != text.size() || text::scalar_count(text) > 256;
}

}  // namespace ruded::author
