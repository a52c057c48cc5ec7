/*
 * Connects the backup commands to the export, import and staging coroutines and turns their
 * results into replies. The lambdas share one pattern: take the data directory or shared states
 * from the App, hand over the decoded arguments, await the coroutine, and pass its failure on as
 * the command's error. The token answered by the export command addresses the later save, chunk
 * reads and discard; the token answered by begin addresses the staged chunks and then the restore
 * or discard. The export reply takes a separate route through wiping strings, because it carries
 * the recovery key.
 */
#include "app/backup/backup_commands.hpp"

#include "app/backup/backup_contract.hpp"
#include "app/backup/data_plane_stop.hpp"
#include "app/backup/export_staging.hpp"
#include "app/backup/import_staging.hpp"
#include "app/backup/publisher_export.hpp"
#include "app/backup/publisher_import.hpp"
#include "app/data_plane/data_plane_shutdown.hpp"
#include "app/device_vault/device_vault_commands.hpp"
#include "app/shell/app.hpp"
#include "native/records/json_record.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::LocalOnlyChapter);

namespace ruded::app {

crypto::SecureString contract::serialize_publisher_vault_export(const PublisherVaultExport& result) {
  // Room for the worst case (every character escaped to six), so the text holding the key
  // is allocated once and wiped after it has been copied into the wiping string; the chapter
  // list, which holds no secret, is written beforehand to know its length.
  const std::string chapters = records::to_json_text(result.local_only_chapters);
  records::JsonWriter w;
  // The fixed names, quotes, commas and braces with a 20-digit size take 84 bytes, within the 96.
  // A 32-byte token and a 40-byte key, for example, reserve 96 + 6 * 72 = 528 bytes besides the
  // chapter text. A member added to this object has to be counted here too, or the buffer could
  // grow and leave key bytes in freed memory.
  w.reserve(96 + chapters.size() + 6 * (result.export_token.size() + result.recovery_key.size()));
  w.begin_object();
  records::write_json_member(w, "exportToken", result.export_token);
  records::write_json_member(w, "size", result.size);
  w.key("recoveryKey");
  w.string(result.recovery_key.view());
  w.key("localOnlyChapters");
  // The list is JSON already; written as a string it would be quoted and escaped a second time.
  w.raw_value(chapters);
  w.end_object();
  std::string text = w.take();
  // The copy has to come before the wipe, which destroys the plain text it is made from.
  crypto::SecureString out(text);
  crypto::wipe_string(text);
  return out;
}

void register_backup_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<ExportPublisherVault>([](App& app, ExportPublisherVault::Args args) -> awaitable<SecretCommandResult> {
    auto exported =
        co_await export_publisher_vault(*app.states().author_network, app.data_directory(), std::move(args.passphrase));
    if (!exported) co_return std::unexpected(std::move(exported.error()));
    // The key leaves the core only in the reply's text, which is wiped like the key itself.
    co_return contract::serialize_publisher_vault_export(*exported);
  });
  bodies.set<SavePublisherVaultExport>([](App& app, SavePublisherVaultExport::Args args) -> awaitable<CommandResult> {
    auto saved = co_await save_publisher_vault_export(app, std::move(args.export_token), std::move(args.file_name));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    // A cancelled save dialog arrives here as a successful false, not as an error.
    co_return JsonValue(*saved);
  });
  bodies.set<LoadPublisherVaultExportChunk>(
      [](App& app, LoadPublisherVaultExportChunk::Args args) -> awaitable<CommandResult> {
        auto chunk =
            co_await load_publisher_vault_export_chunk(app.data_directory(), std::move(args.export_token), args.offset);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        co_return to_json(*chunk);
      });
  bodies.set<DiscardPublisherVaultExport>(
      [](App& app, DiscardPublisherVaultExport::Args args) -> awaitable<CommandResult> {
        auto discarded = co_await discard_publisher_vault_export(app.data_directory(), std::move(args.export_token));
        if (!discarded) co_return std::unexpected(std::move(discarded.error()));
        // The coroutine yields no value, so success is answered with null.
        co_return JsonValue();
      });
  bodies.set<BeginPublisherVaultImport>([](App& app, BeginPublisherVaultImport::Args) -> awaitable<CommandResult> {
    auto token = co_await begin_publisher_vault_import(app.data_directory());
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return JsonValue(std::move(*token));
  });
  bodies.set<StagePublisherVaultChunk>([](App& app, StagePublisherVaultChunk::Args args) -> awaitable<CommandResult> {
    auto length = co_await stage_publisher_vault_chunk(app.data_directory(), *app.states().author_network,
                                                       std::move(args.import_token), std::move(args.chunk_base64));
    if (!length) co_return std::unexpected(std::move(length.error()));
    co_return JsonValue(*length);
  });
  bodies.set<ImportPublisherVault>([](App& app, ImportPublisherVault::Args args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    // The import gets the data plane's own stop, so that it can halt a running one before
    // replacing state.
    ImportStates import{*states.content_storage, *states.author_network, *states.data_plane, data_plane_stop_for_restore(),
                        device_storage(app)};
    auto identity =
        co_await import_publisher_vault(std::move(import), std::move(args.import_token), std::move(args.passphrase));
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    // The identity is written through its record codec as text, then parsed back into the JSON
    // value that a command answers with.
    co_return JsonValue::parse(records::to_json_text(*identity));
  });
  bodies.set<DiscardPublisherVaultImport>(
      [](App& app, DiscardPublisherVaultImport::Args args) -> awaitable<CommandResult> {
        auto discarded = co_await discard_publisher_vault_import(app.data_directory(), *app.states().author_network,
                                                                 std::move(args.import_token));
        if (!discarded) co_return std::unexpected(std::move(discarded.error()));
        co_return JsonValue();
      });
}

}  // namespace ruded::app
