/*
 * Answers WebKit's requests for the application's pages from the assets held in the shell's state.
 * A request passes the origin check, then the path lookup, and its bytes leave through a memory
 * stream with their media type and, when the asset has one, a content security policy. A foreign
 * address and an unknown path both end in the same empty 404, and each route finishes the request
 * once.
 */
#include "platform/shell/detail/shell_state.hpp"

#include <string>
#include <utility>

#include "platform/shell/app_origin.hpp"

namespace ruded::platform::detail {

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response and the request hold references of their own, so only the local ones are dropped
  // here.
  g_object_unref(response);
  g_object_unref(empty);
}

}  // namespace

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const GtkShell::State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_origin_uri(uri)) {
    finish_not_found(request);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = state->context->assets.serve(path != nullptr ? path : "");
  if (!served) {
    finish_not_found(request);
    return;
  }
  // Read before the move below, which may leave the served body empty.
  const gsize size = served->body.size();
  auto* body = new Bytes(std::move(served->body));
  // GBytes points into the heap-held body without copying it. WebKit may still read the stream
  // after this function returns, so the body is deleted only with the last reference to the bytes.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer b) { delete static_cast<Bytes*>(b); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string media_type(served->media_type);
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", media_type.c_str());
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace ruded::platform::detail
