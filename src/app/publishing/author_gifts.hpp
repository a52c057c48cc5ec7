// The author's chapter gifts (native/author/gifts.hpp has the rules):
//
//   author_gift_state    the chapter's gift state, or nothing when it has no intent
//   prepare_author_gift  creates the chapter's intent or changes its selected total, writes
//                        the vault, emits gift_changed and answers the state; only for a
//                        published chapter (its stored manifest listed by its comic), not
//                        for a key that a publication left without its manifests
//   confirm_author_gift  records a pending operation and writes the vault, completes it and
//                        writes again; a completion or second write that fails leaves the
//                        operation retryable on disk ("Gift confirmation is retryable: …"),
//                        and the same confirmation later finishes it; a completed one only
//                        answers the state again
//
// build_author_gift_state and emit_gift_changed are the view and the event every gift
// command shares. All three commands refuse while the Author Onion Service runs and hold the
// publisher operation lock for their whole run. Coroutines on the Runtime; `ops` writes the
// vault (tests script faults through it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/events/state_event.hpp"
#include "app/publishing/publishing_contract.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/author/author_vault.hpp"
#include "native/files/file_ops.hpp"
#include "native/records/gift.hpp"

namespace ruded::app {

inline constexpr std::string_view kGiftLedgerUnavailable = "The gift commitment ledger is unavailable.";
inline constexpr std::string_view kGiftIntentUnavailable = "The gift intent is unavailable.";
inline constexpr std::string_view kGiftRetryable = "Gift confirmation is retryable: ";

[[nodiscard]] std::expected<contract::AuthorGiftOperationView, std::string> build_author_gift_state(
    const author::AuthorVault& vault, const records::GiftIntent& intent);

// Emits nothing when the intent's ledger is missing; the caller ignores the result.
std::expected<void, std::string> emit_gift_changed(EventSink& events, const author::AuthorVault& vault,
                                                   const records::GiftIntent& intent);

using GiftStateResult = std::expected<contract::AuthorGiftOperationView, std::string>;

[[nodiscard]] async::awaitable<std::expected<std::optional<contract::AuthorGiftOperationView>, std::string>>
author_gift_state(AuthorNetworkState& author_network, std::filesystem::path data_dir, std::string_view passphrase,
                  std::string chapter_id);

[[nodiscard]] async::awaitable<GiftStateResult> prepare_author_gift(AuthorNetworkState& author_network,
                                                                    EventSink& events, std::filesystem::path data_dir,
                                                                    std::string_view passphrase, std::string chapter_id,
                                                                    std::uint8_t selected_total,
                                                                    files::FileOps& ops = files::system_file_ops());

[[nodiscard]] async::awaitable<GiftStateResult> confirm_author_gift(AuthorNetworkState& author_network,
                                                                    EventSink& events, std::filesystem::path data_dir,
                                                                    std::string_view passphrase, std::string intent_id,
                                                                    std::string chapter_id, std::uint8_t selected_total,
                                                                    files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::app
