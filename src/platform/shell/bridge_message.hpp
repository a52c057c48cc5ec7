// The string form of a command call as the bridge script sends it: the name's UTF-8 length
// in decimal (one to nine digits), ":", the name, then the arguments' JSON text. The
// arguments may hold a secret typed on the page, so they are copied straight into a wiping
// string; the caller wipes the message it was handed. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native/crypto/secure_buffer.hpp"

namespace ruded::platform {

struct BridgeMessage {
  std::string name;
  crypto::SecureString arguments;
};

// The call's name and arguments; nothing when the message is not of that form.
[[nodiscard]] std::optional<BridgeMessage> read_bridge_message(std::string_view message);

// The address of a call that carries bytes, posted by the bridge script to the IPC scheme with
// the bytes as its body: "ipc://localhost/" + the percent-encoded name, then "?" and the
// percent-encoded JSON text of the other arguments when it has any. The name and the
// arguments; nothing for another address, an empty name or a malformed escape.
[[nodiscard]] std::optional<BridgeMessage> read_ipc_address(std::string_view uri);

}  // namespace ruded::platform
