/*
 * Runs each gift command as one pass over the author vault: take the publisher lock, parse the hex
 * ids, open the vault into memory, let the author:: functions work on that copy, then answer a
 * view built from it. Nothing is kept between calls, so a change to the copy counts only once
 * store_vault has written it, and the event goes out after that. Preparing a gift writes once.
 * Confirming writes twice, first the pending operation and then its completion, so that a stop
 * between the two leaves a record to resume from.
 */
#include "app/publishing/author_gifts.hpp"

#include <utility>

#include "app/publishing/publication_steps.hpp"
#include "app/state/publisher_state_guard.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/gifts.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/state_file.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/vault/author_vault_file.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;
using records::GiftOperationStatus;

// The switch has no default, so a compiler can warn when a status is added; Completed breaks out
// to the last return, which gives the function a value on every path.
std::string_view status_text(GiftOperationStatus status) {
  switch (status) {
    case GiftOperationStatus::Pending:
      return "pending";
    case GiftOperationStatus::Retryable:
      return "retryable";
    case GiftOperationStatus::Completed:
      break;
  }
  return "completed";
}

// Seals the vault on the blocking pool, then writes the sealed bytes. The lambda holds the vault
// by reference and the passphrase as a view, which works because this coroutine awaits it before
// going on. Callers must in turn keep both alive, and leave the vault unchanged, until this
// returns.
async::awaitable<std::expected<void, std::string>> store_vault(const fs::path& data_dir, std::string_view passphrase,
                                                               const author::AuthorVault& vault, files::FileOps& ops) {
  auto seal = [&vault, passphrase]() { return vault::seal_vault(vault, passphrase); };
  auto sealed = co_await files::run_blocking_io(std::move(seal));
  if (!sealed) co_return Text(sealed.error().display());
  // Reached only with sealed bytes in hand, so a failed sealing leaves the vault file untouched.
  if (auto written = co_await files::write_state_file(data_dir / kAuthorVaultFileName, *sealed, ops); !written) {
    co_return Text(written.error().display());
  }
  co_return std::expected<void, std::string>();
}

// The common start of the gift commands: the service stopped (its lock kept in `lock`), the
// chapter id, the vault.
struct GiftStart {
  // Declared first and so destroyed last: the vault copy is gone before the lock is released.
  async::AsyncMutex::Guard lock;
  Bytes32 chapter_id{};
  author::AuthorVault vault;
};

// The lock is taken before the vault is read, so that no other holder of it can change the file
// between this read and the caller's later write. The id is parsed before the vault is opened,
// which spares that work for a malformed id. The guard moves into the result, so the caller must
// keep the whole GiftStart until its last write and answer are done.
async::awaitable<std::expected<GiftStart, std::string>> start_gift_command(AuthorNetworkState& author_network,
                                                                           const fs::path& data_dir,
                                                                           std::string_view passphrase,
                                                                           std::string_view chapter_id) {
  auto lock = co_await require_author_service_stopped(author_network);
  if (!lock) co_return Text(std::move(lock.error()));
  auto chapter = encoding::parse_hex32(chapter_id, "chapter ID");
  if (!chapter) co_return Text(std::move(chapter.error()));
  auto vault = co_await open_author_vault(data_dir, passphrase);
  if (!vault) co_return Text(std::move(vault.error()));
  co_return GiftStart{std::move(*lock), *chapter, std::move(*vault)};
}

}  // namespace

