/*
 * Checks every kind of state event against the rules its records must keep before it is sent.
 * validate_state_record() dispatches on the variant to one validator per kind, and most validators
 * list their checks in first_failure(), so the earliest broken rule decides the error text. Single
 * fields are tested before the rules that tie fields together, such as a purchase's transaction ID
 * against that of its state. The functions only read their arguments and keep no state between
 * calls. Gift events are passed on to the author module's own validator.
 */
#include "app/events/state_record_rules.hpp"

#include <algorithm>
#include <string>

#include "native/author/gifts.hpp"
#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"
#include "native/v1/content_identity.hpp"

namespace ruded::app::events {
namespace {

using v1::require_nonzero_id;

// Compares ASCII ranges directly, so the result does not depend on the C locale. "0xab12" and
// "network.timeout" consist of such bytes; a space, a colon or any byte of a non-ASCII character
// does not qualify.
bool is_code_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '_';
}

// True for the empty string as well as for text made only of white space.
bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// Runs the checks in order; the first failure is the answer.
template <class... Checks>
Result<void> first_failure(Checks&&... checks) {
  // Starts as success, which is also the answer for an empty list. Each check is a callable, so
  // nothing runs before its turn: if the second of four fails, the && fold stops there, result
  // holds its error, and the third and fourth are never called.
  Result<void> result;
  (void)((result = checks(), result.has_value()) && ...);
  return result;
}

// The deadline is only required to be set; it is not compared with the current time.
Result<void> validate_sponsored_authorization(const SponsoredAuthorization& authorization) {
  return first_failure(
      [&]() -> Result<void> {
        if (authorization.nonce == 0 || authorization.deadline == 0) {
          return fail_protocol("sponsored authorization nonce and deadline must be positive");
        }
        return {};
      },
      [&] { return require_evm_address(authorization.buyer, "sponsored authorization buyer"); },
      [&] { return require_nonzero_id(authorization.domain_separator, "sponsored authorization domain"); },
      [&] { return require_nonzero_id(authorization.digest, "sponsored authorization digest"); });
}

Result<void> validate_purchase_payment(const PaymentRecord& payment) {
  // One message covers three conditions: a chain, a non-zero amount, and gas paid by a sponsor. A
  // purchase whose payer pays the gas is refused.
  if (payment.chain_id == 0 || !payment.gas_sponsored || payment.amount == 0) {
    return fail_protocol("V1 purchase payment must be an exact sponsored non-zero amount");
  }
  return first_failure([&] { return require_evm_address(payment.payer, "payer"); },
                       [&] { return require_evm_address(payment.payee, "payee"); });
}

// A state's optional transaction ID, then its diagnostic code.
Result<void> check_settled_state(const std::optional<std::string>& transaction_id, std::string_view diagnostic_code,
                                 std::string_view transaction_label, std::string_view diagnostic_label) {
  // An absent ID is accepted, but one that is present must be well formed, so an empty string
  // inside the optional fails. The diagnostic code below has no such choice and is required.
  if (transaction_id) {
    if (auto checked = check_code_text(*transaction_id, transaction_label); !checked) return checked;
  }
  return check_code_text(diagnostic_code, diagnostic_label);
}

Result<void> check_state_transaction(const std::optional<std::string>& transaction_id, std::string_view label) {
  // An absent ID is turned into empty text, which check_code_text() refuses, so missing and empty
  // IDs give the same error.
  return check_code_text(transaction_id ? std::string_view(*transaction_id) : std::string_view{}, label);
}

// Looks only at the members that belong to the kind, the same ones state_event_json() writes. A
// diagnostic code left over in a Submitted state, for instance, is neither checked here nor sent.
Result<void> validate_purchase_state(const PurchaseState& state) {
  using Kind = PurchaseState::Kind;
  constexpr std::string_view kTransaction = "purchase transaction ID";
  constexpr std::string_view kDiagnostic = "purchase diagnostic code";
  switch (state.kind) {
    case Kind::Prepared:
    case Kind::AwaitingConfirmation:
      return {};
    case Kind::Submitted:
    case Kind::Confirmed:
    case Kind::DeliveryPending:
      return check_state_transaction(state.transaction_id, kTransaction);
    case Kind::Unknown:
    case Kind::Reverted:
      return check_settled_state(state.transaction_id, state.diagnostic_code, kTransaction, kDiagnostic);
    case Kind::Fulfilled:
      // The state's claim_id is a plain value that defaults to zero, so the non-zero test is what
      // shows that it was filled in.
      return require_nonzero_id(state.claim_id, "claim ID");
    case Kind::Cancelled:
      return check_code_text(state.diagnostic_code, kDiagnostic);
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return {};
}

// Same pattern as the purchase state, without claims or delivery. Keep the cases in step with
// members_of() for transfers in state_event.cpp.
Result<void> validate_wallet_transfer_state(const WalletTransferState& state) {
  using Kind = WalletTransferState::Kind;
  constexpr std::string_view kTransaction = "transfer transaction ID";
  constexpr std::string_view kDiagnostic = "transfer diagnostic code";
  switch (state.kind) {
    case Kind::Prepared:
    case Kind::Reviewed:
      return {};
    case Kind::Submitted:
    case Kind::Confirmed:
      return check_state_transaction(state.transaction_id, kTransaction);
    case Kind::Unknown:
    case Kind::Reverted:
      return check_settled_state(state.transaction_id, state.diagnostic_code, kTransaction, kDiagnostic);
    case Kind::Cancelled:
      return check_code_text(state.diagnostic_code, kDiagnostic);
  }
  return {};
}

// Where a state stands on the record's transaction ID.
enum class TransactionRule : std::uint8_t { Absent, Continuous, ContinuousWhenCarried, Free };

// The record's transaction ID against its state's.
Result<void> check_transaction_continuity(TransactionRule rule, const std::optional<std::string>& record,
                                          const std::optional<std::string>& state, std::string_view kind) {
  switch (rule) {
    case TransactionRule::Absent:
      // Only the record's ID is tested here; an ID in the state is not looked at for these kinds.
      if (record) {
        return fail_protocol(std::string(kind) +
                             " transaction ID is not valid before submission or after cancellation");
      }
      return {};
    case TransactionRule::ContinuousWhenCarried:
      // With no ID in the state there is nothing to compare, so the record may have one or not. If
      // the state does have one, the strict comparison below applies.
      if (!state) return {};
      [[fallthrough]];
    case TransactionRule::Continuous:
      // Both IDs must be present and equal byte for byte. "0xAB" against "0xab" fails, since
      // letter case counts here, unlike in the comparison of payer and buyer.
      if (!record || !state || *record != *state) {
        return fail_protocol(std::string(kind) + " transaction ID must remain continuous across states");
      }
      return {};
    case TransactionRule::Free:
      return {};
  }
  return {};
}

// Chooses how the intent's transaction ID must relate to the one in its state. A Submitted
// purchase with "0x12" in the record needs "0x12" in the state too; a Prepared one may have none
// in the record.
TransactionRule purchase_transaction_rule(PurchaseState::Kind kind) {
  using Kind = PurchaseState::Kind;
  switch (kind) {
    case Kind::Prepared:
    case Kind::AwaitingConfirmation:
    case Kind::Cancelled:
      return TransactionRule::Absent;
    case Kind::Submitted:
    case Kind::Confirmed:
    case Kind::DeliveryPending:
      return TransactionRule::Continuous;
    case Kind::Unknown:
    case Kind::Reverted:
      return TransactionRule::ContinuousWhenCarried;
    case Kind::Fulfilled:
      // A fulfilled state carries a claim and no transaction ID, so there is nothing to compare.
      // That the record itself still has its ID is checked separately in
      // validate_purchase_record().
      return TransactionRule::Free;
  }
  return TransactionRule::Free;
}

// As for purchases, but no transfer kind maps to Free; that value is only the fallback after the
// switch.
TransactionRule transfer_transaction_rule(WalletTransferState::Kind kind) {
  using Kind = WalletTransferState::Kind;
  switch (kind) {
    case Kind::Prepared:
    case Kind::Reviewed:
    case Kind::Cancelled:
      return TransactionRule::Absent;
    case Kind::Submitted:
    case Kind::Confirmed:
      return TransactionRule::Continuous;
    case Kind::Unknown:
    case Kind::Reverted:
      return TransactionRule::ContinuousWhenCarried;
  }
  return TransactionRule::Free;
}

}  // namespace

Result<void> check_bounded_text(std::string_view value, std::string_view label, std::size_t max) {
  // The trimmed copy serves the test alone. White space around the text still counts towards the
  // limit, and the caller's value is not changed.
  const std::string_view trimmed = text::trim_white_space(value);
  // Sizes are bytes of UTF-8, not characters. With a limit of 512, a title of 171 characters of
  // three bytes each is 513 bytes long and is refused, while 170 of them, 510 bytes, pass.
  if (value.empty() || value.size() > max || trimmed.empty() || trimmed.size() > max) {
    return fail_protocol(std::string(label) + " must contain 1 to " + std::to_string(max) + " bytes");
  }
  return {};
}

Result<void> check_code_text(std::string_view value, std::string_view label) {
  // Accepts 1 to 256 bytes. The error names only the label and not the offending value, so the
  // rejected text does not reach the message.
  if (value.empty() || value.size() > 256) return fail_protocol("invalid " + std::string(label));
  for (const char c : value) {
    if (!is_code_byte(c)) return fail_protocol("invalid " + std::string(label));
  }
  return {};
}

Result<void> require_evm_address(std::string_view text, std::string_view label) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // 42 is "0x" plus 40 hex digits. The size test has to come first, because && then guarantees
  // that begin() + 2 lies inside the text. An upper-case "0X" fails, letters of either case pass
  // with no checksum comparison, and the address made only of zeros is refused.
  const bool ok = text.size() == 42 && text.starts_with("0x") && std::all_of(text.begin() + 2, text.end(), hex) &&
                  !std::all_of(text.begin() + 2, text.end(), [](char c) { return c == '0'; });
  if (!ok) return fail_protocol("invalid " + std::string(label));
  return {};
}

