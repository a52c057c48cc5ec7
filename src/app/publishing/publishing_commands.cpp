#include "app/publishing/publishing_commands.hpp"

// GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
// delete, and then reports the pair as mismatched: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/publishing/chapter_page_import.hpp"
#include "app/publishing/draft_commands.hpp"
#include "app/publishing/staged_chapter_pages.hpp"
#include "app/shell/app.hpp"
#include "native/author/drafts.hpp"

namespace ruded::app {

namespace {

using commands::CommandResult;
using commands::JsonValue;

// Null for a command that succeeded without a value, else its error.
CommandResult null_or_error(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return JsonValue();
}

}  // namespace

void register_publishing_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<AuthorDrafts>([](App& app, AuthorDrafts::Args) -> awaitable<CommandResult> {
    auto drafts = co_await author_drafts(*app.states().author_network, app.data_directory());
    if (!drafts) co_return std::unexpected(std::move(drafts.error()));
    // The drafts file's own writer, so the page gets exactly the objects the file holds.
    co_return JsonValue::parse(author::serialize_author_drafts(*drafts));
  });
  bodies.set<SaveAuthorDraft>([](App& app, SaveAuthorDraft::Args args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    co_return null_or_error(co_await save_author_draft(*states.content_storage, *states.author_network,
                                                       app.data_directory(), std::move(args.draft)));
  });
  bodies.set<DeleteAuthorDraft>([](App& app, DeleteAuthorDraft::Args args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    co_return null_or_error(co_await delete_author_draft(*states.content_storage, *states.author_network,
                                                         app.data_directory(), std::move(args.draft_id)));
  });
  bodies.set<BeginChapterPageImport>([](App& app, BeginChapterPageImport::Args) -> awaitable<CommandResult> {
    auto token = co_await begin_chapter_page_import(*app.states().author_network, app.data_directory());
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return JsonValue(std::move(*token));
  });
  bodies.set<StageChapterPageChunk>([](App& app, StageChapterPageChunk::Args args) -> awaitable<CommandResult> {
    auto length = co_await stage_chapter_page_chunk(*app.states().author_network, app.data_directory(),
                                                    std::move(args.import_token), std::move(args.chunk_base64));
    if (!length) co_return std::unexpected(std::move(length.error()));
    co_return JsonValue(*length);
  });
  bodies.set<StageChapterPage>([](App& app, StageChapterPage::Args args) -> awaitable<CommandResult> {
    auto token =
        co_await stage_chapter_page(*app.states().author_network, app.data_directory(), std::move(args.import_token));
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return JsonValue(std::move(*token));
  });
  bodies.set<DiscardChapterPageImport>([](App& app, DiscardChapterPageImport::Args args) -> awaitable<CommandResult> {
    co_return null_or_error(co_await discard_chapter_page_import(*app.states().author_network, app.data_directory(),
                                                                 std::move(args.import_token)));
  });
  bodies.set<LoadStagedChapterPageChunk>(
      [](App& app, LoadStagedChapterPageChunk::Args args) -> awaitable<CommandResult> {
        auto chunk = co_await load_staged_chapter_page_chunk(*app.states().author_network, app.data_directory(),
                                                             std::move(args.token), args.offset);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        co_return to_json(*chunk);
      });
  bodies.set<DiscardStagedChapterPages>([](App& app, DiscardStagedChapterPages::Args args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    co_return null_or_error(co_await discard_staged_chapter_pages(*states.content_storage, *states.author_network,
                                                                  app.data_directory(), std::move(args.staged_pages)));
  });
}

}  // namespace ruded::app