// Builds the view from three records of the vault: the intent gives the totals, the ledger must
// agree with them, and the operation, if there is one, gives the id and status. It changes
// nothing, so it can also describe a vault copy that has just been stored.
std::expected<contract::AuthorGiftOperationView, std::string> build_author_gift_state(
    const author::AuthorVault& vault, const records::GiftIntent& intent) {
  const auto ledger = author::find_gift_ledger(vault, intent.intent_id);
  if (!ledger) return Text(std::string(kGiftLedgerUnavailable));
  if (auto agreed = author::validate_gift_intent_with_ledger(intent, *ledger); !agreed) {
    return Text(agreed.error().display());
  }
  const auto operation = author::find_gift_operation(vault, intent.intent_id);
  contract::AuthorGiftOperationView view{.operation_id = std::nullopt,
                                         .intent_id = encoding::hex_encode(intent.intent_id),
                                         .publisher_id = encoding::hex_encode(intent.publisher_id),
                                         .chapter_id = encoding::hex_encode(intent.chapter_id),
                                         .selected_total = intent.selected_total,
                                         .confirmed_total = intent.confirmed_total,
                                         .committed_recipients = intent.committed_recipients,
                                         .pending_delta = 0,
                                         .status = "ready"};
  // Without an operation the view keeps its defaults: no operation id and the status "ready".
  if (operation) {
    view.operation_id = encoding::hex_encode(operation->operation_id);
    view.status = std::string(status_text(operation->status));
    // An unfinished operation carries the total being confirmed, which takes the place of the
    // intent's. A completed one does not, because the intent may since have been prepared with a
    // new total that must stay visible.
    if (operation->status != GiftOperationStatus::Completed) view.selected_total = operation->selected_total;
  }
  // The test keeps the subtraction from wrapping. Selected 5 with confirmed 3 gives a delta of 2
  // and equal totals give 0; selected 2 with confirmed 3 also stays 0, where the cast would have
  // made 255 of it.
  if (view.selected_total > view.confirmed_total) {
    view.pending_delta = static_cast<std::uint8_t>(view.selected_total - view.confirmed_total);
  }
  return view;
}

std::expected<void, std::string> emit_gift_changed(EventSink& events, const author::AuthorVault& vault,
                                                   const records::GiftIntent& intent) {
  auto ledger = author::find_gift_ledger(vault, intent.intent_id);
  if (!ledger) return {};
  return events::emit_state_event(events, events::GiftChanged{intent, std::move(*ledger)});
}

async::awaitable<std::expected<std::optional<contract::AuthorGiftOperationView>, std::string>> author_gift_state(
    AuthorNetworkState& author_network, fs::path data_dir, std::string_view passphrase, std::string chapter_id) {
  using Outcome = std::expected<std::optional<contract::AuthorGiftOperationView>, std::string>;
  auto started = co_await start_gift_command(author_network, data_dir, passphrase, chapter_id);
  if (!started) co_return Text(std::move(started.error()));
  const auto intent = author::find_gift_intent_for_chapter(started->vault, started->chapter_id);
  // No intent is a success that holds an empty optional, so callers can tell it from a failure.
  if (!intent) co_return Outcome(std::nullopt);
  auto view = build_author_gift_state(started->vault, *intent);
  if (!view) co_return Text(std::move(view.error()));
  co_return Outcome(std::move(*view));
}

async::awaitable<GiftStateResult> prepare_author_gift(AuthorNetworkState& author_network, EventSink& events,
                                                      fs::path data_dir, std::string_view passphrase,
                                                      std::string chapter_id, std::uint8_t selected_total,
                                                      files::FileOps& ops) {
  auto started = co_await start_gift_command(author_network, data_dir, passphrase, chapter_id);
  if (!started) co_return Text(std::move(started.error()));
  // A key alone is not a published chapter: a publication that wrote the vault and never its
  // manifests left one, and nothing a reader could open goes with it.
  auto found = co_await find_stored_chapter(data_dir, started->vault, started->chapter_id);
  if (!found) co_return Text(std::move(found.error()));
  // Two cases share one refusal: no stored chapter was found, or one was found without a comic
  // hash.
  if (!*found || !(*found)->comic_hash) {
    co_return Text(NativeError::invalid_protocol_object(std::string(author::kGiftChapterUnavailable)).display());
  }
  // Changes only the copy in memory; a refused total returns here with the file as it was.
  auto intent = author::prepare_gift_intent(started->vault, started->chapter_id, selected_total);
  if (!intent) co_return Text(intent.error().display());
  // The write comes before the event and the answer, so neither reports an intent that was not
  // stored.
  if (auto stored = co_await store_vault(data_dir, passphrase, started->vault, ops); !stored) {
    co_return Text(std::move(stored.error()));
  }
  (void)emit_gift_changed(events, started->vault, *intent);
  co_return build_author_gift_state(started->vault, *intent);
}

