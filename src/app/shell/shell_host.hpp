// The desktop shell as the application layer sees it: it owns the window, the webview and
// the event loop, and delivers every page call to one command handler. Implemented by the
// platform layer (GTK + WebKitGTK); run() is called once, on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/commands/command_call.hpp"
#include "app/context/app_context.hpp"
#include "app/shell/shell_services.hpp"

namespace ruded::app {

// Called on the main thread for every page call: true when the call was taken over; false
// leaves it to the shell, which answers "Command <name> not found".
using CommandHandler = std::function<bool(commands::CommandCall&)>;

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  [[nodiscard]] virtual EventSink& events() = 0;
  [[nodiscard]] virtual SaveDialog& save_dialog() = 0;
  // Builds the window of the context with its webview and start page and runs the event
  // loop until the window closes. Fails with the shell's description of what went wrong.
  [[nodiscard]] virtual std::expected<void, std::string> run(const context::AppContext& context,
                                                             const std::filesystem::path& data_directory,
                                                             CommandHandler handler) = 0;
};

}  // namespace ruded::app
