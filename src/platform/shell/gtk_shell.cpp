#include "platform/shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "app/shell/exit_request.hpp"
#include "platform/data_directory.hpp"
#include "platform/shell/app_origin.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/detail/shell_state.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/test_hooks.hpp"

namespace ruded::platform {

namespace detail {

void on_main_thread(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace detail

namespace {

using detail::on_asset_request;
using detail::on_bridge_message;
using detail::on_create;
using detail::on_decide_policy;
using detail::on_ipc_request;
using detail::on_main_thread;
using detail::on_permission_request;
using detail::on_uri_changed;

// The webview asks to close (an automation session ending, say): the window goes with it.
void on_webview_close(WebKitWebView*, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  if (state->window != nullptr) gtk_widget_destroy(state->window);
}

// A second launch on the data folder asks for the window.
void on_activate(GApplication*, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  if (state->window == nullptr) return;
  gtk_window_present(GTK_WINDOW(state->window));
  note_window_presented();
}

// From here on a second launch is not answered: it waits until this process has ended and
// its lock is free, instead of being told the closing window was shown.
void release_application(GtkShell::State& state) {
  if (state.application == nullptr) return;
  g_signal_handlers_disconnect_by_data(state.application, &state);
  g_object_unref(state.application);
  state.application = nullptr;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  release_application(*state);
  state->window_open = false;
  state->window = nullptr;
  app::set_exit_handler({});
  state->webview = nullptr;
  gtk_main_quit();
}

// The window is the application's from now on: a registration that finds the id taken (a
// copy of this folder that is ending) or no session bus leaves the window on its own.
void register_application(GtkShell::State& state, const std::filesystem::path& data_directory) {
  const std::string id = application_id_for(data_directory);
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &state);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error) ||
      g_application_get_is_remote(G_APPLICATION(application))) {
    g_clear_error(&error);
    g_signal_handlers_disconnect_by_data(application, &state);
    g_object_unref(application);
    return;
  }
  gtk_application_add_window(application, GTK_WINDOW(state.window));
  state.application = application;
}

}  // namespace

GtkShell::GtkShell() : state_(std::make_unique<State>()) {}

GtkShell::~GtkShell() { release_application(*state_); }

void* GtkShell::webview() const { return state_->webview; }

