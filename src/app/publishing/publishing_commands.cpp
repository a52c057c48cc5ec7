/*
 * Gives each publishing command its body: a coroutine that takes the states and directories the
 * work needs out of the App, awaits one function of the feature and turns the outcome into the
 * command's JSON answer. A failure comes back as the feature's own error text; a success is a
 * plain value, a record, or null when there is nothing to report. The bodies keep no state of
 * their own, so what one command leaves for the next lies in the App's states or the data
 * directory. The contract's JSON writers and the conversion of payment inputs are defined here
 * too.
 */
#include "app/publishing/publishing_commands.hpp"

#include "app/data_plane/manifest_registration.hpp"
#include "app/publishing/author_gifts.hpp"
#include "app/publishing/chapter_page_import.hpp"
#include "app/publishing/chapter_preview.hpp"
#include "app/publishing/draft_commands.hpp"
#include "app/publishing/publication_listings.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "app/publishing/publishing_contract.hpp"
#include "app/publishing/staged_chapter_pages.hpp"
#include "app/publishing/story_update.hpp"
#include "app/shell/app.hpp"
#include "native/author/drafts.hpp"
#include "native/payment/offer_inputs.hpp"
#include "native/records/json_record.hpp"

// These eight lines answer the eight RUDED_RECORD_JSON_CODECS_EXTERN lines at the end of
// publishing_contract.hpp, in the same order; a record added to one list belongs in the other as
// well.
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::DiscoveryInput);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::ComicOfferInput);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::ServicePaymentInput);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::ChapterOfferSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::AuthorComicSummary);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::AuthorGiftOperationView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::ChapterPreview);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::PublishChapterResult);

