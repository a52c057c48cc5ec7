/*
 * These tests run the gift workflow against an in-memory vault: preparing stores a selection and
 * its ledger, confirming opens a pending operation, and completing that operation records the
 * confirmed total and reports the delta. The steps depend on each other in that order, linked by
 * the intent ID and then the operation ID. Repeated calls are expected to return the existing
 * state, and refused ones, where the payload is compared, to leave it unchanged.
 */
#include <gtest/gtest.h>

#include "native/author/gifts.hpp"
#include "native/identity/publisher_identity.hpp"
#include "support/test_publisher.hpp"

namespace ruded::author {
namespace {

using records::EventErrorCode;
using records::GiftOperationStatus;
using ruded::testing::filled;

class GiftWorkflowTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so changes to `vault_` never reach another
  // test. The publisher ID is computed from the payload and is therefore read last, once the
  // payload is filled.
  GiftWorkflowTest() {
    vault_.payload.root_secret = crypto::SecretKey32(filled(0x11));
    // This entry is what makes the chapter available for gifts; 0x23 has no key here, and
    // preparing a gift for it is refused.
    vault_.payload.chapter_keys.emplace(kChapter, crypto::SecretKey32(filled(0x99)));
    publisher_id_ = identity::vault_publisher_id(vault_.payload);
  }

  // Only the ID is read from the intent, so a copy returned by an earlier call still works after
  // the selection has changed. The total is separate so that tests can confirm a different one.
  GiftConfirmation confirmation(const records::GiftIntent& intent, std::uint8_t total) const {
    return {intent.intent_id, publisher_id_, kChapter, total};
  }

  static inline const Bytes32 kChapter = filled(0x22);
  AuthorVault vault_;
  Bytes32 publisher_id_{};
};

TEST_F(GiftWorkflowTest, SelectsConfirmsAndCompletesEachTotal) {
  for (const std::uint8_t total : {std::uint8_t{5}, std::uint8_t{10}, std::uint8_t{20}}) {
    // Each total needs its own vault. In a shared one the second round would find the intent
    // already confirmed at 5, and the check for a confirmed total of 0 would fail.
    AuthorVault vault = vault_;
    auto intent = prepare_gift_intent(vault, kChapter, total);
    ASSERT_TRUE(intent.has_value()) << intent.error().display();
    EXPECT_EQ(intent->selected_total, total);
    EXPECT_EQ(intent->confirmed_total, 0);
    // The fixture starts without ledgers, so this one was created by preparing the intent, stored
    // under the ID derived from publisher and chapter.
    ASSERT_EQ(vault.payload.gift_ledgers.size(), 1u);
    EXPECT_EQ(vault.payload.gift_ledgers.begin()->first, *gift_ledger_id(publisher_id_, kChapter));

    auto operation = confirm_gift_intent(vault, confirmation(*intent, total));
    ASSERT_TRUE(operation.has_value()) << operation.error().display();
    EXPECT_EQ(operation->status, GiftOperationStatus::Pending);
    auto done = complete_gift_operation(vault, operation->operation_id, confirmation(*intent, total));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    // Nothing is committed yet, so the delta is the full total, for example 10 - 0 = 10.
    EXPECT_EQ(done->pending_delta, total);
    EXPECT_EQ(done->intent.confirmed_total, total);
    // The returned intent is separate from the stored one, so the vault is checked as well.
    EXPECT_EQ(vault.payload.gift_intents.at(intent->intent_id).confirmed_total, total);
    EXPECT_EQ(vault.payload.gift_operations.at(operation->operation_id).status, GiftOperationStatus::Completed);

    // Again: nothing changes.
    const AuthorVault before = vault;
    auto again = complete_gift_operation(vault, operation->operation_id, confirmation(*intent, total));
    ASSERT_TRUE(again.has_value());
    // A zero delta tells a caller that repeats the completion that no further recipients are
    // pending from it.
    EXPECT_EQ(again->pending_delta, 0);
    EXPECT_EQ(vault.payload, before.payload);
  }
}

// A chapter keeps one intent, and its ID survives a new selection. The selection can go from 20
// back to 10 while nothing is confirmed; once 10 is confirmed, asking for 5 is refused and the
// payload stays as it was.
TEST_F(GiftWorkflowTest, PreparingAgainChangesOnlyTheSelection) {
  auto first = prepare_gift_intent(vault_, kChapter, 10);
  auto second = prepare_gift_intent(vault_, kChapter, 20);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->intent_id, second->intent_id);
  EXPECT_EQ(second->selected_total, 20);
  EXPECT_EQ(vault_.payload.gift_intents.size(), 1u);

