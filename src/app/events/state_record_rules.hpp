// The rules an application state event must pass before it is sent: one rule set per
// kind, checked in order, the first broken rule the answer (InvalidProtocolObject with a
// short message naming the field, displayed "invalid protocol object: <message>").
//
// Bounded texts count UTF-8 bytes and must hold 1 to max bytes both as they stand and with
// Unicode White_Space trimmed from both ends; code texts are 1 to 256 bytes of ASCII
// digits, letters, ".", "-" and "_". Pure functions; any thread.
//
// A gift event passes the author workflow's intent-with-ledger rules. The purchase and
// wallet-transfer rules belong to the wallet; until it exists, events of those kinds are
// refused.
#pragma once

#include <string_view>

#include "app/events/state_event.hpp"
#include "native/error/native_error.hpp"

namespace ruded::app::events {

[[nodiscard]] Result<void> validate_state_record(const StateEvent& event);

[[nodiscard]] Result<void> validate_publication_record(const StoryRecord& story);
[[nodiscard]] Result<void> validate_author_credit(const AuthorCredits& credits);
[[nodiscard]] Result<void> validate_chapter_change(const ChapterMetadata& metadata, const ChapterRevision& revision);
[[nodiscard]] Result<void> validate_chapter_metadata(const ChapterMetadata& metadata);
[[nodiscard]] Result<void> validate_chapter_revision(const ChapterRevision& revision);
[[nodiscard]] Result<void> validate_publication_state(const PublicationJournal& journal);
[[nodiscard]] Result<void> validate_publication_error(const EventError& error);
// The lifecycle rules of the two payment records: identifiers, addresses, token texts, and a
// transaction ID, claim and sponsored authorization that stay bound across states.
[[nodiscard]] Result<void> validate_purchase_record(const PurchaseIntent& purchase);
[[nodiscard]] Result<void> validate_wallet_transfer_record(const WalletTransferIntent& transfer);
// "0x" and 40 hex digits of either case, not all zero; else "invalid <label>".
[[nodiscard]] Result<void> require_evm_address(std::string_view text, std::string_view label);

// "<label> must contain 1 to <max> bytes" unless the text is a bounded text of max bytes.
[[nodiscard]] Result<void> check_bounded_text(std::string_view text, std::string_view label, std::size_t max);
// "invalid <label>" unless the text is a code text.
[[nodiscard]] Result<void> check_code_text(std::string_view text, std::string_view label);

}  // namespace ruded::app::events