std::expected<void, std::string> GtkShell::create(const app::context::AppContext& context,
                                                  const std::filesystem::path& data_directory,
                                                  app::CommandHandler handler) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  State& state = *state_;
  state.context = &context;
  state.handler = std::move(handler);

  // Website data (local storage and the rest) persists under the data directory; the cache,
  // which can be made again, goes to the cache directory (under the data directory only when
  // there is none). Earlier versions kept it under the data directory, where it is removed:
  // it is only a cache, and that name was never anything else.
  const std::filesystem::path old_cache = data_directory / "webview-cache";
  std::filesystem::path cache_path = old_cache;
  if (auto cache_root = ensure_cache_directory()) {
    cache_path = web_cache_directory(*cache_root, data_directory);
    std::error_code ignored;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(old_cache, ignored))) {
      std::filesystem::remove_all(old_cache, ignored);
    }
  }
  const std::string data_dir = (data_directory / "webview").string();
  const std::string cache_dir = cache_path.string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  state.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(state.web_context, scheme.c_str(), on_asset_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.web_context);
  // Secure: the clipboard and the other secure-context interfaces need it. Not "local":
  // WebKit then refuses the pages' own fetches and their blob: images.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Calls that carry bytes (a page's source chunks) are posted to the IPC scheme with the bytes
  // as the body: the script message handler hands typed arrays over as plain objects of numbers.
  webkit_web_context_register_uri_scheme(state.web_context, "ipc", on_ipc_request, &state, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

  state.content = webkit_user_content_manager_new();
  const std::string allow = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string script(kBridgeScript);
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(state.content, bridge);
  webkit_user_script_unref(bridge);
  const std::string handler_signal = "script-message-with-reply-received::" + std::string(kBridgeMessageHandler);
  g_signal_connect(state.content, handler_signal.c_str(), G_CALLBACK(on_bridge_message), &state);
  const std::string handler_name(kBridgeMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(state.content, handler_name.c_str(),
                                                                         nullptr);

  state.webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context,
                                               "user-content-manager", state.content, "is-controlled-by-automation",
                                               automation_build() ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(state.webview);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(state.webview, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(state.webview, "create", G_CALLBACK(on_create), &state);
  g_signal_connect(state.webview, "permission-request", G_CALLBACK(on_permission_request), &state);
  g_signal_connect(state.webview, "close", G_CALLBACK(on_webview_close), &state);
  g_signal_connect(state.webview, "notify::uri", G_CALLBACK(on_uri_changed), &state);
  install_test_hooks(state.web_context, state.content, state.webview,
                     [this](std::string event, std::string body) { (void)emit(event, std::move(body)); });

  const app::context::WindowConfig& config = context.window;
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(config.title);
  const std::string role(config.label);
  gtk_window_set_title(GTK_WINDOW(state.window), title.c_str());
  gtk_window_set_role(GTK_WINDOW(state.window), role.c_str());
  gtk_widget_set_name(state.window, role.c_str());
  gtk_window_set_default_size(GTK_WINDOW(state.window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(state.window), config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(state.window), config.decorations ? TRUE : FALSE);
  // The minimum holds for the content: the webview cannot be allocated less, and window
  // managers are told through the geometry hints.
  gtk_widget_set_size_request(GTK_WIDGET(state.webview), config.min_width, config.min_height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(state.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  const app::context::WindowIcon& icon = context.icon;
  GBytes* icon_bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  gtk_window_set_icon(GTK_WINDOW(state.window), pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(icon_bytes);

  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.webview));
  g_signal_connect(state.window, "destroy", G_CALLBACK(on_window_destroy), &state);
  register_application(state, data_directory);
  state.window_open = true;
  // An update installation ends the program: the window goes, and with it the event loop.
  app::set_exit_handler([state_ptr = &state] {
    on_main_thread([state_ptr] {
      if (state_ptr->window != nullptr) gtk_widget_destroy(state_ptr->window);
    });
  });

  const std::string start = page_uri(config.start_page);
  webkit_web_view_load_uri(state.webview, start.c_str());
  gtk_widget_show_all(state.window);
  gtk_window_present(GTK_WINDOW(state.window));
  return {};
}

void GtkShell::run_loop() {
  if (state_->window_open) gtk_main();
}

std::expected<void, std::string> GtkShell::run(const app::context::AppContext& context,
                                               const std::filesystem::path& data_directory,
                                               app::CommandHandler handler) {
  auto created = create(context, data_directory, std::move(handler));
  if (!created) return created;
  run_loop();
  return {};
}

std::expected<void, std::string> GtkShell::emit(std::string_view event, std::string body) {
  if (!state_->window_open) return std::unexpected(std::string("the application window is closed"));
  // The body travels as a string literal and is parsed by the page, so no text of it is
  // ever evaluated as script.
  std::string script = "window.__rudedDeliver&&window.__rudedDeliver(";
  script += nlohmann::json(std::string(event)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  script += ',';
  script += nlohmann::json(std::move(body)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  script += ')';
  State* state = state_.get();
  on_main_thread([state, script = std::move(script)] {
    if (state->webview == nullptr) return;
    webkit_web_view_evaluate_javascript(state->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

void GtkShell::choose_save_path(app::SaveDialogRequest request,
                                std::function<void(std::optional<std::filesystem::path>)> done) {
  State* state = state_.get();
  on_main_thread([state, request = std::move(request), done = std::move(done)]() mutable {
    if (auto scripted = scripted_save_answer(request.suggested_name)) {
      done(std::move(*scripted));
      return;
    }
    if (state->window == nullptr) {
      done(std::nullopt);
      return;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Save", GTK_WINDOW(state->window), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.suggested_name.c_str());
    if (!request.filter_name.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();  // owned by the chooser once added
      gtk_file_filter_set_name(filter, request.filter_name.c_str());
      const std::string pattern = "*." + request.extension;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* pending = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* callback = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = std::filesystem::path(file);
                           g_free(file);
                         }
                       }
                       (*callback)(std::move(chosen));
                       delete callback;
                       g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace ruded::platform
