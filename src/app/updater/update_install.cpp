/*
 * Installs the staged package by handing a freshly verified copy of it to a separate launcher
 * process, then asks the program to exit. apply_update first claims the locks of work that an exit
 * would interrupt, then waits for the updater's operation lock and copies the pending offer. The
 * blocking part runs off the coroutine in a fixed order: copy and verify, check the platform,
 * write the install record, start the launcher. A refusal or failure after the copy exists
 * discards it, and the exit is requested only once the launcher has started.
 */
#include "app/updater/update_install.hpp"

#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/reader_network_state.hpp"
#include "app/updater/updater_files.hpp"
#include "native/files/blocking_io.hpp"
#include "update_trust.hpp"

// Passed to posix_spawn, so the launcher inherits the program's environment.
extern char** environ;

namespace ruded::app::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstallerOpen =
    "The verified package installer is open. Complete its prompts to update Ruded.";
std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The busy locks, tried in order without waiting; held until the command returns.
struct BusyLocks {
  std::vector<async::AsyncMutex::Guard> held;
  std::optional<async::AsyncMutexCell<std::shared_ptr<AuthorServiceSession>>::Guard> service;
};

// Returns all the guards or none: on a refusal the local BusyLocks is destroyed, which releases
// those already taken. Trying instead of waiting lets the user be told at once which activity is
// in the way.
std::expected<BusyLocks, std::string> take_busy_locks(const ManagedStates& states) {
  BusyLocks locks;
  const auto take = [&locks](async::AsyncMutex& mutex) {
    auto guard = mutex.try_lock();
    if (!guard) return false;
    locks.held.push_back(std::move(*guard));
    return true;
  };
  const std::string publisher = "Update ready. Finish the active publisher operation, then retry installation.";
  if (!take(*states.content_storage->publication_lock)) {
    return refuse("Update ready. Finish the active chapter publication, then retry installation.");
  }
  if (!take(*states.content_storage->prefetch_lock)) {
    return refuse("Update ready. Finish the active Reader prefetch, then retry installation.");
  }
  if (!take(*states.content_storage->purchase_lock)) {
    return refuse("Update ready. Finish the active content purchase, then retry installation.");
  }
  if (!take(states.author_network->operation_lock)) return refuse(publisher);
  // Two conditions are tested here: the cell must be free, and the session pointer in it must be
  // null. Keeping the guard stops a session from being stored while the install is being prepared.
  locks.service = states.author_network->service_session.try_lock();
  if (!locks.service) return refuse(publisher);
  if (**locks.service) return refuse("Update ready. Stop the Author service, then retry installation.");
  if (!take(states.reader_network->reader_operation_lock)) {
    return refuse("Update ready. Finish the active Reader operation, then retry installation.");
  }
  if (!take(states.reader_network->network_lock)) {
    return refuse("Update ready. Finish the active network operation, then retry installation.");
  }
  return locks;
}

}  // namespace

InstallEnvironment built_in_install_environment(std::function<void()> request_exit) {
  InstallEnvironment install;
  install.launcher = fs::path(build::kUpdateLauncher);
  // The effective user decides, since that is what the launcher inherits; as root, apply_update
  // does not require pkexec to exist.
  install.is_root = ::geteuid() == 0;
  install.request_exit = std::move(request_exit);
  return install;
}

// Hashing and copying share one pass over the staged file, so it cannot change between a check and
// a later copy. The package keeps the staged file's name inside the new directory.
Outcome<VerifiedCopy> copy_verified_package(files::FileOps& ops, const fs::path& staged, const UpdateArtifact& artifact,
                                            const fs::path& data_directory) {
  auto made = make_install_copy(data_directory);
  if (!made) return std::unexpected(std::move(made.error()));
  VerifiedCopy verified{std::move(*made), {}};
  verified.package = verified.copy.directory() / staged.filename();
  auto copied = [&]() -> Outcome<void> {
    auto out = ops.open(verified.package, files::OpenMode::CreateNew);
    if (!out) return std::unexpected(out.error().display());
    // Closes the file on the early returns; the explicit close below is there so that its error is
    // seen and fails the copy.
    files::FileCloser closer(ops, *out);
    if (auto checked = verify_staged_installer_blocking(ops, staged, artifact, *out); !checked) return checked;
    if (auto synced = ops.sync(*out); !synced) return std::unexpected(synced.error().display());
    if (auto closed = closer.close(); !closed) return std::unexpected(closed.error().display());
    return {};
  }();
  if (!copied) {
    verified.copy.discard();
    return std::unexpected(std::move(copied.error()));
  }
  return verified;
}