  ASSERT_TRUE(prepare_gift_intent(vault_, kChapter, 10).has_value());
  auto operation = confirm_gift_intent(vault_, confirmation(*first, 10));
  ASSERT_TRUE(complete_gift_operation(vault_, operation->operation_id, confirmation(*first, 10)).has_value());
  const AuthorVault before = vault_;
  EXPECT_EQ(prepare_gift_intent(vault_, kChapter, 5).error().message(), "confirmed gift total cannot be reduced");
  EXPECT_EQ(vault_.payload, before.payload);
}

// An operation counts as open while it is pending or retryable, and an intent can have only one
// such operation. The test follows a single operation through failure, reopening and completion,
// then starts a second with a larger total.
TEST_F(GiftWorkflowTest, OneOpenOperationPerIntent) {
  auto intent = prepare_gift_intent(vault_, kChapter, 10);
  auto operation = confirm_gift_intent(vault_, confirmation(*intent, 10));
  ASSERT_TRUE(operation.has_value());
  EXPECT_EQ(confirm_gift_intent(vault_, confirmation(*intent, 10))->operation_id, operation->operation_id);

  // Another total while that one is open, pending or retryable.
  ASSERT_TRUE(prepare_gift_intent(vault_, kChapter, 20).has_value());
  EXPECT_EQ(confirm_gift_intent(vault_, confirmation(*intent, 20)).error().display(),
            "access request has already been used");
  // Reporting an error moves the pending operation to retryable and stores the error with it. It
  // still blocks a confirmation for 20, since its own total of 10 may yet be retried.
  auto retryable = update_gift_operation(vault_, operation->operation_id, EventErrorCode::StorageUnavailable);
  ASSERT_TRUE(retryable.has_value());
  EXPECT_EQ(retryable->status, GiftOperationStatus::Retryable);
  EXPECT_EQ(retryable->error, EventErrorCode::StorageUnavailable);
  EXPECT_EQ(confirm_gift_intent(vault_, confirmation(*intent, 20)).error().display(),
            "access request has already been used");
  EXPECT_EQ(find_gift_operation(vault_, intent->intent_id)->operation_id, operation->operation_id);

  // The same confirmation reopens the retryable operation.
  ASSERT_TRUE(prepare_gift_intent(vault_, kChapter, 10).has_value());
  auto reopened = confirm_gift_intent(vault_, confirmation(*intent, 10));
  ASSERT_TRUE(reopened.has_value());
  // Retrying keeps the operation ID and clears the error, so an ID held from before the failure
  // stays valid.
  EXPECT_EQ(reopened->operation_id, operation->operation_id);
  EXPECT_EQ(reopened->status, GiftOperationStatus::Pending);
  EXPECT_FALSE(reopened->error.has_value());

  // Completing with another total than the operation's is refused.
  EXPECT_EQ(complete_gift_operation(vault_, operation->operation_id, confirmation(*intent, 20)).error().display(),
            "access request has already been used");
  ASSERT_TRUE(complete_gift_operation(vault_, operation->operation_id, confirmation(*intent, 10)).has_value());
  // Completed is final: a late error report cannot turn the operation back into a retryable one.
  EXPECT_EQ(update_gift_operation(vault_, operation->operation_id, EventErrorCode::PaymentPending).error().message(),
            "gift operation transition is not allowed");

  // A new total opens a second operation; the open one is shown before completed ones.
  ASSERT_TRUE(prepare_gift_intent(vault_, kChapter, 20).has_value());
  auto raised = confirm_gift_intent(vault_, confirmation(*intent, 20));
  ASSERT_TRUE(raised.has_value()) << raised.error().display();
  EXPECT_NE(raised->operation_id, operation->operation_id);
  EXPECT_EQ(find_gift_operation(vault_, intent->intent_id)->operation_id, raised->operation_id);
  ASSERT_TRUE(complete_gift_operation(vault_, raised->operation_id, confirmation(*intent, 20)).has_value());
  // With no open operation left, the lookup returns the completed one with the greatest ID, which
  // need not be the latest. The test therefore compares the two IDs instead of expecting `raised`.
  const Bytes32 greatest = std::max(raised->operation_id, operation->operation_id);
  EXPECT_EQ(find_gift_operation(vault_, intent->intent_id)->operation_id, greatest);
}

