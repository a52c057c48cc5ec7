// The content-security policy of the pages. Everything defaults to the application's own
// origin; connections go to the own origin and blob: URLs; styles may be inline; scripts
// only as files of the own origin; images from the own origin and blob: URLs (never data:).
// The command bridge is a script message, so no IPC endpoint needs admitting.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ruded::app::context {

// The configured directives, in order, as the context holds them.
inline constexpr std::string_view kPolicyDirectives[] = {
    "default-src 'self'",
    "connect-src 'self' ipc: blob:",
    "style-src 'self' 'unsafe-inline'",
    "script-src 'self'",
    "img-src 'self' blob:",
};

// The header value for one HTML answer: the directives joined by "; ", with the given
// script hash sources appended to script-src.
[[nodiscard]] std::string content_security_policy(std::span<const std::string_view> script_hash_sources);

}  // namespace ruded::app::context
