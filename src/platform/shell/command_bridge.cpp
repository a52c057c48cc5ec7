#include "platform/shell/detail/shell_state.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "platform/shell/bridge_message.hpp"

namespace ruded::platform::detail {

namespace {

// Sends one reply to the page; on the main thread. The reply may hold a secret (the
// export's recovery key): its text stays in wiping storage until the page's string is made.
void return_reply(WebKitScriptMessageReply* reply, JSCContext* js, const app::commands::Reply& answer) {
  crypto::SecureBuffer text;
  text.reserve(answer.text.size() + 1);
  text.push_back(answer.ok ? 'o' : 'e');
  text.append(as_bytes(answer.text.view()));
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  JSCContext* js = jsc_value_get_context(value);
  // Only the application's own pages may call commands.
  if (!state->page_is_app) {
    return_reply(reply, js,
                 {false, crypto::SecureString("Commands are available only to the application's own pages.")});
    return TRUE;
  }

  std::string name;
  app::commands::CommandPayload payload;
  bool readable = false;
  if (jsc_value_is_string(value)) {
    // The message may hold a passphrase: it is wiped once its arguments are copied out.
    if (gchar* text = jsc_value_to_string(value)) {
      const std::size_t size = std::strlen(text);
      if (auto message = read_bridge_message({text, size})) {
        name = std::move(message->name);
        payload = std::move(message->arguments);
        readable = true;
      }
      crypto::wipe(text, size);
      g_free(text);
    }
  }
  if (!readable) {
    return_reply(reply, js, {false, crypto::SecureString("The command call is not readable.")});
    return TRUE;
  }

  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  app::commands::ReplyChannel channel(name, [reply, js](app::commands::Reply answer) {
    on_main_thread([reply, js, answer = std::move(answer)] {
      return_reply(reply, js, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  app::commands::CommandCall call{std::move(name), std::move(payload), std::move(channel)};
  if (!state->handler || !state->handler(call)) {
    call.reply.send_error(app::commands::command_not_found(call.name));
  }
  return TRUE;
}

}  // namespace ruded::platform::detail
