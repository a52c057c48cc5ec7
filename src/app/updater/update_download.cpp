/*
 * Downloads the pending update's package and handles skipping an offered version. A download works
 * from a copy of the offer: the head callback opens a partial file, body blocks pass through
 * PackageSink, and after the length and digest check the file is synced and renamed to the package
 * name. Only then does the offer receive the staged path that installing depends on. Both commands
 * take the operation lock before the pending lock and keep it to the end.
 */
#include "app/updater/update_commands.hpp"

#include <memory>
#include <utility>

#include "app/updater/detail/update_requests.hpp"
#include "app/updater/updater_files.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/records/json_record.hpp"

namespace ruded::app::updater {

namespace {

namespace fs = std::filesystem;

using detail::client_options;
using detail::pass_on;
using detail::refuse;
using detail::sentence_error;
using detail::status_failure;

constexpr std::string_view kDownloadRetry = "Update download failed and can be retried: ";

constexpr std::string_view kSizeMismatch = "The update package size does not match its signed manifest.";

// A failed emit is returned, not dropped: during the transfer it ends the request, and after it
// the download counts as failed.
Outcome<void> emit_progress(const UpdaterEnvironment& env, contract::UpdateStage stage, std::uint64_t downloaded,
                            std::uint64_t total) {
  return env.emit("ruded://update-progress",
                  records::to_json_text(contract::UpdateDownloadProgress{stage, downloaded, total}));
}

// What the transfer's callbacks share with the command; they run on the client's thread
// while the command waits for the transfer.
struct Download {
  Download(files::FileOps& file_ops, fs::path partial_path) : ops(file_ops), partial(std::move(partial_path)) {}
  // The sink goes first because it writes through this descriptor without owning it. A negative fd
  // means that nothing was opened, or that the final step has already taken the descriptor over.
  ~Download() {
    sink.reset();
    if (fd >= 0) (void)ops.close(fd);
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  files::FileOps& ops;
  fs::path partial;
  int fd = -1;
  bool head_accepted = false;
  std::unique_ptr<PackageSink> sink;
};

async::awaitable<Outcome<void>> fetch_package(const UpdaterEnvironment& env, const UpdateArtifact& artifact,
                                              const fs::path& partial, const fs::path& package) {
  auto options = client_options(env, std::chrono::seconds(15));
  options.dedicated_thread = true;  // the sink opens and writes the file from on_head and on_body
  auto client = http::HttpClient::create(std::move(options));
  if (!client) co_return std::unexpected(client.error().display());
  auto download = std::make_shared<Download>(*env.ops, partial);
  http::HttpRequest request;
  request.url = artifact.url;
  request.max_body_bytes = UINT64_MAX;  // the sink holds the body to the signed size
  request.body_block_bytes = kDownloadBlockBytes;
  request.failure = &NativeError::network;
  request.on_head = [download, &env, artifact](const http::HttpResponseHead& head) -> Result<void> {
    if (head.status >= 400 && head.status <= 599) {
      return fail(sentence_error(std::string(kDownloadRetry) + status_failure(head.status)));
    }
    // Checked before the open, so an answer of the wrong length neither creates a partial file nor
    // truncates an earlier one.
    if (head.content_length != artifact.size) return fail(sentence_error(std::string(kSizeMismatch)));
    auto fd = download->ops.open(download->partial, files::OpenMode::CreateTruncate);
    if (!fd) return std::unexpected(std::move(fd.error()));
    download->fd = *fd;
    download->head_accepted = true;
    download->sink = std::make_unique<PackageSink>(
        download->ops, *fd, artifact, [&env, total = artifact.size](std::uint64_t downloaded) {
          return emit_progress(env, contract::UpdateStage::Downloading, downloaded, total);
        });
    if (auto emitted = emit_progress(env, contract::UpdateStage::Downloading, 0, artifact.size); !emitted) {
      return fail(sentence_error(std::move(emitted.error())));
    }
    return {};
  };
  request.on_body = [download](ByteView block) -> Result<void> {
    if (auto kept = download->sink->accept(block); !kept) return fail(sentence_error(std::move(kept.error())));
    return {};
  };
  auto response = co_await client->send(std::move(request));
  if (!response) {
    const NativeError& error = response.error();
    // Only errors of the Network kind get a lead, chosen by whether the partial file had been
    // opened; other kinds are shown with their own text.
    if (error.kind() != NativeError::Kind::Network) co_return std::unexpected(error.display());
    const std::string_view lead = download->head_accepted ? "Update download interrupted: " : kDownloadRetry;
    co_return std::unexpected(std::string(lead) + error.message());
  }
  if (!download->sink) co_return refuse(kSizeMismatch);  // a HEAD-like answer without a head callback
  if (auto complete = download->sink->finish(); !complete) co_return pass_on(complete);
  // The order matters: the sync puts the bytes on disk before the rename gives them the package
  // name, and the directory sync then makes the rename itself durable. Renaming first could leave
  // an incomplete file under the package name after a power loss.
  auto keep = [download, &package]() -> Outcome<void> {
    const auto as_text_error = [](const NativeError& e) { return std::unexpected(e.display()); };
    if (auto synced = download->ops.sync(download->fd); !synced) return as_text_error(synced.error());
    // Cleared before the close, so the destructor does not close the same number again when this
    // close reports an error.
    const int fd = std::exchange(download->fd, -1);
    if (auto closed = download->ops.close(fd); !closed) return as_text_error(closed.error());
    // The rename replaces an older package in one step: no moment without a whole file.
    if (auto renamed = download->ops.rename(download->partial, package); !renamed) {
      return as_text_error(renamed.error());
    }
    if (auto synced = files::sync_directory(download->ops, package.parent_path()); !synced) {
      return as_text_error(synced.error());
    }
    return {};
  };
  co_return co_await files::run_blocking_io(std::move(keep));
}

}  // namespace

struct PackageSink::Hash {
  crypto::Sha256 sha;
};

PackageSink::PackageSink(files::FileOps& ops, int fd, UpdateArtifact artifact,
                         std::function<Outcome<void>(std::uint64_t)> progress)
    : ops_(ops),
      fd_(fd),
      artifact_(std::move(artifact)),
      progress_(std::move(progress)),
      hash_(std::make_unique<Hash>()) {}
// Has to stand after the definition of Hash: unique_ptr needs the complete type to delete it.
PackageSink::~PackageSink() = default;

// The first test subtracts because received + block could wrap: with received 5 below the 64-bit
// maximum, a block of 10 is refused. The second lets the count reach the signed size but not pass
// it: at 900 of 1000, a block of 100 is accepted and one of 101 refused.
Outcome<std::uint64_t> count_package_block(std::uint64_t received, std::uint64_t block, std::uint64_t signed_size) {
  if (block > UINT64_MAX - received) return refuse("The update package size overflowed.");
  if (received + block > signed_size) return refuse("The update package exceeded its signed size.");
  return received + block;
}

// Counts first, so a block that would pass the signed size is neither hashed nor written. After a
// failed write received_ already includes the lost block, so an error has to end the download.
Outcome<void> PackageSink::accept(ByteView block) {
  auto counted = count_package_block(received_, block.size(), artifact_.size);
  if (!counted) return pass_on(counted);
  received_ = *counted;
  hash_->sha.update(block);
  if (auto written = files::write_all(ops_, fd_, block); !written) return std::unexpected(written.error().display());
  return progress_(received_);
}

// A short body fails on its length alone, before the hash is finished. The digests are compared as
// text, so the manifest's must be spelled the way hex_encode writes it.
Outcome<void> PackageSink::finish() {
  if (received_ != artifact_.size || encoding::hex_encode(hash_->sha.finish()) != artifact_.sha256) {
    return refuse("The downloaded update failed signed integrity verification.");
  }
  return {};
}

// Without a usable extension the whole name is kept: "ruded" gives "ruded.part" and ".deb" gives
// ".deb.part".
std::string partial_file_name(std::string_view package_name) {
  const auto dot = package_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(package_name) + ".part";
  return std::string(package_name.substr(0, dot)) + ".part";
}

// The pending lock is held only to copy the offer and, at the end, to store the path. The transfer
// runs without it, so other users of the offer need not wait for the network.
async::awaitable<Outcome<contract::UpdateDownloadResult>> download_update(UpdaterState& state,
                                                                          const UpdaterEnvironment& env) {
  auto operation = co_await state.download_lock.lock();
  std::shared_ptr<PendingUpdate> copy;
  {
    auto pending = co_await state.pending_update.lock();
    if (*pending) copy = std::make_shared<PendingUpdate>(**pending);
  }
  if (!copy) co_return refuse("Check for an update before downloading.");
  const fs::path directory = updates_dir(env.data_directory);
  if (auto made = co_await files::create_directories(directory); !made)
    co_return std::unexpected(made.error().display());
  auto name = validate_package_url(copy->artifact.url);
  if (!name) co_return pass_on(name);
  const fs::path package = directory / *name;
  const fs::path partial = directory / partial_file_name(*name);
  auto fetched = co_await fetch_package(env, copy->artifact, partial, package);
  // Reuses fetched so that a failed Verified event takes the same clean-up path as a failed
  // transfer.
  if (fetched) fetched = emit_progress(env, contract::UpdateStage::Verified, copy->artifact.size, copy->artifact.size);
  if (!fetched) {
    auto discard = [&env, &partial]() -> Outcome<void> {
      (void)env.ops->remove(partial);  // gone already after the rename
      return {};
    };
    co_await files::run_blocking_io(std::move(discard));
    co_return pass_on(fetched);
  }
  auto pending = co_await state.pending_update.lock();
  // The offer was unlocked during the transfer, so its version is compared again; the path must
  // not be attached to a different offer.
  if (!*pending || (*pending)->manifest.version != copy->manifest.version) {
    co_return refuse("The available update changed during download. Check again.");
  }
  (*pending)->staged_path = package;
  co_return contract::UpdateDownloadResult{(*pending)->manifest.version, (*pending)->artifact.size};
}

async::awaitable<Outcome<void>> skip_update(UpdaterState& state, const UpdaterEnvironment& env, std::string version) {
  auto operation = co_await state.download_lock.lock();
  {
    auto pending = co_await state.pending_update.lock();
    if (!*pending || (*pending)->manifest.version != version) co_return refuse("That update is no longer pending.");
    // The pending lock stays held from the comparison through the save, so the version written is
    // still the one on offer.
    auto prefs = co_await load_update_preferences(*env.ops, env.data_directory);
    if (!prefs) co_return pass_on(prefs);
    prefs->skipped_version = version;
    if (auto saved = co_await save_update_preferences(*env.ops, env.data_directory, *prefs); !saved) {
      co_return pass_on(saved);
    }
  }
  {
    // Reached only after the preference is saved; a failed save returns above and leaves the offer
    // in place.
    auto pending = co_await state.pending_update.lock();
    pending->reset();
  }
  co_return co_await scan_updates_dir(updates_dir(env.data_directory), std::nullopt);
}

}  // namespace ruded::app::updater
