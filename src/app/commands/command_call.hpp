// One call of a named command as the desktop shell delivers it: the name, the argument
// payload (the page's JSON text, or raw bytes) and a one-shot reply channel.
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

#include "native/encoding/bytes.hpp"

namespace ruded::app::commands {

// Results keep their members in the order the bodies write them.
using JsonValue = nlohmann::ordered_json;
// A body's answer: its JSON result, or the error sentence the page receives.
using CommandResult = std::expected<JsonValue, std::string>;

// The answer as it crosses to the page: the JSON text of the result, or the error text.
struct Reply {
  bool ok = false;
  std::string text;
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
  void send_error(std::string text) { send_reply({false, std::move(text)}); }
  [[nodiscard]] bool answered() const { return sink_ == nullptr; }

 private:
  void send_reply(Reply reply);
  void abandon();

  std::string command_;
  Sink sink_;
};

struct BytesPayload {
  Bytes bytes;
};

// The payload: JSON text (the pages always send an object, possibly empty) or raw bytes.
using CommandPayload = std::variant<std::string, BytesPayload>;

struct CommandCall {
  std::string name;
  CommandPayload payload;
  ReplyChannel reply;
};

}  // namespace ruded::app::commands