// Runs from the record's own fields, through the authorization, payment and state, to the rules
// that link them. The later steps can therefore count on well-formed parts, and a malformed field
// is reported as such before any mismatch.
Result<void> validate_purchase_record(const PurchaseIntent& p) {
  using Kind = PurchaseState::Kind;
  const Kind kind = p.state.kind;
  return first_failure(
      [&] { return require_nonzero_id(p.purchase_id, "purchase ID"); },
      [&]() -> Result<void> {
        // Whether a claim may be present at all depends on the kind and is settled in the last
        // check.
        if (!p.claim_id) return {};
        return require_nonzero_id(*p.claim_id, "claim ID");
      },
      [&]() -> Result<void> {
        if (!p.transaction_id) return {};
        return check_code_text(*p.transaction_id, "purchase transaction ID");
      },
      [&] { return require_nonzero_id(p.publisher_id, "publisher ID"); },
      [&] { return require_nonzero_id(p.chapter_id, "chapter ID"); },
      [&] { return require_nonzero_id(p.revision_id, "revision ID"); },
      [&] { return require_nonzero_id(p.offer_id, "offer ID"); },
      [&] { return require_nonzero_id(p.reader_public_key, "Reader public key"); },
      [&] { return require_nonzero_id(p.request_nonce, "request nonce"); },
      [&]() -> Result<void> {
        // Absence is accepted at this point; the check on kinds after preparation decides whether
        // it is allowed.
        if (!p.sponsored_authorization) return {};
        if (auto checked = validate_sponsored_authorization(*p.sponsored_authorization); !checked) return checked;
        // Hex addresses may be written in mixed case, so the same account can appear as "0xAb..."
        // in one record and "0xab..." in the other. An exact comparison would refuse that pair.
        if (!text::equals_ignoring_ascii_case(p.payment.payer, p.sponsored_authorization->buyer)) {
          return fail_protocol("purchase payer must remain bound to its sponsored authorization buyer");
        }
        return {};
      },
      [&] { return validate_purchase_payment(p.payment); }, [&] { return validate_purchase_state(p.state); },
      [&] {
        return check_transaction_continuity(purchase_transaction_rule(kind), p.transaction_id, p.state.transaction_id,
                                            "purchase");
      },
      [&]() -> Result<void> {
        // Prepared comes before the authorization has to exist, and a cancelled purchase may have
        // ended without one. All other kinds need it. An authorization that is already there in
        // those two kinds is accepted.
        const bool after_preparation = kind != Kind::Prepared && kind != Kind::Cancelled;
        if (after_preparation && !p.sponsored_authorization) {
          return fail_protocol("purchase after preparation must retain its sponsored authorization binding");
        }
        return {};
      },
      [&]() -> Result<void> {
        // Closes a gap left by the continuity rule, which lets a reverted state carry no ID and
        // then does not look at the record. An Unknown purchase has no such demand and may lack
        // the ID in both places.
        if (kind == Kind::Reverted && !p.transaction_id) {
          return fail_protocol("reverted purchase must retain its transaction ID");
        }
        // Fulfilled is exempt from the continuity rule, so this is the only place that demands its
        // transaction ID.
        if (kind == Kind::Fulfilled && !p.transaction_id) {
          return fail_protocol("fulfilled purchase must retain its transaction ID");
        }
        return {};
      },
      [&]() -> Result<void> {
        // Together with the next test, this makes the record hold a claim ID exactly when the
        // purchase is fulfilled, and the same ID as its state. A fulfilled purchase with two
        // different IDs gets this message too.
        if (p.claim_id && (kind != Kind::Fulfilled || *p.claim_id != p.state.claim_id)) {
          return fail_protocol("claim ID is only valid for a fulfilled purchase");
        }
        if (!p.claim_id && kind == Kind::Fulfilled) return fail_protocol("fulfilled purchase must retain its claim ID");
        return {};
      });
}

