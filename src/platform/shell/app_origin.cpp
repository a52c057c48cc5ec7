/*
 * Builds page addresses under the application's origin and decides where a navigation may go. URIs
 * are parsed by GLib and compared part by part, not by text prefix. The origin check runs first,
 * so the application's own pages pass whoever started the navigation.
 */
#include "platform/shell/app_origin.hpp"

#include <glib.h>

#include <memory>

namespace ruded::platform {
namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::unique_ptr<GUri, UriDeleter> parse(std::string_view text) {
  // g_uri_parse needs null-terminated text, which a string_view does not promise.
  const std::string copy(text);
  return std::unique_ptr<GUri, UriDeleter>(g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

bool equals(const char* value, std::string_view expected) { return value != nullptr && expected == value; }

}  // namespace

std::string page_uri(std::string_view page) {
  std::string uri(kPageOrigin);
  uri += '/';
  uri += page;
  return uri;
}

bool is_app_origin_uri(std::string_view uri) {
  const auto parsed = parse(uri);
  return parsed && equals(g_uri_get_scheme(parsed.get()), kPageScheme) &&
         equals(g_uri_get_host(parsed.get()), kPageHost) && g_uri_get_port(parsed.get()) == -1 &&
         g_uri_get_userinfo(parsed.get()) == nullptr;
}

NavigationVerdict classify_navigation(std::string_view uri, bool user_initiated) {
  if (is_app_origin_uri(uri)) return NavigationVerdict::Allow;
  const auto parsed = parse(uri);
  if (!parsed || !user_initiated) return NavigationVerdict::Refuse;
  // GUri lower-cases the scheme.
  const char* scheme = g_uri_get_scheme(parsed.get());
  // The host can be null or empty, and neither is handed to the browser.
  if (equals(scheme, "https") && g_uri_get_host(parsed.get()) != nullptr && *g_uri_get_host(parsed.get()) != '\0') {
    return NavigationVerdict::OpenInBrowser;
  }
  if (equals(scheme, kAppLinkScheme)) return NavigationVerdict::OpenAppLink;
  return NavigationVerdict::Refuse;
}

}  // namespace ruded::platform
