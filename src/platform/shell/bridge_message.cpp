#include "platform/shell/bridge_message.hpp"

namespace ruded::platform {

std::optional<BridgeMessage> read_bridge_message(std::string_view message) {
  const std::size_t colon = message.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
  std::size_t length = 0;
  for (const char c : message.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (length > message.size() - colon - 1) return std::nullopt;
  return BridgeMessage{std::string(message.substr(colon + 1, length)),
                       crypto::SecureString(message.substr(colon + 1 + length))};
}

}  // namespace ruded::platform