namespace ruded::app {

namespace contract {

// The values go over by position: products, bundle amount, subscription amount, duration. The last
// three are all texts, so swapping two of them would still compile and offer the wrong terms.
// Nothing is parsed or checked in this function.
payment::OfferChoices offer_choices(const ServicePaymentInput& input) {
  return {input.access_products, input.bundle_amount_minor, input.subscription_amount_minor,
          input.subscription_duration_secs};
}

// Same order as above. The comic_id is not carried along, so the caller has to remember which
// comic the choices belong to.
payment::OfferChoices offer_choices(const ComicOfferInput& input) {
  return {input.access_products, input.bundle_amount_minor, input.subscription_amount_minor,
          input.subscription_duration_secs};
}

}  // namespace contract

namespace {

using commands::CommandResult;
using commands::JsonValue;

// Null for a command that succeeded without a value, else its error.
CommandResult null_or_error(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return JsonValue();
}

}  // namespace

// The lambdas capture nothing: a capture would live in the closure object, not in the coroutine
// frame, and could dangle after a co_await. Args comes by value for the same reason, so it lasts
// until the body finishes. The App is only referenced and must outlive every running command.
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
    // References taken from these states stay in use across the co_await, so the states must not
    // be replaced while the command runs.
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
                                                    std::move(args.import_token), std::move(args.chunk));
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
        // A chunk is not one of the contract's records, so it is turned into JSON by its own
        // to_json instead of to_json_text and a parse.
        co_return to_json(*chunk);
      });
  bodies.set<DiscardStagedChapterPages>([](App& app, DiscardStagedChapterPages::Args args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    co_return null_or_error(co_await discard_staged_chapter_pages(*states.content_storage, *states.author_network,
                                                                  app.data_directory(), std::move(args.staged_pages)));
  });
  bodies.set<AuthorChapterCount>([](App& app, AuthorChapterCount::Args) -> awaitable<CommandResult> {
    // Needs only the data directory: no device secret and no author network state, so the count
    // can be asked for without a passphrase.
    auto count = co_await author_chapter_count(app.data_directory());
    if (!count) co_return std::unexpected(std::move(count.error()));
    co_return JsonValue(*count);
  });
  bodies.set<AuthorComicSummaries>([](App& app, AuthorComicSummaries::Args args) -> awaitable<CommandResult> {
    // The passphrase is passed as a view into args, which the coroutine frame owns until the call
    // has finished. Moving args or its passphrase before then would leave the callee with a
    // dangling view.
    auto summaries =
        co_await author_comic_summaries(*app.states().author_network, app.data_directory(), args.passphrase.view());
    if (!summaries) co_return std::unexpected(std::move(summaries.error()));
    // The record is written by its codec and the text parsed again, so key names and nulls come
    // from describe() alone and no second mapping has to be kept in step here.
    co_return JsonValue::parse(records::to_json_text(*summaries));
  });
  bodies.set<UpdateAuthorStory>([](App& app, UpdateAuthorStory::Args args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    co_return null_or_error(co_await update_author_story(*states.content_storage, *states.author_network,
                                                         app.data_directory(), std::move(args)));
  });
  bodies.set<PublishChapter>([](App& app, PublishChapter::Args args) -> awaitable<CommandResult> {
    const auto& states = app.states();
    // Filled by position in the member order of PublicationContext. The three members left out
    // keep their defaults: the system file operations for the blobs and for the state files, and
    // an empty clock, which means the system clock. A member inserted in the middle of the struct
    // would shift these values.
    PublicationContext context{*states.content_storage, *states.author_network,       *states.data_plane,
                               app.background_tasks(),  manifest_registration(),      app.data_directory()};
    auto published = co_await publish_chapter(std::move(context), std::move(args));
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return JsonValue::parse(records::to_json_text(*published));
  });
  bodies.set<PrepareAuthorChapterPreview>(
      [](App& app, PrepareAuthorChapterPreview::Args args) -> awaitable<CommandResult> {
        auto preview = co_await prepare_author_chapter_preview(*app.states().author_network, app.data_directory(),
                                                               args.passphrase.view(), std::move(args.chapter_id));
        if (!preview) co_return std::unexpected(std::move(preview.error()));
        co_return JsonValue::parse(records::to_json_text(*preview));
      });
  bodies.set<LoadAuthorPreviewPageChunk>(
      [](App& app, LoadAuthorPreviewPageChunk::Args args) -> awaitable<CommandResult> {
        // Gets neither the data directory nor the device secret, so it can only serve what the
        // author network state already holds for that render_id.
        auto chunk = co_await load_author_preview_page_chunk(*app.states().author_network, args.render_id,
                                                             args.page_index, args.offset);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        co_return to_json(*chunk);
      });
  bodies.set<StopAuthorChapterPreview>([](App& app, StopAuthorChapterPreview::Args) -> awaitable<CommandResult> {
    // Returns nothing to check, so the answer is null whether or not a preview was open.
    co_await stop_author_chapter_preview(*app.states().author_network);
    co_return JsonValue();
  });
  bodies.set<AuthorGiftState>([](App& app, AuthorGiftState::Args args) -> awaitable<CommandResult> {
    auto state = co_await author_gift_state(*app.states().author_network, app.data_directory(), args.passphrase.view(),
                                            std::move(args.chapter_id));
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Two layers: the outer one holds an error, the inner one may be empty. An empty inner value
    // is a success answered with null, and only after both checks may **state be read.
    if (!*state) co_return JsonValue();
    co_return JsonValue::parse(records::to_json_text(**state));
  });
  bodies.set<PrepareAuthorGift>([](App& app, PrepareAuthorGift::Args args) -> awaitable<CommandResult> {
    auto state = co_await prepare_author_gift(*app.states().author_network, app.events(), app.data_directory(),
                                              args.passphrase.view(), std::move(args.chapter_id), args.selected_total);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return JsonValue::parse(records::to_json_text(*state));
  });
  bodies.set<ConfirmAuthorGift>([](App& app, ConfirmAuthorGift::Args args) -> awaitable<CommandResult> {
    // The intent id goes before the chapter id. Both are texts, so the compiler would not notice
    // if they were exchanged.
    auto state = co_await confirm_author_gift(*app.states().author_network, app.events(), app.data_directory(),
                                              args.passphrase.view(), std::move(args.intent_id),
                                              std::move(args.chapter_id), args.selected_total);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return JsonValue::parse(records::to_json_text(*state));
  });
}

}  // namespace ruded::app
