/*
 * Keeps one process-wide record that the signal callbacks and the free functions share, which is
 * why the signals carry null user data. install_test_hooks comes first, since it stores the view
 * and the emitter that the callbacks read. After that, messages from the page set the scripted
 * save answer or read back the recorded names and count, while the shell's calls to
 * scripted_save_answer and note_window_presented fill them.
 */
#include <nlohmann/json.hpp>

#include <vector>

#include "platform/shell/app_origin.hpp"
#include "platform/shell/test_hooks.hpp"

namespace ruded::platform {
namespace {

struct HookState {
  WebKitWebView* main_view = nullptr;
  TestEmit emit;
  std::optional<std::optional<std::filesystem::path>> save_answer;
  std::vector<std::string> save_requests;
  int presentations = 0;
};

HookState& hooks() {
  static HookState state;
  return state;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return hooks().main_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Ruded Author");
  webkit_application_info_set_version(info, 1, 0, 0);
  // WebKit takes the application info only while the session is being set up, so it is given here,
  // in the automation-started callback.
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

gboolean on_test_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The origin is judged by the address the main view shows now; with no view or no address yet,
  // the message is refused.
  const char* uri = hooks().main_view != nullptr ? webkit_web_view_get_uri(hooks().main_view) : nullptr;
  JSCContext* js = jsc_value_get_context(value);
  if (uri == nullptr || !is_app_origin_uri(uri)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  gchar* text = jsc_value_to_json(value, 0);
  // With exceptions off, bad JSON gives a discarded value that is not an object, so no branch
  // below matches and the reply is null.
  const nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "null", nullptr, false);
  g_free(text);
  nlohmann::json answer = nullptr;
  if (message.is_object() && message.contains("saveDialogAnswer")) {
    const auto& spec = message["saveDialogAnswer"];
    if (spec.is_null()) {
      hooks().save_answer.reset();
    } else if (spec.is_object() && spec.value("cancel", false)) {
      // Fills the outer optional with an empty inner one, which means cancel; assigning nullopt
      // would clear the outer one and bring back the real dialog.
      hooks().save_answer.emplace(std::nullopt);
    } else if (spec.is_object() && spec.contains("path") && spec["path"].is_string()) {
      hooks().save_answer.emplace(std::filesystem::path(spec["path"].get<std::string>()));
    }
    answer = true;
  } else if (message.is_object() && message.contains("saveDialogRequests")) {
    answer = hooks().save_requests;
  } else if (message.is_object() && message.contains("presentations")) {
    answer = hooks().presentations;
  } else if (message.is_object() && message.contains("emit") && message["emit"].is_object()) {
    const auto& spec = message["emit"];
    hooks().emit(spec.value("event", std::string()), spec.value("body", std::string("null")));
    answer = true;
  }
  const std::string json = answer.dump();
  JSCValue* result = jsc_value_new_from_json(js, json.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

}  // namespace

bool automation_build() { return true; }

void install_test_hooks(WebKitWebContext* context, WebKitUserContentManager* content, WebKitWebView* main_view,
                        TestEmit emit) {
  hooks().main_view = main_view;
  hooks().emit = std::move(emit);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  // Connected before the handler is registered, so no message can arrive unheard; the signal
  // detail must equal the registered name.
  g_signal_connect(content, "script-message-with-reply-received::rudedTest", G_CALLBACK(on_test_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "rudedTest", nullptr);
}

void note_window_presented() { ++hooks().presentations; }

std::optional<std::optional<std::filesystem::path>> scripted_save_answer(const std::string& suggested_name) {
  // Recorded before the answer is looked at, so names are kept even when the real dialog is shown.
  hooks().save_requests.push_back(suggested_name);
  return hooks().save_answer;
}

}  // namespace ruded::platform
