// The save dialog as a command body awaits it: the shell's dialog runs on the main thread
// and the coroutine resumes on the executor it awaited from with the chosen path, or
// nothing when the user cancelled (or the window is gone).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shell/shell_services.hpp"

namespace ruded::app {

class App;

[[nodiscard]] boost::asio::awaitable<std::optional<std::filesystem::path>> ask_save_path(App& app,
                                                                                         SaveDialogRequest request);

}  // namespace ruded::app
