#include "platform/shell/detail/shell_state.hpp"

#include "platform/shell/app_origin.hpp"

namespace ruded::platform::detail {

namespace {

void launch_external(const char* uri) {
  // The desktop chooses the handler (the system browser for https, the registered
  // application for the app-link scheme); a missing handler changes nothing here.
  g_app_info_launch_default_for_uri_async(
      uri, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_clear_error(&error);
      },
      nullptr);
}

}  // namespace

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool user_initiated = clicked || (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
                                          webkit_navigation_action_is_user_gesture(action));
  const NavigationVerdict verdict = classify_navigation(uri != nullptr ? uri : "", user_initiated);
  // A new window is never opened: the one window shows the application's pages.
  if (verdict == NavigationVerdict::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (verdict == NavigationVerdict::OpenInBrowser || verdict == NavigationVerdict::OpenAppLink) {
    launch_external(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // The pages need no device, location or notification access.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_uri_changed(WebKitWebView* webview, GParamSpec*, gpointer data) {
  const char* uri = webkit_web_view_get_uri(webview);
  static_cast<GtkShell::State*>(data)->page_is_app = uri != nullptr && is_app_origin_uri(uri);
}

}  // namespace ruded::platform::detail