// Follows the order of the purchase rules: own fields, then the state, then the link between the
// two. There is no sponsor here, so the fee limit is part of the record and must be set.
Result<void> validate_wallet_transfer_record(const WalletTransferIntent& t) {
  return first_failure([&] { return require_nonzero_id(t.transfer_id, "transfer ID"); },
                       [&]() -> Result<void> {
                         if (t.wallet.chain_id == 0) return fail_protocol("wallet chain ID must be positive");
                         return {};
                       },
                       [&] { return require_evm_address(t.wallet.address, "wallet address"); },
                       [&] { return require_evm_address(t.recipient, "transfer recipient"); },
                       [&]() -> Result<void> {
                         // A maximum fee of zero is refused just like an amount of zero.
                         if (t.amount == 0 || t.maximum_fee == 0)
                           return fail_protocol("transfer amount and maximum fee must be non-zero");
                         return {};
                       },
                       [&]() -> Result<void> {
                         if (!t.transaction_id) return {};
                         return check_code_text(*t.transaction_id, "transfer transaction ID");
                       },
                       [&] { return validate_wallet_transfer_state(t.state); },
                       [&] {
                         return check_transaction_continuity(transfer_transaction_rule(t.state.kind), t.transaction_id,
                                                             t.state.transaction_id, "transfer");
                       },
                       [&]() -> Result<void> {
                         // Needed for the same reason as in purchases: a reverted state without an
                         // ID passes the continuity check whatever the record holds.
                         if (t.state.kind == WalletTransferState::Kind::Reverted && !t.transaction_id) {
                           return fail_protocol("reverted transfer must retain its transaction ID");
                         }
                         return {};
                       });
}

