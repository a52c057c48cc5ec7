#include "app/commands/command_call.hpp"

namespace ruded::app::commands {

void ReplyChannel::send(const CommandResult& result) {
  if (!result) {
    send_error(result.error());
    return;
  }
  // Invalid UTF-8 in a result is replaced rather than thrown: the page always gets an answer.
  // A JsonValue holds no secret (those results are SecretCommandResult), so its text may
  // pass through a plain string.
  send_reply({true, crypto::SecureString(result->dump(-1, ' ', false, JsonValue::error_handler_t::replace))});
}

void ReplyChannel::send(SecretCommandResult result) {
  if (!result) {
    send_error(result.error());
    return;
  }
  send_reply({true, std::move(*result)});
}

void ReplyChannel::send_reply(Reply reply) {
  if (!sink_) return;
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(reply));
}

void ReplyChannel::abandon() {
  if (sink_) send_error("Command " + command_ + " ended without an answer.");
}

}  // namespace ruded::app::commands
