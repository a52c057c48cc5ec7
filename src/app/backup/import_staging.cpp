/*
 * Collects an incoming backup in a staging file named by a token. Begin creates the file and
 * returns the token; stage and discard first obtain the publisher-state guard, then find the file
 * again from that token. No other record of the import is kept here, so the file's length is its
 * progress.
 */
#include "app/backup/import_staging.hpp"

#include <utility>

#include "app/state/publisher_state_guard.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/staged_chunk.hpp"
#include "native/files/state_file.hpp"
#include "native/files/transfer_limits.hpp"
#include "native/files/transfer_token.hpp"

namespace ruded::app {

async::awaitable<std::expected<std::string, std::string>> begin_publisher_vault_import(
    std::filesystem::path data_dir) {
  std::string token = files::new_transfer_token(files::kPublisherBackupLabel);
  const std::filesystem::path directory = data_dir / kPublisherImportsDir;
  auto created = co_await files::create_directories(directory);
  // The directory has to exist before the empty file is written into it; the token is returned
  // only once both steps succeeded.
  if (!created) co_return std::unexpected(created.error().display());
  const Bytes empty;
  auto written = co_await files::write_state_file(directory / (token + std::string(kStagedImportSuffix)), empty);
  if (!written) co_return std::unexpected(written.error().display());
  co_return token;
}

async::awaitable<std::expected<std::uint64_t, std::string>> stage_publisher_vault_chunk(
    std::filesystem::path data_dir, AuthorNetworkState& author_network, std::string import_token,
    std::string chunk_base64) {
  // The named guard lives in the coroutine frame until the append has finished; as a discarded
  // temporary it would be released before the append starts.
  auto guard = co_await require_author_service_stopped(author_network);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  const auto staged = files::staging_file_path(data_dir / kPublisherImportsDir, import_token, kStagedImportSuffix);
  if (!staged) co_return std::unexpected(std::string(kBackupChunkInvalid));
  co_return co_await files::append_staged_chunk(*staged, chunk_base64, kBackupChunkInvalid, kBackupTooLarge,
                                                files::kPublisherBackupLimitBytes);
}

async::awaitable<std::expected<void, std::string>> discard_publisher_vault_import(
    std::filesystem::path data_dir, AuthorNetworkState& author_network, std::string import_token) {
  auto guard = co_await require_author_service_stopped(author_network);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  const auto staged = files::staging_file_path(data_dir / kPublisherImportsDir, import_token, kStagedImportSuffix);
  // A malformed token names no file, so there is nothing to remove; the guard above still comes
  // first, so a running author service refuses even this call.
  if (!staged) co_return std::expected<void, std::string>{};
  auto removed = co_await files::remove_staged_file(*staged);
  if (!removed) co_return std::unexpected(removed.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace ruded::app
