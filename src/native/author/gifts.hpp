// Chapter gifts: a publisher gives a chapter to 5, 10 or 20 readers in all, never more than
// 20 per chapter. Four records keep track of it inside the author vault record: one
// commitment ledger per chapter (which recipients are committed), one intent per chapter
// (the total selected and how much of it is confirmed), operations (one journal entry per
// confirmation) and reservations (one recipient slot each, listed in ledgers and intents).
//
// The rules are pure checks that return the message of the first rule broken; the ones
// that apply a change (a selection, a confirmation, a state change) apply it only when the
// changed record passes. The workflow moves the records in the vault record in memory; a
// failed call leaves the record as it was. Every rule failure is InvalidProtocolObject;
// the workflow adds the Storage error "gift commitment ledger is unavailable", the
// AccessRequestUsed variant and "cryptographic operation failed" (random identifiers).
// Any thread; the caller owns the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "native/author/author_vault.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/gift.hpp"
#include "native/records/vault_payload.hpp"

namespace ruded::author {

inline constexpr std::uint8_t kMaxGiftRecipients = 20;
inline constexpr std::string_view kGiftChapterUnavailable = "gift chapter is not available in this publisher vault";

// The author's request to confirm a selection; an operation carries the same four values.
struct GiftConfirmation {
  Bytes32 intent_id{};
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  std::uint8_t selected_total = 0;
  friend bool operator==(const GiftConfirmation&, const GiftConfirmation&) = default;
};

// An intent with its confirmation applied, and the recipients that confirmation adds beyond
// those already committed.
struct ConfirmedGift {
  records::GiftIntent intent;
  std::uint8_t pending_delta = 0;
  friend bool operator==(const ConfirmedGift&, const ConfirmedGift&) = default;
};

// ---- rules ---------------------------------------------------------------------------------

// SHA-256 of the canonical ["ruded-v1-gift-ledger", publisher id, chapter id] (each as an
// array of integers); neither id may be zero.
[[nodiscard]] Result<Bytes32> gift_ledger_id(const Bytes32& publisher_id, const Bytes32& chapter_id);
[[nodiscard]] Result<void> validate_gift_reservation(const records::GiftReservation& reservation);
[[nodiscard]] Result<void> validate_gift_ledger(const records::GiftLedger& ledger);
[[nodiscard]] Result<void> validate_gift_intent(const records::GiftIntent& intent);
[[nodiscard]] Result<void> validate_gift_intent_with_ledger(const records::GiftIntent& intent,
                                                            const records::GiftLedger& ledger);
// Sets the intent's selected total when the changed intent passes.
[[nodiscard]] Result<void> validate_gift_selection(records::GiftIntent& intent, std::uint8_t selected_total);
// Confirms the selected total; returns the pending delta (0 when nothing changes).
[[nodiscard]] Result<std::uint8_t> confirm_gift_selection(records::GiftIntent& intent);
[[nodiscard]] Result<void> validate_gift_confirmation(const GiftConfirmation& confirmation);
// A confirmed copy of the intent and the pending delta; the intent given is not changed.
[[nodiscard]] Result<ConfirmedGift> validate_gift_operation(const GiftConfirmation& confirmation,
                                                            const records::GiftIntent& intent,
                                                            const records::GiftLedger& ledger);
[[nodiscard]] Result<void> validate_gift_retry_error(const records::GiftOperation& operation);
[[nodiscard]] Result<records::GiftOperation> new_gift_operation(const Bytes32& operation_id,
                                                                const GiftConfirmation& confirmation);
// Moves the operation to the new status and error when the move is allowed.
[[nodiscard]] Result<void> validate_gift_operation_transition(records::GiftOperation& operation,
                                                              records::GiftOperationStatus status,
                                                              std::optional<records::EventErrorCode> error);

// ---- workflow on the author vault record ---------------------------------------------------

// The chapter's intent with the new selected total; a chapter's first gift creates its
// intent and its empty ledger. The chapter must have a key (kGiftChapterUnavailable). A
// ledger already stored under the chapter's ledger id is kept, never replaced, and the new
// intent must pass against it.
[[nodiscard]] Result<records::GiftIntent> prepare_gift_intent(AuthorVault& vault,
                                                              const Bytes32& chapter_id,
                                                              std::uint8_t selected_total);
// The operation that carries the confirmation: the same confirmation again returns its
// operation (reopened when retryable); another total while one is open is refused.
[[nodiscard]] Result<records::GiftOperation> confirm_gift_intent(AuthorVault& vault,
                                                                 const GiftConfirmation& confirmation);
// Confirms the intent and closes the operation; a completed one returns its intent, delta 0.
[[nodiscard]] Result<ConfirmedGift> complete_gift_operation(AuthorVault& vault,
                                                            const Bytes32& operation_id,
                                                            const GiftConfirmation& confirmation);
// Marks an open operation retryable with the error code.
[[nodiscard]] Result<records::GiftOperation> update_gift_operation(AuthorVault& vault,
                                                                   const Bytes32& operation_id,
                                                                   records::EventErrorCode error);

[[nodiscard]] std::optional<records::GiftIntent> find_gift_intent_for_chapter(
    const AuthorVault& vault, const Bytes32& chapter_id);
[[nodiscard]] std::optional<records::GiftLedger> find_gift_ledger(const AuthorVault& vault,
                                                                  const Bytes32& intent_id);
// The open operation of the intent if there is one, else the completed one with the
// greatest id.
[[nodiscard]] std::optional<records::GiftOperation> find_gift_operation(const AuthorVault& vault,
                                                                        const Bytes32& intent_id);

}  // namespace ruded::author