// The flag and the name exclude each other: either the publisher is the author and no name is
// given, or a name is required.
Result<void> validate_author_credit(const AuthorCredits& credits) {
  if (credits.publisher_is_author) {
    if (!credits.author_name) return {};
    // Both outcomes from here on are failures. A blank name cannot pass check_bounded_text() and
    // gets the length message; any other name gets the message about contradictory credits.
    if (is_blank(*credits.author_name)) return check_bounded_text(*credits.author_name, "author name", 256);
    return fail_protocol("self-authored credits cannot carry a different author name");
  }
  // A blank name counts as missing, so the length check below can then fail only for a name over
  // 256 bytes.
  if (!credits.author_name || is_blank(*credits.author_name)) {
    return fail_protocol("a credited author is required when the publisher is not the author");
  }
  return check_bounded_text(*credits.author_name, "author name", 256);
}

// Stops at the title or credits only after both IDs are known to be set; the language and the
// mature-content flag have no rule here.
Result<void> validate_publication_record(const StoryRecord& story) {
  return first_failure([&] { return require_nonzero_id(story.publisher_id, "publisher ID"); },
                       [&] { return require_nonzero_id(story.story_id, "story ID"); },
                       [&] { return check_bounded_text(story.title, "story title", 512); },
                       [&] { return validate_author_credit(story.credits); });
}

Result<void> validate_chapter_metadata(const ChapterMetadata& metadata) {
  return first_failure([&] { return require_nonzero_id(metadata.publisher_id, "publisher ID"); },
                       [&] { return require_nonzero_id(metadata.story_id, "story ID"); },
                       [&] { return require_nonzero_id(metadata.chapter_id, "chapter ID"); },
                       [&]() -> Result<void> {
                         // Chapters count from 1; 0 is the record's default and so also catches a
                         // number that was never filled in.
                         if (metadata.chapter_number == 0) return fail_protocol("chapter number must be positive");
                         return {};
                       },
                       [&]() -> Result<void> {
                         // A chapter may go untitled, but a title that is present cannot be empty
                         // or blank.
                         if (!metadata.title) return {};
                         return check_bounded_text(*metadata.title, "chapter title", 512);
                       });
}

