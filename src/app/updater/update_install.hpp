// apply_update: installs the staged package with Debian's tools.
//
// The staged file is verified once more and, in the same pass, copied into a fresh 0700
// directory beside "updates" (so the bytes installed are the bytes hashed, whatever later
// happens to the staged file), which stays locked while the install runs; the install record
// names it (updater_files.hpp). The launcher, started detached in a session of its own with
// the lock as descriptor 3, runs "pkexec apt-get install -y --no-remove <copy>" (apt-get
// alone as root), records a failure, removes the copy and ends, while the program exits so
// the package can replace it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/state/managed_states.hpp"
#include "app/updater/update_commands.hpp"
#include "app/updater/updater_files.hpp"

namespace ruded::app::updater {

struct InstallEnvironment {
  std::filesystem::path launcher;  // the build setting's path
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  bool is_root = false;
  // Asks the shell to end the program with exit status 0.
  std::function<void()> request_exit;
};

[[nodiscard]] InstallEnvironment built_in_install_environment(std::function<void()> request_exit);

[[nodiscard]] async::awaitable<Outcome<contract::UpdateInstallResult>> apply_update(const ManagedStates& states,
                                                                                    const UpdaterEnvironment& env,
                                                                                    const InstallEnvironment& install);

inline constexpr int kLauncherLockFd = 3;

struct VerifiedCopy {
  InstallCopy copy;               // its directory, locked
  std::filesystem::path package;  // the package inside it
};

// The verified copy: the staged file hashed and copied in 64 KiB reads into a new locked
// install copy directory under `data_directory`. On a mismatch or failure nothing of the
// copy is left.
[[nodiscard]] Outcome<VerifiedCopy> copy_verified_package(files::FileOps& ops, const std::filesystem::path& staged,
                                                          const updater::UpdateArtifact& artifact,
                                                          const std::filesystem::path& data_directory);

// Starts `launcher copy` detached (its own session, `lock_fd` as descriptor 3, the others
// above 2 closed, not waited for); the system's text when it cannot start.
[[nodiscard]] Outcome<void> start_launcher(const std::filesystem::path& launcher, const std::filesystem::path& copy,
                                           int lock_fd);

}  // namespace ruded::app::updater
