// The one handler of the pages' command calls. dispatch() runs on the main thread, the
// thread through which the shell delivers calls: it matches the name exactly against the
// sixty commands, runs the five inline commands there and then, and moves every other
// call into a task on the command runtime, where its arguments are decoded (the large
// Base64 chunks too) and its body awaited. It keeps no state, no queue and no record of
// running tasks, and takes no lock of its own.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/commands/command_bodies.hpp"
#include "app/commands/command_call.hpp"

namespace ruded::app {
class App;
}

namespace ruded::app::commands {

// The sixty names, in table order.
[[nodiscard]] std::span<const std::string_view> command_names();
// The table position of an exact, case-sensitive name; nothing for any other text.
[[nodiscard]] std::optional<std::size_t> command_index(std::string_view name);

class Dispatcher {
 public:
  // Both must outlive the dispatcher and every task it spawns.
  Dispatcher(App& app, const CommandBodies& bodies) : app_(app), bodies_(bodies) {}

  // True when the name is a command and the call was taken over: answered already (inline)
  // or handed to a task that will answer it. False leaves the call untouched; the shell
  // then answers "Command <name> not found".
  [[nodiscard]] bool dispatch(CommandCall& call);

 private:
  App& app_;
  const CommandBodies& bodies_;
};

// The shell's answer to a name that is not a command.
[[nodiscard]] std::string command_not_found(std::string_view name);

}  // namespace ruded::app::commands