Result<void> validate_chapter_revision(const ChapterRevision& revision) {
  return first_failure([&] { return require_nonzero_id(revision.chapter_id, "chapter ID"); },
                       [&] { return require_nonzero_id(revision.revision_id, "revision ID"); },
                       [&] { return require_nonzero_id(revision.content_id, "content ID"); },
                       [&] { return require_nonzero_id(revision.key_commitment, "chapter key commitment"); },
                       [&]() -> Result<void> {
                         // The revision ID is derived, not free: it is computed again from the
                         // chapter, content and key commitment and must match the one supplied.
                         // Changing any of those three in a record without recomputing the ID
                         // makes the event fail.
                         auto expected =
                             v1::chapter_revision_id(revision.chapter_id, revision.content_id, revision.key_commitment);
                         // A failure of the derivation itself is passed on unchanged, apart from
                         // the mismatch reported below.
                         if (!expected) return std::unexpected(expected.error());
                         if (*expected != revision.revision_id) {
                           return fail_protocol("revision ID does not match its chapter, content, and key commitment");
                         }
                         return {};
                       },
                       [&]() -> Result<void> {
                         // A revision without an offer is valid; an offer ID of all zeros is not a
                         // way to say so.
                         if (!revision.offer_id) return {};
                         return require_nonzero_id(*revision.offer_id, "offer ID");
                       });
}

// Each record is checked alone first, so the comparison of chapter IDs only meets non-zero values.
// The story and publisher appear in the metadata alone and have no counterpart to compare.
Result<void> validate_chapter_change(const ChapterMetadata& metadata, const ChapterRevision& revision) {
  return first_failure([&] { return validate_chapter_metadata(metadata); },
                       [&] { return validate_chapter_revision(revision); },
                       [&]() -> Result<void> {
                         if (metadata.chapter_id != revision.chapter_id) {
                           return fail_protocol("chapter metadata and revision must reference the same chapter");
                         }
                         return {};
                       });
}

Result<void> validate_publication_state(const PublicationJournal& journal) {
  return first_failure([&] { return require_nonzero_id(journal.operation_id, "publication operation ID"); },
                       [&] { return require_nonzero_id(journal.publisher_id, "publisher ID"); },
                       [&] { return require_nonzero_id(journal.story_id, "story ID"); },
                       [&] { return require_nonzero_id(journal.chapter_id, "chapter ID"); },
                       [&] { return require_nonzero_id(journal.revision_id, "revision ID"); },
                       [&]() -> Result<void> {
                         // The two sides must agree: Failed needs an error, and every other status
                         // must have none. Failed without an error gives true != false and is
                         // refused, as is Published with one, false != true.
                         if ((journal.status == PublicationStatus::Failed) != journal.error.has_value()) {
                           return fail_protocol("failed publication state must carry only a publication error");
                         }
                         return {};
                       });
}

Result<void> validate_publication_error(const EventError& error) {
  // The message key is held to code bytes, so a readable sentence with spaces cannot be sent in
  // its place.
  return first_failure([&] { return check_code_text(error.message_key, "error message key"); },
                       [&]() -> Result<void> {
                         if (!error.diagnostic_code) return {};
                         return check_code_text(*error.diagnostic_code, "diagnostic code");
                       });
}

// One overload per alternative: std::visit does not compile if a kind added to StateEvent has no
// rule here, so no event can slip past unchecked for want of one.
Result<void> validate_state_record(const StateEvent& event) {
  struct Rules {
    // Only the length and blankness of the link are tested; its form is not parsed here.
    Result<void> operator()(const LinkOpened& e) const { return check_bounded_text(e.link, "Ruded link", 4096); }
    Result<void> operator()(const StoryChanged& e) const { return validate_publication_record(e.story); }
    Result<void> operator()(const ChapterChanged& e) const { return validate_chapter_change(e.chapter, e.revision); }
    Result<void> operator()(const PublicationChanged& e) const { return validate_publication_state(e.journal); }
    Result<void> operator()(const PurchaseChanged& e) const { return validate_purchase_record(e.intent); }
    Result<void> operator()(const TransferChanged& e) const { return validate_wallet_transfer_record(e.intent); }
    // Takes the intent and the ledger together, as the gift rules span both records.
    Result<void> operator()(const GiftChanged& e) const {
      return author::validate_gift_intent_with_ledger(e.intent, e.ledger);
    }
    // The connection state and the attempt count have no rule; only a diagnostic code that is
    // present must be well formed.
    Result<void> operator()(const ConnectionChanged& e) const {
      if (!e.connection.diagnostic_code) return {};
      return check_code_text(*e.connection.diagnostic_code, "connection diagnostic code");
    }
    Result<void> operator()(const ErrorRaised& e) const { return validate_publication_error(e.error); }
  };
  return std::visit(Rules{}, event);
}

}  // namespace ruded::app::events