// The posix_spawn calls return their error number instead of setting errno, so the first one is
// carried in error and skips the remaining steps. Both objects are still destroyed on the way out.
Outcome<void> start_launcher(const fs::path& launcher, const fs::path& copy, int lock_fd) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawnattr_init(&attributes); e != 0) return std::unexpected(NativeError::from_errno(e).display());
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    posix_spawnattr_destroy(&attributes);
    return std::unexpected(NativeError::from_errno(e).display());
  }
  int error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // The copy's lock goes with the launcher as descriptor 3 (a duplicate shares the lock).
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, lock_fd, kLauncherLockFd);
  // Must follow the dup2, because the actions run in the order added. With lock_fd 17, 17 is first
  // duplicated to 3, then everything from 4 up is closed, 17 included; the other way round, the
  // lock would be closed before it could be duplicated.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, kLauncherLockFd + 1);
  // Named strings, because argv needs writable char pointers that stay valid until posix_spawn
  // returns.
  std::string program = launcher.string();
  std::string argument = copy.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(NativeError::from_errno(error).display());
  return {};  // not waited for: the launcher outlives the program
}

async::awaitable<Outcome<contract::UpdateInstallResult>> apply_update(const ManagedStates& states,
                                                                      const UpdaterEnvironment& env,
                                                                      const InstallEnvironment& install) {
  // Kept in a local of the coroutine, so these locks stay held across the waits below, until the
  // command returns.
  auto busy = take_busy_locks(states);
  if (!busy) co_return std::unexpected(std::move(busy.error()));
  UpdaterState& state = *states.updater;
  auto operation = co_await state.download_lock.lock();
  std::shared_ptr<PendingUpdate> copy;
  {
    auto pending = co_await state.pending_update.lock();
    if (*pending) copy = std::make_shared<PendingUpdate>(**pending);
  }
  if (!copy) co_return refuse("Check for an update before installing.");
  if (!copy->staged_path) co_return refuse("Download the update before installing it.");
  // Capturing by reference works because the coroutine stays suspended, with its locals alive,
  // until run_blocking_io has finished.
  auto install_copy = [&]() -> Outcome<void> {
    auto verified = copy_verified_package(*env.ops, *copy->staged_path, copy->artifact, env.data_directory);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // For refusals once the copy exists: a plain refuse would leave its directory behind.
    const auto give_up = [&verified](std::string_view sentence) {
      verified->copy.discard();
      return refuse(sentence);
    };
    if (copy->artifact.kind != kPackageKind) return give_up("The update package does not match Linux.");
    if (!install.is_root && !fs::exists(install.pkexec)) {
      return give_up("Install pkexec so Ruded can install updates, then retry installation.");
    }
    // Recorded before the launcher starts, so a launcher that never reports back leaves an
    // install the next check calls interrupted.
    const InstallRecord started{verified->package.filename().string(),
                                verified->copy.directory().filename().string(), std::nullopt, ""};
    if (auto recorded = write_install_record_blocking(*env.ops, env.data_directory, started); !recorded) {
      return give_up(recorded.error());
    }
    // If the start fails, the record just written is removed too; otherwise the next check would
    // report an interrupted install that never began.
    if (auto launched = start_launcher(install.launcher, verified->package, verified->copy.lock_fd()); !launched) {
      (void)remove_install_record_blocking(*env.ops, env.data_directory);
      return give_up(launched.error());
    }
    return {};
  };
  auto installed = co_await files::run_blocking_io(std::move(install_copy));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // An empty request_exit is allowed and simply leaves the program running.
  if (install.request_exit) install.request_exit();
  co_return contract::UpdateInstallResult{std::string(kInstallerOpen), true};
}

}  // namespace ruded::app::updater