// Takes the operation from pending to completed with a write after each step. If the first write
// fails, that error is the answer. If the completion or the second write fails, the operation is
// marked with StorageUnavailable, stored again and reported with the kGiftRetryable prefix. The
// ids are parsed here and not by start_gift_command because there are two of them, and both must
// be well formed before the vault is opened.
async::awaitable<GiftStateResult> confirm_author_gift(AuthorNetworkState& author_network, EventSink& events,
                                                      fs::path data_dir, std::string_view passphrase,
                                                      std::string intent_id, std::string chapter_id,
                                                      std::uint8_t selected_total, files::FileOps& ops) {
  auto lock = co_await require_author_service_stopped(author_network);
  if (!lock) co_return Text(std::move(lock.error()));
  auto intent = encoding::parse_hex32(intent_id, "gift intent ID");
  if (!intent) co_return Text(std::move(intent.error()));
  auto chapter = encoding::parse_hex32(chapter_id, "chapter ID");
  if (!chapter) co_return Text(std::move(chapter.error()));
  auto vault = co_await open_author_vault(data_dir, passphrase);
  if (!vault) co_return Text(std::move(vault.error()));
  // The publisher id comes from the opened vault and not from the caller. The same confirmation is
  // handed to both the confirm and the complete step, so both work on identical values.
  const author::GiftConfirmation confirmation{.intent_id = *intent,
                                              .publisher_id = identity::vault_publisher_id(vault->payload),
                                              .chapter_id = *chapter,
                                              .selected_total = selected_total};
  auto operation = author::confirm_gift_intent(*vault, confirmation);
  if (!operation) co_return Text(operation.error().display());

  // A repeat of a finished confirmation needs no write. Only the operation came back, so its
  // intent is looked up by the chapter.
  if (operation->status == GiftOperationStatus::Completed) {
    const auto stored_intent = author::find_gift_intent_for_chapter(*vault, *chapter);
    if (!stored_intent) co_return Text(std::string(kGiftIntentUnavailable));
    (void)emit_gift_changed(events, *vault, *stored_intent);
    co_return build_author_gift_state(*vault, *stored_intent);
  }
  // The pending operation must be on disk before the completion is tried; otherwise a stop in
  // between would leave no trace of the confirmation.
  if (auto stored = co_await store_vault(data_dir, passphrase, *vault, ops); !stored) {
    co_return Text(std::move(stored.error()));
  }
  auto completed = author::complete_gift_operation(*vault, operation->operation_id, confirmation);
  if (!completed) {
    // The vault in memory is as it was before the completion: only the operation changes.
    if (auto marked =
            author::update_gift_operation(*vault, operation->operation_id, records::EventErrorCode::StorageUnavailable);
        !marked) {
      co_return Text(marked.error().display());
    }
    if (auto stored = co_await store_vault(data_dir, passphrase, *vault, ops); !stored) {
      co_return Text(std::move(stored.error()));
    }
    // The prefix is used only once the retryable mark has been stored. If marking or storing
    // fails, that failure is returned in its own words.
    co_return Text(std::string(kGiftRetryable) + completed.error().display());
  }
  if (auto stored = co_await store_vault(data_dir, passphrase, *vault, ops); !stored) {
    // The completion in memory never reached the disk: mark the pending operation there.
    auto reread = co_await open_author_vault(data_dir, passphrase);
    if (!reread) co_return Text(std::move(reread.error()));
    // The mark goes on the copy read back from disk, not on *vault, which already holds the
    // completion; storing *vault here would write the very completion that is being reported as
    // failed.
    if (auto marked = author::update_gift_operation(*reread, operation->operation_id,
                                                    records::EventErrorCode::StorageUnavailable);
        !marked) {
      co_return Text(marked.error().display());
    }
    if (auto restored = co_await store_vault(data_dir, passphrase, *reread, ops); !restored) {
      co_return Text(std::move(restored.error()));
    }
    co_return Text(std::string(kGiftRetryable) + stored.error());
  }
  (void)emit_gift_changed(events, *vault, completed->intent);
  // Uses the intent returned by the completion, which carries the new totals.
  co_return build_author_gift_state(*vault, completed->intent);
}

}  // namespace ruded::app
