// One call of a named command as the desktop shell delivers it: the name, the argument
// payload (the page's JSON text, or raw bytes) and a one-shot reply channel.
//
// The argument text and the reply text may hold a secret (a passphrase typed on the page,
// the export's recovery key), so both live in wiping strings along their whole way.
//
// The reply channel may be used from any thread; the shell's sink moves the answer to the
// main thread. It answers exactly once: a channel destroyed unanswered (a task dropped at
// shut-down, a body that lost its call) sends a fallback error, so no page promise hangs.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::app::commands {

// Results keep their members in the order the bodies write them.
using JsonValue = nlohmann::ordered_json;
// A body's answer: its JSON result, or the error sentence the page receives.
using CommandResult = std::expected<JsonValue, std::string>;
// The answer of a command whose result holds a secret: its JSON text, written straight
// into wiping storage (a JsonValue would keep the secret in plain strings), or the error.
using SecretCommandResult = std::expected<crypto::SecureString, std::string>;

// The answer as it crosses to the page: the JSON text of the result, or the error text.
struct Reply {
  bool ok = false;
  crypto::SecureString text;
};

class ReplyChannel {
 public:
  using Sink = std::function<void(Reply)>;
  ReplyChannel() = default;
  ReplyChannel(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  ReplyChannel(ReplyChannel&& other) noexcept
      : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}
  ReplyChannel& operator=(ReplyChannel&& other) noexcept {
    if (this != &other) {
      abandon();
      command_ = std::move(other.command_);
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel() { abandon(); }

  // Serialises the result (on the calling thread) and hands it to the shell.
  void send(const CommandResult& result);
  void send(SecretCommandResult result);
  void send_error(std::string_view text) { send_reply({false, crypto::SecureString(text)}); }
  [[nodiscard]] bool answered() const { return sink_ == nullptr; }

 private:
  void send_reply(Reply reply);
  void abandon();

  std::string command_;
  Sink sink_;
};

// Raw bytes, and the JSON text of the call's other arguments beside them (empty when the call
// has none: then it has no keys at all).
struct BytesPayload {
  Bytes bytes;
  std::string arguments;
};

// The payload: JSON text (the pages always send an object, possibly empty) or raw bytes.
using CommandPayload = std::variant<crypto::SecureString, BytesPayload>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  ReplyChannel reply;
};

}  // namespace ruded::app::commands
