/*
 * These tests pin the rules for gift ledgers, intents and operations by feeding hand-built records
 * to the validators and comparing exact error messages. Small builders produce records that agree
 * with themselves, and each table row then breaks something on purpose, so a changed message or a
 * changed order of checks shows up as a failed row. The later tests cover calls that also write to
 * their argument, checking that a refusal leaves the tested field as it was. No vault is involved;
 * every record lives only inside its test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/author/gifts.hpp"
#include "native/encoding/hex.hpp"
#include "support/test_publisher.hpp"

namespace ruded::author {
namespace {

using records::EventErrorCode;
using records::GiftIntent;
using records::GiftLedger;
using records::GiftOperation;
using records::GiftOperationStatus;
using records::GiftReservation;
using records::GiftReservationStatus;
using ruded::testing::filled;

// Both IDs must be nonzero, because `gift_ledger_id` refuses a zero publisher or chapter and the
// builders below dereference its result without checking it.
const Bytes32 kPublisher = filled(0x11);
const Bytes32 kChapter = filled(0x22);

// Tag and number sit at opposite ends of the array, so IDs that differ in either one never
// collide, and a nonzero tag keeps the whole ID nonzero even for n = 0.
Bytes32 numbered(std::uint8_t tag, std::uint8_t n) {
  Bytes32 id{};
  id[0] = tag;
  id[31] = n;
  return id;
}

// The two IDs carry different tags but the same n: calling this twice with one n gives identical
// IDs, while different n share neither. Status and replacement are stored as given, so a test can
// build pairs that the ledger rules refuse.
GiftReservation reservation(std::uint8_t n, GiftReservationStatus status = GiftReservationStatus::Reserved,
                            std::optional<Bytes32> replaced_by = std::nullopt) {
  return {numbered(0xa0, n), numbered(0xb0, n), status, replaced_by};
}

// Builds a ledger whose ID is derived from its publisher and chapter and whose count equals its
// list, so a row fails only for what its reservations or a later edit break.
GiftLedger ledger_with(std::vector<GiftReservation> reservations) {
  GiftLedger ledger;
  ledger.publisher_id = kPublisher;
  ledger.chapter_id = kChapter;
  ledger.ledger_id = *gift_ledger_id(kPublisher, kChapter);
  // The size has to be read before the vector is moved from on the next line; afterwards its
  // content is no longer guaranteed.
  ledger.committed_recipients = static_cast<std::uint8_t>(reservations.size());
  ledger.reservations = std::move(reservations);
  return ledger;
}

// The three totals are taken separately from the list, unlike in `ledger_with`, so a row can make
// them disagree, such as 1 committed with 2 reservations.
GiftIntent intent_with(std::uint8_t selected, std::uint8_t confirmed, std::uint8_t committed,
                       std::vector<GiftReservation> reservations = {}) {
  GiftIntent intent;
  intent.intent_id = filled(0x33);
  intent.ledger_id = *gift_ledger_id(kPublisher, kChapter);
  intent.publisher_id = kPublisher;
  intent.chapter_id = kChapter;
  intent.selected_total = selected;
  intent.confirmed_total = confirmed;
  intent.committed_recipients = committed;
  intent.reservations = std::move(reservations);
  return intent;
}

// Success becomes an empty string, which lets one `error` column hold both accepted and refused
// rows. It uses the bare message, without the category prefix that `display()` adds.
std::string message_of(const Result<void>& result) { return result ? "" : result.error().message(); }

// The expected hex comes from the Python expression below, so it pins the encoding independently
// of the C++ code. Label and IDs are encoded there as arrays of integers, not as byte strings;
// switching to byte strings would change every ledger ID.
TEST(GiftLedgerIdTest, IsTheDigestOfTheLabelledPair) {
  // hashlib.sha256(cbor2.dumps([list(b"ruded-v1-gift-ledger"), [0x11] * 32, [0x22] * 32], canonical=True))
  EXPECT_EQ(encoding::hex_encode(*gift_ledger_id(kPublisher, kChapter)),
            "a7bb7b7023b3827c587de46e3a3b32739c4577938beddfa4e77587744ecceeb0");
  EXPECT_EQ(gift_ledger_id({}, kChapter).error().display(), "invalid protocol object: publisher ID must not be zero");
  EXPECT_EQ(gift_ledger_id(kPublisher, {}).error().message(), "chapter ID must not be zero");
}

// Some rows break two rules at once, and the expected message fixes which is checked first. A
// zeroed ledger ID or publisher also fails to match the derived ID, yet the zero check has to
// answer. Likewise a reservation that replaces itself is a cycle of one, but gets its own message.
TEST(GiftLedgerRulesTest, RefusesTheFirstBrokenRule) {
  std::vector<GiftReservation> twenty_one;
  for (std::uint8_t n = 1; n <= 21; ++n) twenty_one.push_back(reservation(n));
  // Only the recipient is copied from reservation 1. The reservation ID stays that of number 2, so
  // the duplicate recipient is the sole defect.
  GiftReservation same_recipient = reservation(2);
  same_recipient.recipient_id = reservation(1).recipient_id;
  struct Case {
    const char* what;
    GiftLedger ledger;
    std::string error;
  };
  // The edit runs after `ledger_with` has derived the ID, so changing the chapter to 0x23 leaves
  // an ID that still belongs to 0x22. The ledger is taken by value, so rows don't affect each
  // other.
  auto changed = [](GiftLedger ledger, auto change) {
    change(ledger);
    return ledger;
  };
  // Accepted chains end in a reservation that is not superseded: 1 is replaced by 2, and 2 is
  // delivered. With 1 naming 2 and 2 naming 1, each replacement exists in the ledger, so only
  // following the chain finds the fault.
  const Case cases[] = {
      {"empty", ledger_with({}), ""},
      {"a superseded chain", ledger_with({reservation(1, GiftReservationStatus::Superseded, reservation(2).reservation_id),
                                          reservation(2, GiftReservationStatus::Delivered)}),
       ""},
      {"zero ledger id", changed(ledger_with({}), [](GiftLedger& l) { l.ledger_id = {}; }),
       "gift ledger ID must not be zero"},
      {"zero publisher", changed(ledger_with({}), [](GiftLedger& l) { l.publisher_id = {}; }),
       "publisher ID must not be zero"},
      {"another chapter's id", changed(ledger_with({}), [](GiftLedger& l) { l.chapter_id = filled(0x23); }),
       "gift ledger ID does not match its publisher and chapter"},
      {"21 reservations", ledger_with(twenty_one), "gift ledger exceeds its cumulative recipient cap"},
      {"3 committed, 2 listed",
       changed(ledger_with({reservation(1), reservation(2)}), [](GiftLedger& l) { l.committed_recipients = 3; }),
       "gift ledger exceeds its cumulative recipient cap"},
      {"zero recipient", changed(ledger_with({reservation(1)}), [](GiftLedger& l) { l.reservations[0].recipient_id = {}; }),
       "gift recipient ID must not be zero"},
      {"one recipient twice", ledger_with({reservation(1), same_recipient}),
       "gift ledger reservations must contain unique recipients"},
      {"delivered names a replacement",
       ledger_with({reservation(1, GiftReservationStatus::Delivered, reservation(2).reservation_id), reservation(2)}),
       "only a superseded gift reservation can name a replacement"},
      {"superseded names none", ledger_with({reservation(1, GiftReservationStatus::Superseded)}),
       "superseded gift reservation must name its replacement"},
      {"superseded by zero", ledger_with({reservation(1, GiftReservationStatus::Superseded, Bytes32{})}),
       "gift replacement reservation ID must not be zero"},
      {"replaces itself",
       ledger_with({reservation(1, GiftReservationStatus::Superseded, reservation(1).reservation_id)}),
       "gift reservation cannot replace itself"},
      {"replacement missing",
       ledger_with({reservation(1, GiftReservationStatus::Superseded, reservation(9).reservation_id)}),
       "superseded gift reservation must retain its replacement"},
      {"two naming each other",
       ledger_with({reservation(1, GiftReservationStatus::Superseded, reservation(2).reservation_id),
                    reservation(2, GiftReservationStatus::Superseded, reservation(1).reservation_id)}),
       "gift replacement history cannot contain cycles"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(validate_gift_ledger(c.ledger)), c.error) << c.what;
}

// Totals must nest: reservations ≤ committed ≤ confirmed ≤ selected, as in 2 ≤ 2 ≤ 10 ≤ 20. Many
// rows share one message, so `what` is needed to tell which bound failed.
TEST(GiftIntentRulesTest, BoundsTotalsAndReservations) {
  struct Case {
    const char* what;
    GiftIntent intent;
    std::string error;
  };
  const std::string bound = "gift intent exceeds its confirmed cumulative recipient bound";
  GiftReservation same_recipient = reservation(2);
  same_recipient.recipient_id = reservation(1).recipient_id;
  // Selected 20 with confirmed 15 respects the order and is still refused, because 15 is not an
  // allowed total. The last row edits the chapter after the ledger ID was derived, which leaves
  // the two out of step.
  const Case cases[] = {
      {"new", intent_with(5, 0, 0), ""},
      {"confirmed, committed", intent_with(20, 10, 2, {reservation(1), reservation(2)}), ""},
      {"selected 7", intent_with(7, 0, 0), bound},
      {"confirmed 15", intent_with(20, 15, 0), bound},
      {"confirmed above selected", intent_with(10, 20, 0), bound},
      {"committed above selected", intent_with(5, 5, 6), bound},
      {"committed above confirmed", intent_with(20, 10, 11), bound},
      {"more reservations than committed", intent_with(10, 10, 1, {reservation(1), reservation(2)}), bound},
      {"a reservation before any confirmation", intent_with(5, 0, 1, {reservation(1)}), bound},
      {"one recipient twice", intent_with(10, 10, 2, {reservation(1), same_recipient}),
       "gift reservations must contain unique recipients"},
      {"another chapter's ledger", [] { auto i = intent_with(5, 0, 0); i.chapter_id = filled(0x23); return i; }(),
       "gift intent ledger ID does not match its publisher and chapter"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(validate_gift_intent(c.intent)), c.error) << c.what;

  // Against its ledger: the same committed count and every reservation in the ledger.
  const GiftLedger ledger = ledger_with({reservation(1), reservation(2)});
  // The intent may list fewer reservations than the ledger: it names one of two, but both sides
  // count 2 committed, so it passes.
  EXPECT_TRUE(validate_gift_intent_with_ledger(intent_with(10, 10, 2, {reservation(1)}), ledger).has_value());
  EXPECT_EQ(message_of(validate_gift_intent_with_ledger(intent_with(10, 10, 1, {reservation(1)}), ledger)),
            "gift intent must be checked against its chapter commitment ledger");
  // The IDs and counts match here and only the status differs, Delivered against Reserved, so
  // matching a reservation by ID alone would not be enough.
  EXPECT_EQ(message_of(validate_gift_intent_with_ledger(
                intent_with(10, 10, 2, {reservation(1, GiftReservationStatus::Delivered)}), ledger)),
            "gift intent must be checked against its chapter commitment ledger");
}

TEST(GiftSelectionTest, MovesAmongTheTotalsButNeverBelowWhatIsCommittedOrConfirmed) {
  struct Case {
    GiftIntent intent;
    std::uint8_t total;
    std::string error;
  };
  // In the first row 5 is below both the committed and the confirmed 10, and the committed rule
  // answers first. With 3 committed, 5 clears that rule and meets the confirmed one. An
  // unconfirmed 10 can still drop to 5.
  const Case cases[] = {
      {intent_with(10, 10, 10, {}), 5, "gift selection cannot be below committed recipients"},
      {intent_with(10, 10, 3, {}), 5, "confirmed gift total cannot be reduced"},
      {intent_with(10, 10, 3, {}), 15, "gift selection must be 5, 10, or 20 recipients"},
      {intent_with(10, 0, 0, {}), 5, ""},
      {intent_with(10, 10, 3, {}), 20, ""},
  };
  for (const Case& c : cases) {
    // Despite its name, `validate_gift_selection` writes the new total into the intent, so each
    // row works on a copy and compares against the untouched original.
    GiftIntent intent = c.intent;
    const auto selected = validate_gift_selection(intent, c.total);
    EXPECT_EQ(message_of(selected), c.error) << int(c.total);
    EXPECT_EQ(intent.selected_total, selected ? c.total : c.intent.selected_total);
  }
}

// The delta counts from the committed recipients, not from the earlier confirmed total: raising 10
// to 20 with 4 committed gives 20 - 4 = 16. When the selection is already confirmed the result is
// 0, although 6 recipients are still uncommitted, and the intent stays unchanged.
TEST(GiftSelectionTest, ConfirmingReportsThePendingDelta) {
  GiftIntent unchanged = intent_with(10, 10, 4);
  EXPECT_EQ(confirm_gift_selection(unchanged), std::uint8_t{0});
  EXPECT_EQ(unchanged, intent_with(10, 10, 4));
  GiftIntent raised = intent_with(20, 10, 4);
  EXPECT_EQ(confirm_gift_selection(raised), std::uint8_t{16});
  EXPECT_EQ(raised.confirmed_total, 20);
}

TEST(GiftOperationTest, StatesAndErrorsMoveTogether) {
  const GiftConfirmation confirmation{filled(0x33), kPublisher, kChapter, 10};
  auto operation = new_gift_operation(filled(0x44), confirmation);
  ASSERT_TRUE(operation.has_value());
  EXPECT_EQ(operation->status, GiftOperationStatus::Pending);
  EXPECT_FALSE(operation->error.has_value());
  EXPECT_EQ(new_gift_operation({}, confirmation).error().message(), "gift operation ID must not be zero");
  EXPECT_EQ(new_gift_operation(filled(0x44), {filled(0x33), kPublisher, kChapter, 15}).error().message(),
            "gift confirmation must select 5, 10, or 20 recipients");

  struct Case {
    GiftOperationStatus from;
    GiftOperationStatus to;
    std::optional<EventErrorCode> error;
    std::string refused;
  };
  using S = GiftOperationStatus;
  const std::optional<EventErrorCode> some = EventErrorCode::StorageUnavailable;
  const std::string transition = "gift operation transition is not allowed";
  const std::string retry = "retryable gift operations must carry only a retry error";
  // Two rules cover the table. Completed may only move to itself, and an error must be present
  // exactly when the target is Retryable. Repeating the current state is accepted, so a repeated
  // update does not fail.
  const Case cases[] = {
      {S::Pending, S::Pending, std::nullopt, ""},    {S::Pending, S::Retryable, some, ""},
      {S::Pending, S::Completed, std::nullopt, ""},  {S::Retryable, S::Pending, std::nullopt, ""},
      {S::Retryable, S::Retryable, some, ""},        {S::Retryable, S::Completed, std::nullopt, ""},
      {S::Completed, S::Completed, std::nullopt, ""}, {S::Completed, S::Pending, std::nullopt, transition},
      {S::Completed, S::Retryable, some, transition}, {S::Pending, S::Retryable, std::nullopt, retry},
      {S::Pending, S::Pending, some, retry},          {S::Retryable, S::Completed, some, retry},
  };
  for (const Case& c : cases) {
    GiftOperation from = *operation;
    from.status = c.from;
    // A retryable operation has to carry an error, so the starting record is made consistent
    // before the move is tried.
    if (c.from == S::Retryable) from.error = EventErrorCode::NetworkUnavailable;
    GiftOperation moved = from;
    const auto result = validate_gift_operation_transition(moved, c.to, c.error);
    EXPECT_EQ(message_of(result), c.refused) << int(c.from) << "->" << int(c.to);
    // The transition call sets the status itself on success and must leave it alone on refusal.
    EXPECT_EQ(moved.status, result ? c.to : c.from);
  }
}

}  // namespace
}  // namespace ruded::author
