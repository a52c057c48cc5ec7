// One window per data folder, the desktop's way: the first process takes the data folder's
// lock (data_folder_lock.hpp) and registers a GtkApplication under the folder's application
// id on the session bus; a second launch on the same folder takes nothing, asks the first to
// present its window (org.gtk.Application.Activate, what a GApplication's remote instance
// sends) and exits with status 0. A folder held by a process that cannot be asked (another
// desktop session, another computer on a shared home) gives one sentence naming the folder.
//
// The application id is the product's identifier for the standard data folder
// ($HOME/.local/share/<identifier>), which desktop files and window matching know; any other
// folder (a different XDG_DATA_HOME) gets the identifier followed by ".f" and 16 hex digits of
// the SHA-256 of its canonical path (symlinks resolved, so every spelling of one folder gives
// one id), so two folders in one session are two applications.
//
// Main thread; blocking (a D-Bus round trip, a short wait while a first copy starts or ends).
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "native/error/native_error.hpp"
#include "platform/data_folder_lock.hpp"

namespace ruded::platform {

[[nodiscard]] std::string application_id_for(const std::filesystem::path& data_dir);

// The webview's cache directory for `data_dir` inside the program's cache directory
// `cache_root` ($XDG_CACHE_HOME/<identifier>): "webview" for the standard data folder, and
// for any other "webview" followed by the suffix of its application id, so that two data
// folders open at once never have two WebKit network processes writing one cache.
[[nodiscard]] std::filesystem::path web_cache_directory(const std::filesystem::path& cache_root,
                                                        const std::filesystem::path& data_dir);

// The GUID of the session bus this process reaches, or empty without one.
[[nodiscard]] std::string session_bus_id();

struct FolderClaimed {
  DataFolderLock lock;  // hold it for the life of the process
};
struct FolderHandedOver {};
struct FolderInUse {
  std::string sentence;
};
using FolderClaim = std::variant<FolderClaimed, FolderHandedOver, FolderInUse>;

// Takes the data folder for this process or hands the launch over, touching nothing in the
// folder but the lock file (and writing that only when the lock is taken). A copy of this
// session that is starting or ending is waited for, up to 30 s; one that cannot be reached
// for about a second. The error is the lock's (try_lock_data_folder).
[[nodiscard]] Result<FolderClaim> claim_data_folder(const std::filesystem::path& data_dir);

// Shows the sentence on standard error and, when a display opens, in a message dialog that
// the user closes.
void show_folder_in_use(const std::string& sentence);

}  // namespace ruded::platform
