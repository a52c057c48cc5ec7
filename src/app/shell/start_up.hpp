// Process start-up: the application context is built on a thread of its own with an
// 8 MiB stack and joined; then the application is built and handed to the shell, whose
// event loop runs on the main thread until the window closes.
//
// Failures end the process with exit status 101: "unable to create thread with 8MiB stack",
// a one-line message when the context creation fails, or "failed to run Ruded Author: "
// followed by the shell's error.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/context/app_context.hpp"
#include "app/key_store/key_store.hpp"
#include "app/shell/shell_host.hpp"

namespace ruded::app {

inline constexpr int kStartUpFailureStatus = 101;
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

// Runs `build` on the context thread and returns its result; never returns on failure.
[[nodiscard]] context::AppContext build_context_on_thread(
    const std::function<context::AppContext()>& build = context::build_context);

// Builds the author application over the data directory and the system key store, sweeps
// what transfers of an earlier run left behind (left_over_transfers.hpp) and runs the shell
// with it, the command tasks on a runtime of their own. The caller holds the data folder
// (platform/shell/single_instance.hpp) from before this call until the process ends: the
// sweep and every command take the folder as theirs alone. Returns the process's exit status:
// 0 after the window closed, 101 (with the message on standard error) on failure.
[[nodiscard]] int run(const context::AppContext& context, ShellHost& shell, KeyStore& key_store,
                      const std::filesystem::path& data_directory);

// Ends the process with status 101 after "failed to run Ruded Author: <error>".
[[noreturn]] void fail_to_run(std::string_view error);

// The one sentence a second launch shows when another process holds the data folder and
// could not be brought forward: one that runs in this desktop session (or, where neither has a
// session bus, on this computer) but did not answer, or one of another session or another
// computer (a shared home).
[[nodiscard]] std::string folder_in_use_here(const std::filesystem::path& data_directory);
[[nodiscard]] std::string folder_in_use_elsewhere(const std::filesystem::path& data_directory);

}  // namespace ruded::app
