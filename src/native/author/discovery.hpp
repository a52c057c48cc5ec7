// Discovery announcements: the signed catalogue entry that tells a discovery index one
// published chapter of this publisher can be fetched from its onion service, and the
// checks every announcement passes before it is sent.
//
// Pure functions; the record is only read; any thread.
#pragma once

#include <string_view>

namespace ruded::author {

inline constexpr std::string_view kInvalidAnnouncement = "invalid discovery announcement metadata or publisher binding";

// True when the text is empty after trimming Unicode white space, differs from its trimmed
// form, or has more than 256 characters (Unicode scalar values).
[[nodiscard]] bool is_invalid_short_text(std::string_view text);

}  // namespace ruded::author
