#include "app/updater/update_install.hpp"

// GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
// delete, and then reports the pair as mismatched: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/reader_network_state.hpp"
#include "app/updater/updater_files.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "update_trust.hpp"

extern char** environ;

namespace ruded::app::updater {
namespace {

namespace fs = std::filesystem;
using records::ipc::UpdateArtifact;

constexpr std::string_view kInstallerOpen =
    "The verified package installer is open. Complete its prompts to update Ruded.";
constexpr std::string_view kStagedChanged = "The staged update changed after download.";

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

void remove_copy(const fs::path& directory) {
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

// The busy locks, tried in order without waiting; held until the command returns.
struct BusyLocks {
  std::vector<async::AsyncMutex::Guard> held;
  std::optional<async::AsyncMutexCell<std::shared_ptr<AuthorServiceSession>>::Guard> service;
};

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

Outcome<void> copy_and_hash(files::FileOps& ops, const fs::path& staged, const fs::path& copy,
                            const UpdateArtifact& artifact) {
  const auto size = ops.size(staged);
  if (!size) return refuse("Download the update again before installing it.");
  if (*size != artifact.size) return refuse(kStagedChanged);
  auto in = ops.open(staged, files::OpenMode::ReadRegular);
  if (!in) return std::unexpected(in.error().display());
  files::FileCloser in_closer(ops, *in);
  auto out = ops.open(copy, files::OpenMode::CreateNew);
  if (!out) return std::unexpected(out.error().display());
  files::FileCloser out_closer(ops, *out);
  crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(kStagedReadSize);
  std::uint64_t copied = 0;
  while (true) {
    auto n = ops.read(*in, buffer);
    if (!n) return std::unexpected(n.error().display());
    if (*n == 0) break;
    const ByteView bytes(buffer.data(), *n);
    copied += *n;
    if (copied > artifact.size) return refuse(kStagedChanged);  // grew while being read
    hash.update(bytes);
    if (auto written = files::write_all(ops, *out, bytes); !written) return std::unexpected(written.error().display());
  }
  if (copied != artifact.size || encoding::hex_encode(hash.finish()) != artifact.sha256) return refuse(kStagedChanged);
  if (auto synced = ops.sync(*out); !synced) return std::unexpected(synced.error().display());
  if (auto closed = out_closer.close(); !closed) return std::unexpected(closed.error().display());
  return {};
}

}  // namespace

InstallEnvironment built_in_install_environment(std::function<void()> request_exit) {
  InstallEnvironment install;
  install.launcher = fs::path(build::kUpdateLauncher);
  install.is_root = ::geteuid() == 0;
  install.request_exit = std::move(request_exit);
  return install;
}

Outcome<fs::path> copy_verified_package(files::FileOps& ops, const fs::path& staged, const UpdateArtifact& artifact,
                                        const fs::path& parent) {
  std::string pattern = (parent / "update-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(NativeError::from_errno(errno).display());
  const fs::path directory(pattern);
  const fs::path copy = directory / staged.filename();
  if (auto copied = copy_and_hash(ops, staged, copy, artifact); !copied) {
    remove_copy(directory);
    return std::unexpected(std::move(copied.error()));
  }
  return copy;
}

Outcome<void> start_launcher(const fs::path& launcher, const fs::path& copy) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawnattr_init(&attributes); e != 0) return std::unexpected(NativeError::from_errno(e).display());
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    posix_spawnattr_destroy(&attributes);
    return std::unexpected(NativeError::from_errno(e).display());
  }
  int error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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

async::awaitable<Outcome<records::ipc::UpdateInstallResult>> apply_update(const ManagedStates& states,
                                                                          const UpdaterEnvironment& env,
                                                                          const InstallEnvironment& install) {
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
  auto install_copy = [&]() -> Outcome<void> {
    auto verified = copy_verified_package(*env.ops, *copy->staged_path, copy->artifact, env.data_directory);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto give_up = [&verified](std::string_view sentence) {
      remove_copy(verified->parent_path());
      return refuse(sentence);
    };
    if (copy->artifact.kind != kPackageKind) return give_up("The update package does not match Linux.");
    if (!install.is_root && !fs::exists(install.pkexec)) {
      return give_up("Install pkexec so Ruded can install updates, then retry installation.");
    }
    if (auto started = start_launcher(install.launcher, *verified); !started) return give_up(started.error());
    return {};
  };
  auto installed = co_await files::run_blocking_io(std::move(install_copy));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  if (install.request_exit) install.request_exit();
  co_return records::ipc::UpdateInstallResult{std::string(kInstallerOpen), true};
}

}  // namespace ruded::app::updater