TEST_F(GiftWorkflowTest, RefusesWhatTheVaultCannotBack) {
  EXPECT_EQ(prepare_gift_intent(vault_, filled(0x23), 5).error().message(),
            "gift chapter is not available in this publisher vault");
  auto intent = prepare_gift_intent(vault_, kChapter, 5);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(confirm_gift_intent(vault_, {filled(0x34), publisher_id_, kChapter, 5}).error().message(),
            "gift intent is unavailable");
  // The intent exists, but the confirmation names another chapter. The same message covers that
  // mismatch even though the publisher is right.
  EXPECT_EQ(confirm_gift_intent(vault_, {intent->intent_id, publisher_id_, filled(0x23), 5}).error().message(),
            "gift confirmation does not belong to this publisher");
  EXPECT_EQ(complete_gift_operation(vault_, filled(0x45), confirmation(*intent, 5)).error().message(),
            "gift operation is unavailable");
  EXPECT_EQ(update_gift_operation(vault_, filled(0x45), EventErrorCode::Unsupported).error().message(),
            "gift operation is unavailable");
  // The intent is kept and only its ledger is removed, on a copy so that the lookups at the end
  // still see an intact vault. Confirming reports a storage error here, not an invalid object, and
  // does not recreate the ledger.
  AuthorVault lost = vault_;
  lost.payload.gift_ledgers.clear();
  EXPECT_EQ(confirm_gift_intent(lost, confirmation(*intent, 5)).error().display(),
            "storage error: gift commitment ledger is unavailable");
  EXPECT_FALSE(find_gift_ledger(lost, intent->intent_id).has_value());
  EXPECT_EQ(find_gift_intent_for_chapter(vault_, kChapter)->intent_id, intent->intent_id);
  EXPECT_FALSE(find_gift_intent_for_chapter(vault_, filled(0x23)).has_value());
}

// A ledger can be in the vault before any intent for its chapter. It must never be replaced by a
// new empty one, as that would lose the count of recipients already committed.
TEST_F(GiftWorkflowTest, AFirstGiftKeepsALedgerAlreadyStored) {
  const Bytes32 ledger_id = *gift_ledger_id(publisher_id_, kChapter);
  records::GiftLedger committed;
  committed.ledger_id = ledger_id;
  committed.publisher_id = publisher_id_;
  committed.chapter_id = kChapter;
  committed.committed_recipients = 1;
  committed.reservations = {{filled(0x51), filled(0x61), records::GiftReservationStatus::Delivered, std::nullopt}};

  // Its committed recipients stay; an intent that would start again from nothing is refused.
  AuthorVault vault = vault_;
  vault.payload.gift_ledgers.emplace(ledger_id, committed);
  const AuthorVault before = vault;
  // The ledger counts 1 committed recipient while a new intent counts 0, and the two counts must
  // be equal.
  EXPECT_EQ(prepare_gift_intent(vault, kChapter, 20).error().message(),
            "gift intent must be checked against its chapter commitment ledger");
  EXPECT_EQ(vault.payload, before.payload);

  // An empty stored ledger passes and is kept.
  records::GiftLedger empty = committed;
  // Count and list are cleared together, because a ledger whose count differs from its list is
  // itself invalid.
  empty.committed_recipients = 0;
  empty.reservations.clear();
  // The vault is reset first because `emplace` does not overwrite: with the committed ledger still
  // under this key, the empty one would be silently dropped.
  vault = vault_;
  vault.payload.gift_ledgers.emplace(ledger_id, empty);
  auto intent = prepare_gift_intent(vault, kChapter, 5);
  ASSERT_TRUE(intent.has_value()) << intent.error().display();
  EXPECT_EQ(vault.payload.gift_ledgers.size(), 1u);
  EXPECT_EQ(vault.payload.gift_ledgers.at(ledger_id), empty);
}

}  // namespace
}  // namespace ruded::author
