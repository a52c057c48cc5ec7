// The application's own origin: the pages are served under the custom scheme "ruded-app"
// (registered as secure, so the clipboard and other secure-context interfaces work) with
// the host "author". The "ruded:" scheme is the platform's app-link scheme and is never
// served here; such links go to the desktop's handler of that scheme.
#pragma once

#include <string>
#include <string_view>

namespace ruded::platform {

inline constexpr std::string_view kPageScheme = "ruded-app";
inline constexpr std::string_view kPageHost = "author";
inline constexpr std::string_view kPageOrigin = "ruded-app://author";
inline constexpr std::string_view kAppLinkScheme = "ruded";

// The page's address under the application's origin: "ruded-app://author/<page>".
[[nodiscard]] std::string page_uri(std::string_view page);

enum class NavigationVerdict {
  Allow,          // a page of the application's origin
  OpenInBrowser,  // an https link: the system browser opens it, the webview stays
  OpenAppLink,    // a "ruded:" link: the desktop's handler of the scheme opens it
  Refuse,         // everything else
};

// Where a navigation may go. External links are handed on only for a navigation the user
// started (a link click, or a new window opened from a user gesture); any other attempt
// to leave the application's origin is refused.
[[nodiscard]] NavigationVerdict classify_navigation(std::string_view uri, bool user_initiated);

// True for a URI of the application's own origin (scheme and host, any path).
[[nodiscard]] bool is_app_origin_uri(std::string_view uri);

}  // namespace ruded::platform
