// A whole bridge message, as the page script sends it ("<length>:<name><arguments' JSON>"),
// through the shell's message reader and the argument decoder of the command it names (the
// device secret unlocked): no crash, no undefined behaviour, no leak. A message that is not
// of the form, or names no command, goes no further; every failure of a command's decoding
// is an "invalid args" text naming that command; decoding is a function of the text alone.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/commands/command_types.hpp"
#include "platform/shell/bridge_message.hpp"

using namespace ruded;
using namespace ruded::app::commands;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::expected<crypto::SecureString, std::string> unlocked() { return crypto::SecureString("a device secret"); }

template <class Cmd>
void decode(const CommandPayload& payload) {
  auto args = decode_arguments<Cmd>(payload, unlocked);
  auto again = decode_arguments<Cmd>(payload, unlocked);
  check(args.has_value() == again.has_value());
  if (!args) {
    check(args.error() == again.error());
    check(args.error().starts_with("invalid args `"));
    check(args.error().find("` for command `" + std::string(Cmd::kName) + "`: ") != std::string::npos);
  }
}

template <class... Commands>
void decode_named(CommandList<Commands...>, std::string_view name, const CommandPayload& payload) {
  (void)((name == Commands::kName ? (decode<Commands>(payload), true) : false) || ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto call = platform::read_bridge_message(message);
  if (!call) return 0;
  check(call->name.size() + call->arguments.size() < message.size());
  const CommandPayload payload = std::move(call->arguments);
  decode_named(AllCommands{}, call->name, payload);
  return 0;
}
