/*
 * Splits a command call into its name and arguments, from either the length-prefixed message or
 * the IPC address. Malformed input gives nullopt; whether the arguments are valid JSON is not
 * checked here.
 */
#include "platform/shell/bridge_message.hpp"

#include <utility>

namespace ruded::platform {

namespace {

constexpr std::string_view kIpcPrefix = "ipc://localhost/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two digits after the "%": in "a%4", i is 1 and 3 >= 3 fails. "%2F" gives 2
    // and 15, which join to "/".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>((high << 4) | low));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<BridgeMessage> read_bridge_message(std::string_view message) {
  const std::size_t colon = message.find(':');
  // At most nine digits keep the length below 1,000,000,000, so the sum below cannot overflow.
  if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
  std::size_t length = 0;
  for (const char c : message.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  // For "4:save{}" 6 bytes follow the colon and 4 fit, giving "save" and "{}".
  if (length > message.size() - colon - 1) return std::nullopt;
  return BridgeMessage{std::string(message.substr(colon + 1, length)),
                       crypto::SecureString(message.substr(colon + 1 + length))};
}

std::optional<BridgeMessage> read_ipc_address(std::string_view uri) {
  if (!uri.starts_with(kIpcPrefix)) return std::nullopt;
  uri.remove_prefix(kIpcPrefix.size());
  const std::size_t question = uri.find('?');
  // Split before decoding, so an encoded "%3F" stays part of the name.
  auto name = percent_decoded(uri.substr(0, question));
  if (!name || name->empty()) return std::nullopt;
  // Starts as empty text, so a missing "?" means no arguments, while nullopt means a malformed
  // escape.
  std::optional<std::string> arguments = std::string();
  if (question != std::string_view::npos) arguments = percent_decoded(uri.substr(question + 1));
  if (!arguments) return std::nullopt;
  return BridgeMessage{std::move(*name), crypto::SecureString(*arguments)};
}

}  // namespace ruded::platform
