/*
 * Carries out the update check and connects the updater's commands to the application. A check
 * loads the preferences, takes a signed manifest from the cache or the update service, decides
 * whether it is an offer for this installation, stores the result in pending_update and describes
 * it in a status view. The whole check runs under download_lock, while pending_update has its own
 * lock that is held only for short reads and writes. Work that touches staged files or the install
 * record is handed to run_blocking_io. The command bodies at the end build a fresh environment for
 * each call and turn results into JSON.
 */
#include "app/updater/update_commands.hpp"

#include <memory>

#include "app/shell/app.hpp"
#include "app/shell/exit_request.hpp"
#include "app/updater/detail/update_requests.hpp"
#include "app/updater/update_install.hpp"
#include "app/updater/updater_files.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/base64.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/records/json_record.hpp"
#include "update_trust.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::AvailableUpdateView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::UpdateStatusView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::UpdateDownloadResult);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::UpdateInstallResult);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::UpdateStage);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::UpdateDownloadProgress);

namespace ruded::app::updater {

namespace detail {

// Starts from the environment's own options, so the CA file and connection override set by
// built_in_environment remain; the fields assigned here replace whatever the environment held.
http::HttpClientOptions client_options(const UpdaterEnvironment& env, std::chrono::seconds connect) {
  http::HttpClientOptions options = env.http;
  options.timeout = std::chrono::milliseconds(0);
  options.connect_timeout = connect;
  options.idle_timeout = std::chrono::seconds(30);
  options.user_agent = std::string(kUserAgent);
  options.max_redirects = 10;
  options.https_only = true;
  return options;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;

// One second less than the interval shown to the user, because the cache test uses <=. After a
// check at second 1,000 the cache answers up to 87,399, and 87,400, the time given as
// next_check_at, goes to the network.
constexpr std::uint64_t kCacheWindowSeconds = 86'399;
constexpr std::uint64_t kNextCheckSeconds = 86'400;
constexpr std::string_view kCheckRetry = "Update check failed and can be retried: ";
constexpr std::string_view kOversized = "The update service returned an oversized response.";
constexpr std::string_view kInvalidRelease = "The signed update manifest contains an invalid release version.";
constexpr std::string_view kUpdaterOff = "This build has no release key, so it does not check for updates.";
constexpr std::string_view kInstallInterrupted = "The installer stopped before it finished.";

using detail::client_options;
using detail::pass_on;
using detail::refuse;
using detail::sentence_error;
using detail::status_failure;

Outcome<SemanticVersion> running_version(const UpdaterEnvironment& env) {
  auto version = parse_semantic_version(env.running_version);
  if (!version) return refuse("The application version " + env.running_version + " is not a semantic version.");
  return std::move(*version);
}

UpdateContext context_of(const UpdaterState& state, const UpdaterEnvironment& env, SemanticVersion running) {
  return {std::string(state.role_word()), std::move(running), env.update_host};
}

// Fetches the envelope and returns it only with its signature verified. The manifest inside is
// still unparsed bytes, so the caller has yet to check its fields.
async::awaitable<Outcome<OpenedEnvelope>> fetch_signed_manifest(const UpdaterEnvironment& env, std::string url) {
  auto client = http::HttpClient::create(client_options(env, std::chrono::seconds(10)));
  if (!client) co_return std::unexpected(client.error().display());
  http::HttpRequest request;
  request.url = std::move(url);
  request.max_body_bytes = kManifestResponseLimit;
  // Makes the client's own failures Network errors, which the code below tells apart from the
  // sentences set here: those are io errors and are shown whole.
  request.failure = &NativeError::network;
  request.body_too_large = sentence_error(std::string(kOversized));
  // Shared by the callback and this coroutine, because the request, and the callback with it, is
  // moved into send, yet the flag is read after send has returned.
  auto head_seen = std::make_shared<bool>(false);
  request.on_head = [head_seen](const http::HttpResponseHead& head) -> Result<void> {
    *head_seen = true;
    // Only 400 to 599 count as failures here. The body of an answer with another status still has
    // to pass the envelope and signature checks.
    if (head.status >= 400 && head.status <= 599) {
      return fail(sentence_error(std::string(kCheckRetry) + status_failure(head.status)));
    }
    return {};
  };
  auto response = co_await client->send(std::move(request));
  if (!response) {
    const NativeError& error = response.error();
    // Oversized bodies and refused statuses arrive here with their final text, so no retry prefix
    // is added.
    if (error.kind() != NativeError::Kind::Network) co_return std::unexpected(error.display());
    // Not sent or not answered: worth a retry; broken off while the body was read: the
    // client's text alone.
    co_return std::unexpected(*head_seen ? error.message() : std::string(kCheckRetry) + error.message());
  }
  if (response->body.empty()) co_return refuse("The update service returned an invalid response size.");
  auto key = release_verification_key(env.release_key_pem);
  if (!key) co_return pass_on(key);
  co_return open_signed_manifest_envelope(response->body, *key);
}

// Inspects the staged package of an offer: a regular file that verifies counts as
// downloaded; one that does not is removed.
Outcome<std::optional<fs::path>> staged_package(files::FileOps& ops, const fs::path& path,
                                                const UpdateArtifact& artifact) {
  std::error_code error;
  const auto status = fs::status(path, error);
  // Tested before the error code, since a missing file may set that too; a package that is simply
  // not there is no failure.
  if (status.type() == fs::file_type::not_found) return std::optional<fs::path>{};
  if (error) return std::unexpected(NativeError::from_error_code(error).display());
  // Something other than a regular file, such as a directory, is left in place and counts as not
  // downloaded.
  if (status.type() != fs::file_type::regular) return std::optional<fs::path>{};
  if (verify_staged_installer_blocking(ops, path, artifact)) return std::optional<fs::path>(path);
  // A file that has already gone is the wanted result, so only other removal failures are
  // reported.
  if (auto removed = ops.remove(path); !removed && !removed.error().is_not_found()) {
    return std::unexpected(removed.error().display());
  }
  return std::optional<fs::path>{};
}

// Decides whether the manifest is an offer and returns a null pointer when it is not; errors are
// kept for cases that cannot be decided or carried out. The updates directory is tidied in both
// cases. The reference arguments are used after suspension points, so the caller must keep them
// alive until this has finished.
async::awaitable<Outcome<std::shared_ptr<PendingUpdate>>> select_update_candidate(const UpdateManifest& manifest,
                                                                                  const UpdaterEnvironment& env,
                                                                                  const UpdatePreferences& prefs,
                                                                                  bool manual) {
  using Candidate = std::shared_ptr<PendingUpdate>;
  const auto version = parse_semantic_version(manifest.version);
  if (!version) co_return refuse(kInvalidRelease);
  auto running = running_version(env);
  if (!running) co_return pass_on(running);
  // Compares texts, not versions: skipping "1.4.0" does not skip "1.4.0+2".
  const bool not_skipped = !prefs.skipped_version || *prefs.skipped_version != manifest.version;
  const bool newer = compare_versions(*version, *running) > 0;
  bool eligible = false;
  if (newer) {
    // The seed is needed only for a newer version; check_for_update creates it before calling
    // this.
    if (!prefs.rollout_seed) co_return refuse("The updater rollout seed is unavailable.");
    const unsigned p = manifest.rollout_percentage;
    // At 25 percent, buckets 0 to 24 are eligible and 25 to 99 are not; 0 percent excludes every
    // bucket and 100 includes every one.
    eligible = p >= 100 || (p > 0 && rollout_bucket(*prefs.rollout_seed) < p);
  }
  // Looked up before the offer is decided, so a manifest without a package for this platform is an
  // error even when its version is not newer.
  const auto target = manifest.targets.find(std::string(kPlatformKey));
  if (target == manifest.targets.end()) {
    co_return refuse("Version " + manifest.version + " has no package for this installation.");
  }
  const UpdateArtifact artifact = target->second;
  // A manual check overrides a skipped version but not the rollout: an installation outside the
  // percentage gets no offer either way.
  const bool offer = eligible && (manual || not_skipped);
  const fs::path directory = updates_dir(env.data_directory);
  // Stays unset when there is no offer, so the scan below is given no name to keep.
  std::optional<std::string> keep;
  if (offer) {
    auto name = validate_package_url(artifact.url);
    if (!name) co_return pass_on(name);
    keep = std::move(*name);
  }
  if (auto scanned = co_await scan_updates_dir(directory, keep); !scanned) co_return pass_on(scanned);
  if (auto swept = co_await sweep_install_copies(env.data_directory); !swept) co_return pass_on(swept);
  if (!offer) co_return Candidate{};
  // keep has a value here, because the return above has already handled the case without an offer.
  const fs::path path = directory / *keep;
  // The references point into this coroutine's frame, which stays alive while it awaits the
  // blocking work.
  auto inspect = [&env, &path, &artifact] { return staged_package(*env.ops, path, artifact); };
  auto staged = co_await files::run_blocking_io(std::move(inspect));
  if (!staged) co_return pass_on(staged);
  co_return std::make_shared<PendingUpdate>(PendingUpdate{manifest, artifact, std::move(*staged)});
}

// How the last install ended, for an offer whose downloaded package it tried to install. A
// record that no longer fits the offer is removed; one whose launcher still runs is kept
// and not shown.
std::optional<std::string> last_install_failure(const UpdaterEnvironment& env,
                                                const std::optional<fs::path>& staged) {
  const auto record = read_install_record_blocking(*env.ops, env.data_directory);
  // No status yet and a copy still in use means that the installer is running, so this returns
  // before the removal below can take its record away.
  if (record && !record->status && !record->copy.empty() &&
      install_copy_in_use(env.data_directory / record->copy)) {
    return std::nullopt;
  }
  // Comparing the optional with 0 is also true when it is empty, so this takes in both an
  // interrupted installer and one that ended with a failure. The record is kept, and the same
  // failure is shown again at the next check while the package stays staged. Status 0 or a
  // different package falls through to the removal.
  if (record && staged && staged->filename() == record->package && record->status != 0) {
    if (!record->status) return std::string(kInstallInterrupted);
    std::string text = "The installer ended with status " + std::to_string(*record->status);
    return record->output.empty() ? text + "." : text + ": " + record->output;
  }
  (void)remove_install_record_blocking(*env.ops, env.data_directory);  // a failed removal: tried again next time
  return std::nullopt;
}

// Describes the state after a check, so pending_update must already hold that check's result. A
// failed earlier install is reported inside the view, not as an error of the check.
async::awaitable<contract::UpdateStatusView> build_update_check_result(UpdaterState& state,
                                                                       const UpdaterEnvironment& env,
                                                                       const UpdatePreferences& prefs) {
  contract::UpdateStatusView view;
  view.current_version = env.running_version;
  view.last_checked_at = prefs.last_checked_at;
  if (prefs.last_checked_at) {
    const std::uint64_t at = *prefs.last_checked_at;
    // Stops at the largest value, so that a huge stored time does not wrap round to an early one.
    view.next_check_at = at > UINT64_MAX - kNextCheckSeconds ? UINT64_MAX : at + kNextCheckSeconds;
  }
  // Copied out so that the pending_update lock is released at the end of the block, before the
  // blocking look at the install record.
  std::optional<fs::path> staged;
  {
    auto pending = co_await state.pending_update.lock();
    if (*pending) {
      const PendingUpdate& update = **pending;
      view.available = contract::AvailableUpdateView{
          update.manifest.version, update.manifest.published_at, update.manifest.release_notes,
          prefs.skipped_version && *prefs.skipped_version == update.manifest.version, update.staged_path.has_value()};
      staged = update.staged_path;
    }
  }
  auto look = [&env, &staged]() -> Outcome<std::optional<std::string>> { return last_install_failure(env, staged); };
  auto failure = co_await files::run_blocking_io(std::move(look));
  if (failure) view.install_failure = std::move(*failure);
  co_return view;
}

}  // namespace

// Fills the environment from the build's constants; members not assigned here keep their defaults.
// The CA file and connection override are set only if the build supplies them.
UpdaterEnvironment built_in_environment(
    fs::path data_directory, std::function<std::expected<void, std::string>(std::string_view, std::string)> emit) {
  UpdaterEnvironment env;
  env.data_directory = std::move(data_directory);
  env.running_version = RUDED_APP_VERSION;
  env.update_host = std::string(build::kUpdateHost);
  env.release_key_pem = std::string(build::kReleaseKeyPem);
  env.now = [] { return clock::current_unix_seconds(); };
  env.emit = std::move(emit);
  if (!build::kUpdateCaFile.empty()) env.http.ca_file = fs::path(build::kUpdateCaFile);
  if (!build::kUpdateConnectTo.empty()) env.http.connect_to = std::string(build::kUpdateConnectTo);
  return env;
}

// Runs one check from start to finish. An automatic one may be answered from the cache, while a
// manual one goes to the network. Preferences with a new check time are saved only after an offer
// has been decided, so a failed check does not move last_checked_at and the next automatic one is
// not held back by it.
async::awaitable<Outcome<contract::UpdateStatusView>> check_for_update(UpdaterState& state,
                                                                       const UpdaterEnvironment& env, bool manual) {
  // Without a release key nothing could be verified: no request, no file, just the reason.
  if (env.release_key_pem.empty()) {
    contract::UpdateStatusView off;
    off.current_version = env.running_version;
    off.unavailable = std::string(kUpdaterOff);
    co_return off;
  }
  // Held until the function returns, so a check and a download do not run at the same time and two
  // checks cannot overwrite each other's preferences.
  auto operation = co_await state.download_lock.lock();
  const auto now = env.now();
  if (!now) co_return std::unexpected(now.error());
  auto prefs = co_await load_update_preferences(*env.ops, env.data_directory);
  if (!prefs) co_return pass_on(prefs);
  if (!prefs->rollout_seed) {
    ensure_rollout_seed(*prefs, env.data_directory, *now, env.process_id);
    // Saved before anything else can fail; otherwise a failed request would lose the seed, and the
    // next check would draw another with a different bucket.
    if (auto saved = co_await save_update_preferences(*env.ops, env.data_directory, *prefs); !saved) {
      co_return pass_on(saved);
    }
  }

  // An automatic check within a day of the last network check answers from the cache; a
  // clock set back counts as no time passed.
  const bool cache_fresh = prefs->last_checked_at &&
                           (*now <= *prefs->last_checked_at || *now - *prefs->last_checked_at <= kCacheWindowSeconds);
  if (!manual && cache_fresh && prefs->cached_manifest) {
    auto running = running_version(env);
    if (!running) co_return pass_on(running);
    auto key = release_verification_key(env.release_key_pem);
    if (!key) co_return pass_on(key);
    auto manifest =
        load_cached_signed_manifest(*prefs->cached_manifest, context_of(state, env, *running), *prefs, *key);
    // A cached manifest that no longer passes is not reported; control goes on to the network
    // request. Once it has passed, failures in choosing the candidate do end the check.
    if (manifest) {
      auto candidate = co_await select_update_candidate(*manifest, env, *prefs, false);
      if (!candidate) co_return pass_on(candidate);
      {
        auto pending = co_await state.pending_update.lock();
        *pending = std::move(*candidate);
      }
      // Returns without saving, so last_checked_at still names the last network check and the
      // cache window is not prolonged by its own use.
      co_return co_await build_update_check_result(state, env, *prefs);
    }
  }

  // The role word selects the manifest, "ruded-author-update.json" or "ruded-reader-update.json",
  // and validate_update_manifest later requires the same role inside it.
  auto opened = co_await fetch_signed_manifest(
      env, "https://" + env.update_host + "/ruded-" + std::string(state.role_word()) + "-update.json");
  if (!opened) co_return pass_on(opened);
  // Parsed only now that the signature over exactly these bytes has been verified.
  auto manifest = updater::deserialize_update_manifest(as_text(opened->manifest));
  if (!manifest) co_return refuse("The signed update manifest is invalid.");
  auto running = running_version(env);
  if (!running) co_return pass_on(running);
  // Judged against the history as loaded, before this manifest's own version is entered into it
  // below.
  if (auto valid = validate_update_manifest(*manifest, context_of(state, env, *running), *prefs); !valid) {
    co_return pass_on(valid);
  }
  // Changes are gathered in a copy that reaches the disk in one save at the end; an early return
  // leaves the stored preferences as they were.
  UpdatePreferences next = *prefs;
  next.last_checked_at = *now;
  const auto version = parse_semantic_version(manifest->version);
  if (!version) co_return refuse(kInvalidRelease);
  // This cannot lower the recorded version: a manifest newer than the running version but older
  // than the recorded one was refused by the validation above.
  if (compare_versions(*version, *running) > 0) next.highest_seen_version = manifest->version;
  // Encodes the verified bytes themselves, not a manifest written out again from its parsed
  // fields, because the signature matches only those exact bytes when the cache is read.
  next.cached_manifest = updater::CachedSignedManifest{encoding::base64_encode(opened->manifest),
                                                       encoding::base64_encode(opened->signature)};
  // Asking by hand for a version that had been skipped ends the skip for good once the preferences
  // are saved, so later automatic checks offer it too.
  clear_skip_on_manual_check(next, manifest->version, manual);
  auto candidate = co_await select_update_candidate(*manifest, env, next, manual);
  if (!candidate) co_return pass_on(candidate);
  {
    auto pending = co_await state.pending_update.lock();
    *pending = std::move(*candidate);
  }
  if (auto saved = co_await save_update_preferences(*env.ops, env.data_directory, next); !saved) {
    co_return pass_on(saved);
  }
  co_return co_await build_update_check_result(state, env, next);
}

}  // namespace ruded::app::updater

namespace ruded::app {
namespace {

// The callback keeps a reference to the application, which must therefore outlive the environment
// and any work still using it.
updater::UpdaterEnvironment environment_of(App& app) {
  return updater::built_in_environment(app.data_directory(), [&app](std::string_view event, std::string body) {
    return app.events().emit(event, std::move(body));
  });
}

}  // namespace

// Gives the command table one coroutine for each updater command. Each keeps its environment in
// its own frame, so the reference passed on stays valid until the awaited work is done. A failure
// sentence becomes the command's error.
void register_updater_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<CheckForUpdate>([](App& app, CheckForUpdate::Args args) -> awaitable<CommandResult> {
    const auto env = environment_of(app);
    auto status = co_await updater::check_for_update(*app.states().updater, env, args.manual);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return JsonValue::parse(records::to_json_text(*status));
  });
  bodies.set<DownloadUpdate>([](App& app, DownloadUpdate::Args) -> awaitable<CommandResult> {
    const auto env = environment_of(app);
    auto result = co_await updater::download_update(*app.states().updater, env);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return JsonValue::parse(records::to_json_text(*result));
  });
  bodies.set<SkipUpdate>([](App& app, SkipUpdate::Args args) -> awaitable<CommandResult> {
    const auto env = environment_of(app);
    auto skipped = co_await updater::skip_update(*app.states().updater, env, std::move(args.version));
    if (!skipped) co_return std::unexpected(std::move(skipped.error()));
    // Skipping has no result to show, so success is a JSON null.
    co_return JsonValue(nullptr);
  });
  bodies.set<ApplyUpdate>([](App& app, ApplyUpdate::Args) -> awaitable<CommandResult> {
    const auto env = environment_of(app);
    // Should the shell not take the request, the program still ends with status 0 (its
    // state files are only ever replaced whole, so nothing is left half-written).
    const auto install = updater::built_in_install_environment([] {
      if (!request_app_exit()) std::exit(0);
    });
    // Receives all the application's states, not the updater's alone, since an install also takes
    // the reader's network state.
    auto result = co_await updater::apply_update(app.states(), env, install);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return JsonValue::parse(records::to_json_text(*result));
  });
}

}  // namespace ruded::app
