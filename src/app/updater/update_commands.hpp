// The four updater commands (updater_contract.hpp), registered here: check_for_update,
// download_update, skip_update and apply_update's verification and hand-over to the
// installer (update_install.hpp).
//
// Every command holds the updater's operation lock (UpdaterState::download_lock) for its
// whole run, so at most one of them works at a time and a second waits; the pending update
// is locked only briefly, after it. What the commands need from outside (clock, data
// directory, running version, events, HTTP settings, file calls) comes in through
// UpdaterEnvironment, so the tests inject each of them.
//
// Without a release key (an empty release_key_pem: a build that names none) the check
// answers at once that updates are off, and touches neither files nor the network. A check's
// clean-up also removes the install copies no launcher holds, and its answer carries how the
// last install of the offered package ended when that was not a success (updater_files.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/commands/command_bodies.hpp"
#include "app/state/updater_state.hpp"
#include "app/updater/manifest_verification.hpp"
#include "app/updater/updater_contract.hpp"
#include "app/updater/updater_records.hpp"
#include "native/async/awaitable.hpp"
#include "native/files/file_ops.hpp"
#include "native/http/http_client.hpp"

namespace ruded::app {

// Registers check_for_update, download_update, skip_update and apply_update.
void register_updater_commands(commands::CommandBodies& bodies);

// The update offered by the last check.
struct PendingUpdate {
  updater::UpdateManifest manifest;
  updater::UpdateArtifact artifact;                  // the manifest's package for this platform
  std::optional<std::filesystem::path> staged_path;  // present: downloaded and verified
};

}  // namespace ruded::app

namespace ruded::app::updater {

// This installation's platform: a Debian package.
inline constexpr std::string_view kPlatformKey = "linux-x86_64-deb";
inline constexpr std::string_view kPackageKind = "deb";
inline constexpr std::string_view kUserAgent = "Ruded native updater";
inline constexpr std::uint64_t kManifestResponseLimit = 131'072;
inline constexpr std::size_t kDownloadBlockBytes = 1U << 20;

struct UpdaterEnvironment {
  std::filesystem::path data_directory;
  std::string running_version;  // the program's version text
  std::string update_host;
  std::string release_key_pem;
  std::function<std::expected<std::uint64_t, std::string>()> now;
  std::function<std::expected<void, std::string>(std::string_view event, std::string body)> emit;
  files::FileOps* ops = &files::system_file_ops();
  // Base settings of the updater's HTTP clients (tests: CA file, connect-to); the commands
  // add the user agent, time limits, redirects and the https-only rule.
  http::HttpClientOptions http;
  std::uint64_t process_id = current_process_id();
};

// The environment of the built program: its data directory, version, clock and events, and
// the build settings' host, key and (test builds only) CA file and connect-to mapping.
[[nodiscard]] UpdaterEnvironment built_in_environment(
    std::filesystem::path data_directory,
    std::function<std::expected<void, std::string>(std::string_view, std::string)> emit);

[[nodiscard]] async::awaitable<Outcome<contract::UpdateStatusView>> check_for_update(UpdaterState& state,
                                                                                     const UpdaterEnvironment& env,
                                                                                     bool manual);

[[nodiscard]] async::awaitable<Outcome<contract::UpdateDownloadResult>> download_update(UpdaterState& state,
                                                                                        const UpdaterEnvironment& env);

[[nodiscard]] async::awaitable<Outcome<void>> skip_update(UpdaterState& state, const UpdaterEnvironment& env,
                                                          std::string version);

// The byte count after one more block of a download, or the sentence that ends it: a count
// past 64 bits, or past the signed size.
[[nodiscard]] Outcome<std::uint64_t> count_package_block(std::uint64_t received, std::uint64_t block,
                                                         std::uint64_t signed_size);

// The body of a download as it arrives: counted, hashed and written to the partial file in
// order; finish() checks length and digest. Blocking calls: runs where the body arrives.
class PackageSink {
 public:
  PackageSink(files::FileOps& ops, int fd, updater::UpdateArtifact artifact,
              std::function<Outcome<void>(std::uint64_t downloaded)> progress);
  ~PackageSink();
  PackageSink(const PackageSink&) = delete;
  PackageSink& operator=(const PackageSink&) = delete;
  [[nodiscard]] Outcome<void> accept(ByteView block);
  [[nodiscard]] Outcome<void> finish();
  [[nodiscard]] std::uint64_t received() const { return received_; }

 private:
  struct Hash;
  files::FileOps& ops_;
  int fd_;
  updater::UpdateArtifact artifact_;
  std::function<Outcome<void>(std::uint64_t)> progress_;
  std::uint64_t received_ = 0;
  std::unique_ptr<Hash> hash_;
};

// The partial file's name: the package name with its last extension replaced by "part"
// (a leading dot is no extension): "setup-1.4.0.exe" -> "setup-1.4.0.part".
[[nodiscard]] std::string partial_file_name(std::string_view package_name);

}  // namespace ruded::app::updater
