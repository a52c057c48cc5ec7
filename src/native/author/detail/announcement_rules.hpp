// The text rules of a discovery announcement's entry (discovery.cpp applies them in order).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ruded::author::detail {

inline constexpr std::size_t kMaxAnnouncementTags = 16;
inline constexpr std::size_t kMaxAnnouncementTagBytes = 64;
inline constexpr std::size_t kMaxAnnouncementNameBytes = 256;
inline constexpr std::size_t kMaxAnnouncementTitleBytes = 512;

// Not empty, equal to its own trimmed form, and at most `max_bytes` bytes.
[[nodiscard]] bool is_announcement_text(std::string_view text, std::size_t max_bytes);

// At most 16 tags, each equal to its trimmed form; trimmed and Unicode lower-cased they are
// pairwise distinct and 1 to 64 bytes long each.
[[nodiscard]] bool are_announcement_tags(std::span<const std::string> tags);

// One of "en", "vi", "ja", "ko", "zh-Hans", exactly.
[[nodiscard]] bool is_content_language(std::string_view language);

}  // namespace ruded::author::detail
