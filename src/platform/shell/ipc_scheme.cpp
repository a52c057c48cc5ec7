#include "platform/shell/detail/shell_state.hpp"

#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "native/files/transfer_limits.hpp"
#include "platform/shell/app_origin.hpp"
#include "platform/shell/bridge_message.hpp"

namespace ruded::platform::detail {

namespace {

// More than any command takes: the command checks its own bounds; this only keeps a page from
// making the shell hold an unbounded body.
constexpr gsize kMaxBodyBytes = 2 * files::kMaxChunkBytes;

// The reply as the bridge script reads it, "o" + JSON text or "e" + error, for the page's
// origin (the IPC scheme is another origin to the page's fetch).
void finish(WebKitURISchemeRequest* request, const app::commands::Reply& answer) {
  std::string text(answer.ok ? "o" : "e");
  text.append(answer.text.view());
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The whole body, or nothing when it is missing, unreadable or larger than any call's.
std::optional<Bytes> read_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return Bytes{};
  Bytes out(kMaxBodyBytes + 1);
  gsize read = 0;
  const gboolean ok = g_input_stream_read_all(body, out.data(), out.size(), &read, nullptr, nullptr);
  g_object_unref(body);
  if (!ok || read > kMaxBodyBytes) return std::nullopt;
  out.resize(read);
  return out;
}

}  // namespace

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<GtkShell::State*>(data);
  // Only the application's own pages, in the window's webview, may call commands.
  if (!state->page_is_app || webkit_uri_scheme_request_get_web_view(request) != state->webview) {
    finish(request, {false, crypto::SecureString("Commands are available only to the application's own pages.")});
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto address = uri != nullptr ? read_ipc_address(uri) : std::nullopt;
  auto body = read_body(request);
  if (method == nullptr || std::string_view(method) != "POST" || !address || !body) {
    finish(request, {false, crypto::SecureString("The command call is not readable.")});
    return;
  }

  g_object_ref(request);
  app::commands::ReplyChannel channel(address->name, [request](app::commands::Reply answer) {
    on_main_thread([request, answer = std::move(answer)] {
      finish(request, answer);
      g_object_unref(request);
    });
  });
  app::commands::CommandCall call{
      std::move(address->name),
      app::commands::BytesPayload{std::move(*body), std::string(address->arguments.view())}, std::move(channel)};
  if (!state->handler || !state->handler(call)) {
    call.reply.send_error(app::commands::command_not_found(call.name));
  }
}

}  // namespace ruded::platform::detail
