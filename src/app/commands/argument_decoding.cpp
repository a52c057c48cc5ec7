/*
 * Parses the JSON arguments of a command call once, answers lookups by key from the parsed
 * document, and words the error for an argument that does not fit.
 */
#include "app/commands/argument_decoding.hpp"

namespace ruded::app::commands {

ArgumentSource::ArgumentSource(std::string_view command, const CommandPayload& payload) : command_(command) {
  std::string_view text;
  if (const auto* raw = std::get_if<BytesPayload>(&payload)) {
    // Points into the caller's payload, which therefore has to outlive this object.
    bytes_ = &raw->bytes;
    keyed_ = !raw->arguments.empty();
    text = raw->arguments;
  } else {
    text = std::get<crypto::SecureString>(payload).view();
  }
  if (text.empty()) return;
  auto document = records::JsonDocument::parse(text);
  if (!document) {
    // Held until a lookup, so bad JSON fails only a command that asks for an argument.
    parse_error_ = document.error().message();
    return;
  }
  document_.emplace(std::move(*document));
}

std::expected<std::optional<records::JsonView>, std::string> ArgumentSource::lookup(std::string_view key) const {
  if (!keyed_) {
    return std::unexpected("command " + std::string(command_) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  }
  if (parse_error_) return std::unexpected(*parse_error_);
  // No parsed document, or a root that is not an object, counts as a missing key, not an error.
  if (!document_ || !document_->root().is(records::JsonView::Kind::Object)) return std::nullopt;
  return document_->root().member(key);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

}  // namespace ruded::app::commands
