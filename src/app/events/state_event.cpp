/*
 * Encodes application state events as compact JSON and hands them to the event sink.
 * emit_state_event() validates first, then state_event_json() lets std::visit pick the payload()
 * overload for the variant's alternative, and the text goes out under kStateEventName. The
 * encoders lean on that order: they fill members by the state's kind and do not check the values
 * again. Enumerators and variant indexes become words by their position in the text tables, so the
 * tables' order is part of the format. ordered_json keeps members in the order they are inserted.
 */
#include "app/events/state_event.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/events/contract_info.hpp"
#include "app/events/state_record_rules.hpp"
#include "app/shell/app.hpp"

namespace ruded::app::events {
namespace {

using Json = nlohmann::ordered_json;

// The enumerator's number is the index, with no range check, so a table must list one text per
// enumerator in declaration order. PublicationStatus::Failed is 4 and gives
// kPublicationStatuses[4], "failed".
template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const std::string_view (&names)[N]) {
  return names[static_cast<std::size_t>(value)];
}

// Indexed by StateEvent's variant index, not by an enum: GiftChanged is alternative 6 and gives
// "gift_changed". Reordering the variant means reordering this table too.
constexpr std::string_view kKinds[] = {"link_opened",         "story_changed",      "chapter_changed",
                                       "publication_changed", "purchase_changed",   "transfer_changed",
                                       "gift_changed",        "connection_changed", "error"};
constexpr std::string_view kLanguages[] = {"vi", "en", "zh-Hans", "ja", "ko"};
constexpr std::string_view kPublicationStatuses[] = {"draft",     "staged", "committing",
                                                     "published", "failed", "cancelled"};
// Follows the enumerator order of records::EventErrorCode, which belongs to the gift records; a
// change there has to be matched here.
constexpr std::string_view kErrorCodes[] = {"invalid_address", "storage_unavailable", "payment_pending",
                                            "payment_unknown", "payment_rejected",    "network_unavailable",
                                            "identity_locked", "unsupported"};
constexpr std::string_view kPurchaseStates[] = {"prepared",  "awaiting_confirmation", "submitted", "unknown",
                                                "confirmed", "delivery_pending",      "fulfilled", "reverted",
                                                "cancelled"};
constexpr std::string_view kTransferStates[] = {"prepared",  "reviewed", "submitted", "unknown",
                                                "confirmed", "reverted", "cancelled"};
constexpr std::string_view kPurposes[] = {"publisher_withdrawal", "reader_reward_withdrawal"};
constexpr std::string_view kReservationStatuses[] = {"reserved", "redeemable", "delivered", "superseded"};
constexpr std::string_view kConnectionStates[] = {"disconnected", "connecting", "connected", "reconnecting"};

// Each byte becomes a JSON number from 0 to 255, not a hex string, so the receiver gets an array
// of 32 integers.
Json id(const Id& value) {
  Json out = Json::array();
  for (const std::uint8_t byte : value) out.push_back(byte);
  return out;
}

// A default-built Json is null, so the member stays present in the object even when the value is
// absent.
Json optional_id(const std::optional<Id>& value) { return value ? id(*value) : Json(); }
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// Decimal digits, no sign and no leading zeros; zero is "0".
std::string amount(Amount value) {
  // The digits are collected lowest first and reversed at the end: 1050 is gathered as "0501" and
  // returned as "1050". A string is used because a JSON number in the library holds at most 64
  // bits as an integer.
  std::string digits;
  // The test comes after the body so that zero still yields one digit.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

Json reservation(const GiftReservation& r) {
  Json out = {{"reservation_id", id(r.reservation_id)},
              {"recipient_id", id(r.recipient_id)},
              {"status", name_of(r.status, kReservationStatuses)}};
  // Unlike the optional values that go through optional_id(), this key appears only when there is
  // a replacement.
  if (r.replaced_by) out["replaced_by"] = id(*r.replaced_by);
  return out;
}

Json reservations(const std::vector<GiftReservation>& list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& r : list) out.push_back(reservation(r));
  return out;
}

// Which members a purchase or transfer state carries after its `state` text.
enum class Transaction : std::uint8_t { None, Required, Optional };
// The defaults describe a state that is only its name, which is what members_of() returns for the
// kinds that carry nothing more.
struct StateMembers {
  Transaction transaction = Transaction::None;
  bool claim = false;
  bool diagnostic = false;
};

// Must agree with validate_purchase_state() in state_record_rules.cpp: a member written here for a
// kind is one that function checks for the same kind. A new kind needs an entry in both, and in
// kPurchaseStates.
StateMembers members_of(PurchaseState::Kind kind) {
  using K = PurchaseState::Kind;
  switch (kind) {
    case K::Submitted:
    case K::Confirmed:
    case K::DeliveryPending:
      return {Transaction::Required, false, false};
    case K::Unknown:
    case K::Reverted:
      return {Transaction::Optional, false, true};
    case K::Fulfilled:
      return {Transaction::None, true, false};
    case K::Cancelled:
      return {Transaction::None, false, true};
    case K::Prepared:
    case K::AwaitingConfirmation:
      break;
  }
  return {};
}

// The transfer counterpart, to be kept in step with validate_wallet_transfer_state(). No transfer
// kind carries a claim.
StateMembers members_of(WalletTransferState::Kind kind) {
  using K = WalletTransferState::Kind;
  switch (kind) {
    case K::Submitted:
    case K::Confirmed:
      return {Transaction::Required, false, false};
    case K::Unknown:
    case K::Reverted:
      return {Transaction::Optional, false, true};
    case K::Cancelled:
      return {Transaction::None, false, true};
    case K::Prepared:
    case K::Reviewed:
      break;
  }
  return {};
}

// Shared by purchase and transfer states; the overload of members_of() is chosen by the type of
// s.kind. A submitted purchase gives {"state":"submitted","transaction_id":"..."}, a prepared one
// only {"state":"prepared"}.
template <class State, std::size_t N>
Json state_json(const State& s, const std::string_view (&names)[N]) {
  Json out = {{"state", name_of(s.kind, names)}};
  const StateMembers members = members_of(s.kind);
  // Validation has already refused a missing ID for these kinds, so the empty fallback matters
  // only to a caller that encodes an event without validating it.
  if (members.transaction == Transaction::Required) out["transaction_id"] = s.transaction_id.value_or(std::string());
  // Here the key is written either way: null tells the page that no transaction ID is known.
  if (members.transaction == Transaction::Optional) out["transaction_id"] = optional_text(s.transaction_id);
  // WalletTransferState has no claim_id member, so for transfers this branch is discarded at
  // compile time.
  if constexpr (requires { s.claim_id; }) {
    if (members.claim) out["claim_id"] = id(s.claim_id);
  }
  if (members.diagnostic) out["diagnostic_code"] = s.diagnostic_code;
  return out;
}

// In these nested braces, a list whose elements are all pairs starting with a string becomes a
// JSON object. The doubled braces are therefore needed even for a single member.
Json payload(const LinkOpened& e) { return {{"link", e.link}}; }

Json payload(const StoryChanged& e) {
  const StoryRecord& s = e.story;
  return {{"story",
           {{"publisher_id", id(s.publisher_id)},
            {"story_id", id(s.story_id)},
            {"title", s.title},
            {"credits",
             {{"publisher_is_author", s.credits.publisher_is_author},
              {"author_name", optional_text(s.credits.author_name)}}},
            {"content_language", name_of(s.content_language, kLanguages)},
            {"mature_content", s.mature_content}}}};
}

Json payload(const ChapterChanged& e) {
  const ChapterMetadata& c = e.chapter;
  const ChapterRevision& r = e.revision;
  return {{"chapter",
           {{"publisher_id", id(c.publisher_id)},
            {"story_id", id(c.story_id)},
            {"chapter_id", id(c.chapter_id)},
            {"chapter_number", c.chapter_number},
            {"title", optional_text(c.title)}}},
          {"revision",
           {{"chapter_id", id(r.chapter_id)},
            {"revision_id", id(r.revision_id)},
            {"content_id", id(r.content_id)},
            {"key_commitment", id(r.key_commitment)},
            {"offer_id", optional_id(r.offer_id)}}}};
}

Json payload(const PublicationChanged& e) {
  const PublicationJournal& j = e.journal;
  return {{"journal",
           {{"operation_id", id(j.operation_id)},
            {"publisher_id", id(j.publisher_id)},
            {"story_id", id(j.story_id)},
            {"chapter_id", id(j.chapter_id)},
            {"revision_id", id(j.revision_id)},
            {"status", name_of(j.status, kPublicationStatuses)},
            {"updated_at", j.updated_at},
            {"error", j.error ? Json(name_of(*j.error, kErrorCodes)) : Json()}}}};
}

Json payload(const PurchaseChanged& e) {
  const PurchaseIntent& p = e.intent;
  // Built in steps because sponsored_authorization may be left out but, when present, has to stand
  // between request_nonce and payment. Moving the later assignments would change the member order.
  Json intent = {{"purchase_id", id(p.purchase_id)},
                 {"claim_id", optional_id(p.claim_id)},
                 {"transaction_id", optional_text(p.transaction_id)},
                 {"publisher_id", id(p.publisher_id)},
                 {"chapter_id", id(p.chapter_id)},
                 {"revision_id", id(p.revision_id)},
                 {"offer_id", id(p.offer_id)},
                 {"reader_public_key", id(p.reader_public_key)},
                 {"request_nonce", id(p.request_nonce)}};
  if (p.sponsored_authorization) {
    const SponsoredAuthorization& a = *p.sponsored_authorization;
    intent["sponsored_authorization"] = {{"buyer", a.buyer},
                                         {"domain_separator", id(a.domain_separator)},
                                         {"nonce", a.nonce},
                                         {"deadline", a.deadline},
                                         {"digest", id(a.digest)}};
  }
  intent["payment"] = {{"chain_id", p.payment.chain_id},
                       {"payer", p.payment.payer},
                       {"payee", p.payment.payee},
                       {"amount", amount(p.payment.amount)},
                       {"gas_sponsored", p.payment.gas_sponsored}};
  // The state has its own transaction_id and claim_id beside those of the intent; validation has
  // compared the pairs wherever the kind calls for it.
  intent["state"] = state_json(p.state, kPurchaseStates);
  return {{"intent", intent}};
}

Json payload(const TransferChanged& e) {
  const WalletTransferIntent& t = e.intent;
  // Both amounts go out as decimal strings, while chain_id stays a JSON number.
  return {{"intent",
           {{"transfer_id", id(t.transfer_id)},
            {"purpose", name_of(t.purpose, kPurposes)},
            {"wallet", {{"chain_id", t.wallet.chain_id}, {"address", t.wallet.address}}},
            {"recipient", t.recipient},
            {"amount", amount(t.amount)},
            {"maximum_fee", amount(t.maximum_fee)},
            {"transaction_id", optional_text(t.transaction_id)},
            {"state", state_json(t.state, kTransferStates)}}}};
}

Json payload(const GiftChanged& e) {
  const GiftIntent& i = e.intent;
  const GiftLedger& l = e.ledger;
  // The intent and the ledger each bring their own list of reservations; both are written in full,
  // in stored order.
  return {{"intent",
           {{"intent_id", id(i.intent_id)},
            {"ledger_id", id(i.ledger_id)},
            {"publisher_id", id(i.publisher_id)},
            {"chapter_id", id(i.chapter_id)},
            {"selected_total", i.selected_total},
            {"committed_recipients", i.committed_recipients},
            {"confirmed_total", i.confirmed_total},
            {"reservations", reservations(i.reservations)}}},
          {"ledger",
           {{"ledger_id", id(l.ledger_id)},
            {"publisher_id", id(l.publisher_id)},
            {"chapter_id", id(l.chapter_id)},
            {"committed_recipients", l.committed_recipients},
            {"reservations", reservations(l.reservations)}}}};
}

Json payload(const ConnectionChanged& e) {
  const ConnectionStatus& c = e.connection;
  return {{"connection",
           {{"state", name_of(c.state, kConnectionStates)},
            {"attempt", c.attempt},
            {"diagnostic_code", optional_text(c.diagnostic_code)}}}};
}

Json payload(const ErrorRaised& e) {
  const EventError& r = e.error;
  return {{"error",
           {{"code", name_of(r.code, kErrorCodes)},
            {"message_key", r.message_key},
            {"diagnostic_code", optional_text(r.diagnostic_code)}}}};
}

}  // namespace

std::string_view event_kind(const StateEvent& event) { return kKinds[event.index()]; }

std::string state_event_json(const StateEvent& event) {
  Json out = {{"event", event_kind(event)}};
  // Overload resolution does the dispatch, so a new alternative in StateEvent does not compile
  // until it has a payload() of its own. Adding this member second keeps "event" in front.
  out["payload"] = std::visit([](const auto& kind) { return payload(kind); }, event);
  // Shortest standard escapes; non-ASCII text as UTF-8. Invalid UTF-8 is replaced, not thrown.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, std::string> emit_state_event(EventSink& events, StateEvent event) {
  // Nothing is encoded or sent once a rule is broken; the caller gets the rule's text instead.
  if (auto valid = validate_state_record(event); !valid) return std::unexpected(valid.error().display());
  return events.emit(kStateEventName, state_event_json(event));
}

// Forwards to the overload above with the application's own sink, so both entry points validate
// alike.
std::expected<void, std::string> emit_state_event(App& app, StateEvent event) {
  return emit_state_event(app.events(), std::move(event));
}

}  // namespace ruded::app::events
