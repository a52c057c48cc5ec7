/*
 * Checks and moves the gift records of an author vault: ledgers, intents, reservations and
 * operations. The rule functions test one record or a pair of them and report the first broken
 * rule; those that change a record work on a copy and assign it back once the copy passes. The
 * workflow functions look records up in the vault, run the rules and write last, so an early
 * return leaves the maps untouched. A gift passes through prepare_gift_intent, confirm_gift_intent
 * and complete_gift_operation in that order, with update_gift_operation marking a failed attempt
 * in between. The intent's confirmed total changes at completion, while confirming just opens or
 * reopens an operation.
 */
#include "native/author/gifts.hpp"

#include <map>
#include <set>
#include <string>

#include "native/crypto/random.hpp"
#include "native/crypto/sha256.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/v1/digest_inputs.hpp"

namespace ruded::author {

namespace {

using records::GiftIntent;
using records::GiftLedger;
using records::GiftOperation;
using records::GiftOperationStatus;
using records::GiftReservation;
using records::GiftReservationStatus;

// The label starts the error message, so each caller names the id that was zero.
Result<void> require_non_zero(const Bytes32& id, std::string_view label) {
  if (is_all_zero(id)) return fail_protocol(std::string(label) + " must not be zero");
  return {};
}

// The first zero id of the list, in order.
Result<void> require_non_zero(std::initializer_list<std::pair<const Bytes32*, std::string_view>> ids) {
  // The list holds pointers so that no id is copied; they need to stay valid just for this call.
  // The order of the list decides which label is reported when several ids are zero.
  for (const auto& [id, label] : ids) {
    if (auto checked = require_non_zero(*id, label); !checked) return checked;
  }
  return {};
}

// Zero is not selectable, which lets a confirmed total of 0 stand for "nothing confirmed yet" in
// the intent checks.
bool is_selectable_total(std::uint8_t total) { return total == 5 || total == 10 || total == 20; }

// Operation id, status and error are left out of the comparison, so a pending, a retryable and a
// completed operation can all match the same confirmation. The callers look at the status
// themselves.
bool same_confirmation(const GiftOperation& operation, const GiftConfirmation& confirmation) {
  return operation.intent_id == confirmation.intent_id && operation.publisher_id == confirmation.publisher_id &&
         operation.chapter_id == confirmation.chapter_id && operation.selected_total == confirmation.selected_total;
}

// The values are placed by position and must follow the field order of GiftConfirmation. The first
// three share one type, so a swapped pair would still compile.
GiftConfirmation confirmation_of(const GiftOperation& operation) {
  return {operation.intent_id, operation.publisher_id, operation.chapter_id, operation.selected_total};
}

// Each reservation in list order passes on its own and names no reservation id or
// recipient that an earlier one named.
Result<void> check_reservation_list(const std::vector<GiftReservation>& reservations, std::string_view duplicate) {
  std::set<Bytes32> ids;
  std::set<Bytes32> recipients;
  for (const GiftReservation& reservation : reservations) {
    if (auto valid = validate_gift_reservation(reservation); !valid) return valid;
    // Each insert reports false when the value was already in its set, so one condition covers
    // both a repeated reservation and a repeated recipient. An empty list passes.
    if (!ids.insert(reservation.reservation_id).second || !recipients.insert(reservation.recipient_id).second) {
      return fail_protocol(std::string(duplicate));
    }
  }
  return {};
}

// An identifier no key of `taken` holds.
template <class Map>
Result<Bytes32> fresh_id(const Map& taken) {
  // Loops until a random id misses the map; a failing random source ends it with an error instead
  // of a retry. Zero is not tested here, but validate_gift_intent and validate_gift_retry_error
  // reject it before the new record is stored.
  for (;;) {
    auto id = crypto::random_bytes32();
    if (!id) return fail(NativeError::cryptographic_operation_failed());
    if (!taken.contains(*id)) return *id;
  }
}

// Returns a pointer into the vault's map, not a copy, so it must not be used after its entry is
// removed.
Result<const GiftLedger*> stored_ledger(const AuthorVault& vault, const Bytes32& ledger_id) {
  const auto found = vault.payload.gift_ledgers.find(ledger_id);
  if (found == vault.payload.gift_ledgers.end()) return fail(gift_ledger_unavailable());
  return &found->second;
}

Result<const GiftIntent*> stored_intent(const AuthorVault& vault, const Bytes32& intent_id) {
  const auto found = vault.payload.gift_intents.find(intent_id);
  if (found == vault.payload.gift_intents.end()) return fail(gift_intent_unavailable());
  return &found->second;
}

// Unlike the two lookups above, this one takes a mutable vault and gives a mutable pointer,
// because completing or updating an operation writes through it.
Result<GiftOperation*> stored_operation(AuthorVault& vault, const Bytes32& operation_id) {
  const auto found = vault.payload.gift_operations.find(operation_id);
  if (found == vault.payload.gift_operations.end()) return fail_protocol("gift operation is unavailable");
  return &found->second;
}

}  // namespace

// ---- rules ---------------------------------------------------------------------------------

Result<Bytes32> gift_ledger_id(const Bytes32& publisher_id, const Bytes32& chapter_id) {
  // Both ids are checked before hashing, since a digest over a zero id would look like any other
  // ledger id. The result depends on nothing but the two ids, so the same publisher and chapter
  // lead to the same ledger each time.
  if (auto ids = require_non_zero({{&publisher_id, "publisher ID"}, {&chapter_id, "chapter ID"}}); !ids) {
    return fail(std::move(ids.error()));
  }
  return crypto::sha256(v1::encode_gift_ledger_id_input(publisher_id, chapter_id));
}

// Ties the status to the replacement: a superseded reservation must name one, and a reservation in
// another status must not. Whether the named replacement exists can't be seen from a single
// reservation; validate_gift_ledger checks that.
Result<void> validate_gift_reservation(const GiftReservation& reservation) {
  if (auto ids = require_non_zero(
          {{&reservation.reservation_id, "gift reservation ID"}, {&reservation.recipient_id, "gift recipient ID"}});
      !ids) {
    return ids;
  }
  if (reservation.status != GiftReservationStatus::Superseded) {
    if (reservation.replaced_by) return fail_protocol("only a superseded gift reservation can name a replacement");
    return {};
  }
  if (!reservation.replaced_by) return fail_protocol("superseded gift reservation must name its replacement");
  if (auto id = require_non_zero(*reservation.replaced_by, "gift replacement reservation ID"); !id) return id;
  // This catches a replacement chain of length one; longer loops are found by the walk in
  // validate_gift_ledger.
  if (*reservation.replaced_by == reservation.reservation_id) {
    return fail_protocol("gift reservation cannot replace itself");
  }
  return {};
}

// Checks the ledger from the outside in: ids, derived ledger id, count, each reservation, then the
// replacement chains. The chain walk relies on the earlier steps having shown that ids are unique
// and every replacement is present.
Result<void> validate_gift_ledger(const GiftLedger& ledger) {
  if (auto ids = require_non_zero({{&ledger.ledger_id, "gift ledger ID"},
                                   {&ledger.publisher_id, "publisher ID"},
                                   {&ledger.chapter_id, "chapter ID"}});
      !ids) {
    return ids;
  }
  // The stored id is derived again rather than trusted, so a ledger can't be filed under another
  // publisher's or chapter's id.
  auto expected = gift_ledger_id(ledger.publisher_id, ledger.chapter_id);
  if (!expected) return fail(std::move(expected.error()));
  if (*expected != ledger.ledger_id) return fail_protocol("gift ledger ID does not match its publisher and chapter");
  // The count must equal the list length, and superseded reservations stay in the list and count
  // too. With 18 reservations of which 2 are superseded, the count is 18 and 2 places remain, not
  // 4. A count that differs from the list length gives the same message as one above 20.
  if (ledger.committed_recipients > kMaxGiftRecipients || ledger.committed_recipients != ledger.reservations.size()) {
    return fail_protocol("gift ledger exceeds its cumulative recipient cap");
  }
  std::map<Bytes32, const GiftReservation*> by_id;
  // The index is filled before the checking loop because a reservation may name a replacement that
  // comes later in the list. For a repeated id emplace keeps the first entry; the loop below then
  // rejects the ledger.
  for (const GiftReservation& reservation : ledger.reservations) by_id.emplace(reservation.reservation_id, &reservation);
  std::set<Bytes32> ids;
  std::set<Bytes32> recipients;
  for (const GiftReservation& reservation : ledger.reservations) {
    if (auto valid = validate_gift_reservation(reservation); !valid) return valid;
    if (!ids.insert(reservation.reservation_id).second || !recipients.insert(reservation.recipient_id).second) {
      return fail_protocol("gift ledger reservations must contain unique recipients");
    }
    if (reservation.replaced_by && !by_id.contains(*reservation.replaced_by)) {
      return fail_protocol("superseded gift reservation must retain its replacement");
    }
  }
  // Follows the replacements from each reservation with a new visited set. If A is replaced by B
  // and B by A, starting at A visits A, then B, and the second insert of A fails. A sound chain
  // ends at a reservation without a replacement. The cap checked above keeps this to at most 20
  // starts of at most 20 steps.
  for (const GiftReservation& start : ledger.reservations) {
    std::set<Bytes32> visited;
    std::optional<Bytes32> next = start.reservation_id;
    while (next) {
      if (!visited.insert(*next).second) return fail_protocol("gift replacement history cannot contain cycles");
      const auto found = by_id.find(*next);
      if (found == by_id.end()) break;
      next = found->second->replaced_by;
    }
  }
  return {};
}

// Checks the intent on its own, without the ledger: ids, derived ledger id, the bounds between its
// totals, then its reservations.
Result<void> validate_gift_intent(const GiftIntent& intent) {
  if (auto ids = require_non_zero({{&intent.intent_id, "gift intent ID"},
                                   {&intent.ledger_id, "gift ledger ID"},
                                   {&intent.publisher_id, "publisher ID"},
                                   {&intent.chapter_id, "chapter ID"}});
      !ids) {
    return ids;
  }
  auto expected = gift_ledger_id(intent.publisher_id, intent.chapter_id);
  if (!expected) return fail(std::move(expected.error()));
  if (*expected != intent.ledger_id) {
    return fail_protocol("gift intent ledger ID does not match its publisher and chapter");
  }
  const std::uint8_t selected = intent.selected_total;
  const std::uint8_t confirmed = intent.confirmed_total;
  const std::uint8_t committed = intent.committed_recipients;
  // The order kept is committed <= confirmed <= selected, with committed also at most 20. While
  // confirmed is 0 the middle bound is skipped and no reservation may be listed. For example,
  // selected 20, confirmed 10 and committed 7 passes with up to 7 reservations, but committed 11
  // fails because it is above the confirmed 10.
  const bool bounded = is_selectable_total(selected) && (confirmed == 0 || is_selectable_total(confirmed)) &&
                       confirmed <= selected && committed <= kMaxGiftRecipients && committed <= selected &&
                       (confirmed == 0 || committed <= confirmed) && intent.reservations.size() <= committed &&
                       (confirmed != 0 || intent.reservations.empty());
  if (!bounded) return fail_protocol("gift intent exceeds its confirmed cumulative recipient bound");
  return check_reservation_list(intent.reservations, "gift reservations must contain unique recipients");
}

// Both records must first pass alone; then they must name the same ledger, publisher and chapter
// and hold the same committed count. An intent may list fewer reservations than the ledger, but
// none that the ledger lacks.
Result<void> validate_gift_intent_with_ledger(const GiftIntent& intent, const GiftLedger& ledger) {
  if (auto valid = validate_gift_intent(intent); !valid) return valid;
  if (auto valid = validate_gift_ledger(ledger); !valid) return valid;
  bool bound = intent.ledger_id == ledger.ledger_id && intent.publisher_id == ledger.publisher_id &&
               intent.chapter_id == ledger.chapter_id && intent.committed_recipients == ledger.committed_recipients;
  for (const GiftReservation& reservation : intent.reservations) {
    // The whole reservation is compared, not just its id, so a copy in the intent whose status or
    // replacement has drifted from the ledger's fails.
    bound = bound && std::ranges::find(ledger.reservations, reservation) != ledger.reservations.end();
  }
  if (!bound) return fail_protocol("gift intent must be checked against its chapter commitment ledger");
  return {};
}

// Writes to the intent as well as checking it. The total may go down again as long as it stays at
// or above both the committed and the confirmed count: with confirmed 10 and selected 20, going
// back to 10 is accepted and 5 is refused.
Result<void> validate_gift_selection(GiftIntent& intent, std::uint8_t selected_total) {
  if (auto valid = validate_gift_intent(intent); !valid) return valid;
  // These three tests come before the full check so that the caller gets a specific message;
  // validate_gift_intent would report the same cases as one general bound error.
  if (!is_selectable_total(selected_total)) return fail_protocol("gift selection must be 5, 10, or 20 recipients");
  if (selected_total < intent.committed_recipients) {
    return fail_protocol("gift selection cannot be below committed recipients");
  }
  if (selected_total < intent.confirmed_total) return fail_protocol("confirmed gift total cannot be reduced");
  GiftIntent changed = intent;
  changed.selected_total = selected_total;
  if (auto valid = validate_gift_intent(changed); !valid) return valid;
  intent = std::move(changed);
  return {};
}

// Raises the confirmed total to the selected one and returns how many recipients are still to be
// committed.
Result<std::uint8_t> confirm_gift_selection(GiftIntent& intent) {
  if (auto valid = validate_gift_intent(intent); !valid) return fail(std::move(valid.error()));
  // An equal total is a repeated confirmation and yields 0, even if fewer recipients than that are
  // committed so far.
  if (intent.selected_total == intent.confirmed_total) return std::uint8_t{0};
  GiftIntent changed = intent;
  changed.confirmed_total = changed.selected_total;
  if (auto valid = validate_gift_intent(changed); !valid) return fail(std::move(valid.error()));
  intent = std::move(changed);
  // The difference is taken from the committed count, not from the former confirmed total:
  // selected 20, confirmed 10 and committed 7 gives 13, not 10. It can't go below zero, because
  // the checks above require committed <= selected.
  return static_cast<std::uint8_t>(intent.selected_total - intent.committed_recipients);
}

// Tests the confirmation's own values; whether they fit a stored intent is decided in
// validate_gift_operation and confirm_gift_intent.
Result<void> validate_gift_confirmation(const GiftConfirmation& confirmation) {
  if (auto ids = require_non_zero({{&confirmation.intent_id, "gift intent ID"},
                                   {&confirmation.publisher_id, "publisher ID"},
                                   {&confirmation.chapter_id, "chapter ID"}});
      !ids) {
    return ids;
  }
  if (!is_selectable_total(confirmation.selected_total)) {
    return fail_protocol("gift confirmation must select 5, 10, or 20 recipients");
  }
  return {};
}

// Runs a whole confirmation on a copy of the intent: match the ids, select the confirmation's
// total, confirm it, then check the result against the ledger again. confirm_gift_intent uses it
// as a trial and drops the result, while complete_gift_operation stores it.
Result<ConfirmedGift> validate_gift_operation(const GiftConfirmation& confirmation, const GiftIntent& intent,
                                              const GiftLedger& ledger) {
  if (auto valid = validate_gift_confirmation(confirmation); !valid) return fail(std::move(valid.error()));
  if (auto valid = validate_gift_intent_with_ledger(intent, ledger); !valid) return fail(std::move(valid.error()));
  if (confirmation.intent_id != intent.intent_id || confirmation.publisher_id != intent.publisher_id ||
      confirmation.chapter_id != intent.chapter_id) {
    return fail_protocol("gift confirmation does not match the stored gift intent");
  }
  // The copy is made before the selection because the next two calls write to the intent they are
  // given.
  ConfirmedGift confirmed{intent, 0};
  // The total comes from the confirmation and replaces whatever the intent had selected, so the
  // two need not agree beforehand.
  if (auto selected = validate_gift_selection(confirmed.intent, confirmation.selected_total); !selected) {
    return fail(std::move(selected.error()));
  }
  auto delta = confirm_gift_selection(confirmed.intent);
  if (!delta) return fail(std::move(delta.error()));
  confirmed.pending_delta = *delta;
  if (auto valid = validate_gift_intent_with_ledger(confirmed.intent, ledger); !valid) {
    return fail(std::move(valid.error()));
  }
  return confirmed;
}

// Checks a whole operation, not just its error: id, confirmation values, and that an error is
// present exactly when the status is Retryable. A pending operation with an error fails, as does a
// retryable one without.
Result<void> validate_gift_retry_error(const GiftOperation& operation) {
  if (auto id = require_non_zero(operation.operation_id, "gift operation ID"); !id) return id;
  if (auto valid = validate_gift_confirmation(confirmation_of(operation)); !valid) return valid;
  if (operation.error.has_value() != (operation.status == GiftOperationStatus::Retryable)) {
    return fail_protocol("retryable gift operations must carry only a retry error");
  }
  return {};
}

Result<GiftOperation> new_gift_operation(const Bytes32& operation_id, const GiftConfirmation& confirmation) {
  if (auto valid = validate_gift_confirmation(confirmation); !valid) return fail(std::move(valid.error()));
  GiftOperation operation;
  operation.operation_id = operation_id;
  operation.intent_id = confirmation.intent_id;
  operation.publisher_id = confirmation.publisher_id;
  operation.chapter_id = confirmation.chapter_id;
  operation.selected_total = confirmation.selected_total;
  operation.status = GiftOperationStatus::Pending;
  // The operation id was copied in without a test; this call rejects a zero one.
  if (auto valid = validate_gift_retry_error(operation); !valid) return fail(std::move(valid.error()));
  return operation;
}

// Refuses to leave Completed; the other limits come from checking the changed copy. Moving to
// Retryable therefore needs an error, and moving to another status needs none. Completed to
// Completed without an error passes and changes nothing.
Result<void> validate_gift_operation_transition(GiftOperation& operation, GiftOperationStatus status,
                                                std::optional<records::EventErrorCode> error) {
  if (auto valid = validate_gift_retry_error(operation); !valid) return valid;
  if (operation.status == GiftOperationStatus::Completed && status != GiftOperationStatus::Completed) {
    return fail_protocol("gift operation transition is not allowed");
  }
  GiftOperation changed = operation;
  changed.status = status;
  changed.error = error;
  if (auto valid = validate_gift_retry_error(changed); !valid) return valid;
  operation = std::move(changed);
  return {};
}

// ---- workflow ------------------------------------------------------------------------------

Result<GiftIntent> prepare_gift_intent(AuthorVault& vault, const Bytes32& chapter_id,
                                       std::uint8_t selected_total) {
  if (!vault.payload.chapter_keys.contains(chapter_id)) {
    return fail_protocol(std::string(kGiftChapterUnavailable));
  }
  // The lookup returns a copy, so changing the selection here doesn't touch the stored intent
  // until insert_or_assign below. Because the chapter's intent is reused, preparing again changes
  // its total instead of adding a second intent.
  if (auto existing = find_gift_intent_for_chapter(vault, chapter_id)) {
    GiftIntent changed = std::move(*existing);
    if (auto selected = validate_gift_selection(changed, selected_total); !selected) {
      return fail(std::move(selected.error()));
    }
    auto ledger = stored_ledger(vault, changed.ledger_id);
    if (!ledger) return fail(std::move(ledger.error()));
    // The changed intent has already passed alone; this also compares it with the ledger, so an
    // intent whose committed count or reservations differ from the ledger is not saved.
    if (auto bound = validate_gift_intent_with_ledger(changed, **ledger); !bound) return fail(std::move(bound.error()));
    vault.payload.gift_intents.insert_or_assign(changed.intent_id, changed);
    return changed;
  }

  auto intent_id = fresh_id(vault.payload.gift_intents);
  if (!intent_id) return fail(std::move(intent_id.error()));
  // The publisher id comes from the vault itself, not from the caller, so a new intent belongs to
  // the vault's own publisher.
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  auto ledger_id = gift_ledger_id(publisher_id, chapter_id);
  if (!ledger_id) return fail(std::move(ledger_id.error()));
  GiftIntent intent;
  intent.intent_id = *intent_id;
  intent.ledger_id = *ledger_id;
  intent.publisher_id = publisher_id;
  intent.chapter_id = chapter_id;
  intent.selected_total = selected_total;
  // The selected total was copied in unchecked, and this is where a value such as 7 is refused.
  // The vault has not been written to yet.
  if (auto valid = validate_gift_intent(intent); !valid) return fail(std::move(valid.error()));

  // A ledger already kept under this id holds committed recipients of the chapter: it is
  // never replaced, and the new intent must agree with it.
  if (const auto kept = vault.payload.gift_ledgers.find(*ledger_id); kept != vault.payload.gift_ledgers.end()) {
    if (auto bound = validate_gift_intent_with_ledger(intent, kept->second); !bound) {
      return fail(std::move(bound.error()));
    }
  } else {
    // A new ledger has no reservations, so its committed count has to be 0 to pass the check.
    GiftLedger ledger;
    ledger.ledger_id = *ledger_id;
    ledger.publisher_id = publisher_id;
    ledger.chapter_id = chapter_id;
    if (auto valid = validate_gift_ledger(ledger); !valid) return fail(std::move(valid.error()));
    vault.payload.gift_ledgers.emplace(*ledger_id, std::move(ledger));
  }
  // Nothing can return an error between storing the ledger and storing the intent, so a failed
  // check doesn't leave a ledger behind without its intent.
  vault.payload.gift_intents.emplace(intent.intent_id, intent);
  return intent;
}

// Works in three stages: test the confirmation against the stored intent and ledger, look for an
// operation with the same four values, and create one if there is none. The test runs for repeats
// too. After totals 5 and then 10 were completed, confirming 5 again fails because the confirmed
// total can't be reduced, although a completed operation for 5 exists.
Result<GiftOperation> confirm_gift_intent(AuthorVault& vault, const GiftConfirmation& confirmation) {
  if (auto valid = validate_gift_confirmation(confirmation); !valid) return fail(std::move(valid.error()));
  auto intent = stored_intent(vault, confirmation.intent_id);
  if (!intent) return fail(std::move(intent.error()));
  // The stored intent is compared both with the vault's own publisher and with the confirmation,
  // so a confirmation that merely agrees with the intent is not enough.
  if ((*intent)->publisher_id != identity::vault_publisher_id(vault.payload) ||
      (*intent)->publisher_id != confirmation.publisher_id || (*intent)->chapter_id != confirmation.chapter_id) {
    return fail_protocol("gift confirmation does not belong to this publisher");
  }
  auto ledger = stored_ledger(vault, (*intent)->ledger_id);
  if (!ledger) return fail(std::move(ledger.error()));
  // A test only: the stored intent is confirmed by completion, not here.
  if (auto trial = validate_gift_operation(confirmation, **intent, **ledger); !trial) {
    return fail(std::move(trial.error()));
  }

  // Reuses the operation of an equal confirmation, which makes repeating the call harmless: a
  // completed one is returned as it is, and another goes back to Pending with its error cleared.
  // This must come before the next loop, which would refuse the repeat as an open operation.
  for (auto& [id, operation] : vault.payload.gift_operations) {
    if (!same_confirmation(operation, confirmation)) continue;
    if (operation.status == GiftOperationStatus::Completed) return operation;
    GiftOperation reopened = operation;
    if (auto moved = validate_gift_operation_transition(reopened, GiftOperationStatus::Pending, std::nullopt);
        !moved) {
      return fail(std::move(moved.error()));
    }
    operation = reopened;
    return reopened;
  }
  // No operation matches at this point, so an open one for this intent carries another total.
  // Refusing here keeps at most one operation open per intent when they are created through this
  // function; completed ones don't block a larger total.
  for (const auto& [id, operation] : vault.payload.gift_operations) {
    if (operation.intent_id == confirmation.intent_id && operation.status != GiftOperationStatus::Completed) {
      return fail(NativeError::access_request_used());
    }
  }
  auto operation_id = fresh_id(vault.payload.gift_operations);
  if (!operation_id) return fail(std::move(operation_id.error()));
  auto operation = new_gift_operation(*operation_id, confirmation);
  if (!operation) return fail(std::move(operation.error()));
  vault.payload.gift_operations.emplace(*operation_id, *operation);
  return operation;
}

// Finishes an operation by computing the confirmed intent anew from the stored one and saving both
// records. A retryable operation can be completed directly, without being reopened first.
Result<ConfirmedGift> complete_gift_operation(AuthorVault& vault, const Bytes32& operation_id,
                                              const GiftConfirmation& confirmation) {
  auto operation = stored_operation(vault, operation_id);
  if (!operation) return fail(std::move(operation.error()));
  if (auto valid = validate_gift_retry_error(**operation); !valid) return fail(std::move(valid.error()));
  // The operation id alone is not enough: the confirmation must carry the same four values as the
  // operation.
  if (!same_confirmation(**operation, confirmation)) return fail(NativeError::access_request_used());
  auto intent = stored_intent(vault, confirmation.intent_id);
  if (!intent) return fail(std::move(intent.error()));
  // A repeated completion returns the stored intent as it is now and a delta of 0, so the same
  // recipients are not handed out twice.
  if ((*operation)->status == GiftOperationStatus::Completed) return ConfirmedGift{**intent, 0};
  auto ledger = stored_ledger(vault, (*intent)->ledger_id);
  if (!ledger) return fail(std::move(ledger.error()));
  // The total of the confirmation wins over a later selection. If 10 was confirmed and the author
  // then selected 20, completing stores selected 10 and confirmed 10.
  auto confirmed = validate_gift_operation(confirmation, **intent, **ledger);
  if (!confirmed) return fail(std::move(confirmed.error()));
  GiftOperation completed = **operation;
  if (auto moved = validate_gift_operation_transition(completed, GiftOperationStatus::Completed, std::nullopt);
      !moved) {
    return fail(std::move(moved.error()));
  }
  // Both writes come after the last check, so the intent is not confirmed while its operation
  // stays open because of a failed rule. The operation pointer is still good, since this line
  // changes a different map.
  vault.payload.gift_intents.insert_or_assign(confirmed->intent.intent_id, confirmed->intent);
  **operation = std::move(completed);
  return confirmed;
}

// An operation that is already retryable gets the new error in place of the old one, while a
// completed one is refused by the transition check.
Result<GiftOperation> update_gift_operation(AuthorVault& vault, const Bytes32& operation_id,
                                            records::EventErrorCode error) {
  auto operation = stored_operation(vault, operation_id);
  if (!operation) return fail(std::move(operation.error()));
  GiftOperation changed = **operation;
  if (auto moved = validate_gift_operation_transition(changed, GiftOperationStatus::Retryable, error); !moved) {
    return fail(std::move(moved.error()));
  }
  **operation = changed;
  return changed;
}

// Returns a copy of the first match, so changes to it don't reach the vault.
std::optional<GiftIntent> find_gift_intent_for_chapter(const AuthorVault& vault,
                                                       const Bytes32& chapter_id) {
  for (const auto& [id, intent] : vault.payload.gift_intents) {
    if (intent.chapter_id == chapter_id) return intent;
  }
  return std::nullopt;
}

// Goes from the intent to its ledger id and then to the ledger. An unknown intent and a missing
// ledger both give an empty result, so a caller can't tell them apart.
std::optional<GiftLedger> find_gift_ledger(const AuthorVault& vault, const Bytes32& intent_id) {
  const auto intent = vault.payload.gift_intents.find(intent_id);
  if (intent == vault.payload.gift_intents.end()) return std::nullopt;
  const auto ledger = vault.payload.gift_ledgers.find(intent->second.ledger_id);
  if (ledger == vault.payload.gift_ledgers.end()) return std::nullopt;
  return ledger->second;
}

std::optional<GiftOperation> find_gift_operation(const AuthorVault& vault, const Bytes32& intent_id) {
  const GiftOperation* latest_completed = nullptr;
  for (const auto& [id, operation] : vault.payload.gift_operations) {
    if (operation.intent_id != intent_id) continue;
    // An open operation ends the search at once, even if completed ones were met before it.
    if (operation.status != GiftOperationStatus::Completed) return operation;
    // The map is in ascending id order: the last completed one met has the greatest id.
    latest_completed = &operation;
  }
  if (latest_completed) return *latest_completed;
  return std::nullopt;
}

}  // namespace ruded::author
