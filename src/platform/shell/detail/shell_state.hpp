// What the shell's source files share: its state (the window, the webview and what their
// signal handlers need) and the handlers that gtk_shell.cpp connects to the webview, each
// defined beside its job: the page scheme (asset_scheme.cpp), the command bridge
// (command_bridge.cpp) with its IPC scheme for calls that carry bytes (ipc_scheme.cpp), and
// the navigation policy (navigation_policy.cpp). Main thread only, except on_main_thread.
// Private to src/platform/shell/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>

#include "platform/shell/gtk_shell.hpp"

namespace ruded::platform {

struct GtkShell::State {
  const app::context::AppContext* context = nullptr;
  app::CommandHandler handler;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Registered under the data folder's application id while the window is open, so a second
  // launch on the folder presents this window (single_instance.hpp); null when the session bus
  // could not be used.
  GtkApplication* application = nullptr;
  // Whether the page shown is of the application's origin; follows the webview's URI.
  bool page_is_app = false;
  // Read from any thread: whether events and dialogs still have a window to go to.
  std::atomic<bool> window_open{false};
};

namespace detail {

// Runs `work` on the main loop: at once when called there, otherwise queued. Any thread.
void on_main_thread(std::function<void()> work);

// The page scheme's handler: the packed asset at the request's path, with its media type
// and content-security policy, or 404 for anything else. `data` is the State.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data);

// The IPC scheme's handler: one command call that carries bytes, posted by the application's
// own pages with the bytes as the body, answered once its command completes. `data` is the State.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);
// The command bridge's script message handler: one command call of the application's own
// pages, answered through the reply once its command completes. `data` is the State.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

// Navigation: the application's pages stay in the window, a user's links to the web or to
// the app-link scheme go to the desktop, anything else is refused; no new window, no
// permission. on_uri_changed keeps State::page_is_app current.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
void on_uri_changed(WebKitWebView* webview, GParamSpec*, gpointer data);

}  // namespace detail

}  // namespace ruded::platform
