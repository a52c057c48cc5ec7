// The one way a command asks the program to end: the desktop shell registers how it closes
// its windows and ends its event loop (so the process exits with status 0), and a command
// asks for it. Any thread.
#pragma once

#include <functional>

namespace ruded::app {

// Replaces the shell's handler; an empty one withdraws it (the window is gone).
void set_exit_handler(std::function<void()> handler);
// False when no shell has registered a handler.
[[nodiscard]] bool request_app_exit();

}  // namespace ruded::app
