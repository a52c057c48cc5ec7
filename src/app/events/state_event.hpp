// The application state event, "ruded://v1/state": a kind and its payload records. Before
// an event leaves the core it is validated (state_record_rules.hpp); emit_state_event()
// validates, encodes the compact JSON the pages receive and hands it to the shell's
// broadcast. Nothing of an event is stored and no event is sent twice.
//
// Plain records; any thread. emit_state_event() may be called from a command task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/gift.hpp"

namespace ruded::app {
class App;
class EventSink;
}  // namespace ruded::app

namespace ruded::app::events {

using Id = Bytes32;
using Amount = unsigned __int128;  // an asset's smallest units

enum class ContentLanguage : std::uint8_t { Vi, En, ZhHans, Ja, Ko };
enum class PublicationStatus : std::uint8_t { Draft, Staged, Committing, Published, Failed, Cancelled };
// The codes are the gift records' own: a retryable gift operation keeps the one it met.
using EventErrorCode = records::EventErrorCode;

struct AuthorCredits {
  bool publisher_is_author = true;
  std::optional<std::string> author_name;
};

struct StoryRecord {
  Id publisher_id{};
  Id story_id{};
  std::string title;
  AuthorCredits credits;
  ContentLanguage content_language = ContentLanguage::En;
  bool mature_content = false;
};

struct ChapterMetadata {
  Id publisher_id{};
  Id story_id{};
  Id chapter_id{};
  std::uint32_t chapter_number = 0;
  std::optional<std::string> title;
};

struct ChapterRevision {
  Id chapter_id{};
  Id revision_id{};
  Id content_id{};
  Id key_commitment{};
  std::optional<Id> offer_id;
};

struct PublicationJournal {
  Id operation_id{};
  Id publisher_id{};
  Id story_id{};
  Id chapter_id{};
  Id revision_id{};
  PublicationStatus status = PublicationStatus::Draft;
  std::uint64_t updated_at = 0;
  std::optional<EventErrorCode> error;
};

struct SponsoredAuthorization {
  std::string buyer;
  Id domain_separator{};
  std::uint64_t nonce = 0;
  std::uint64_t deadline = 0;
  Id digest{};
};

struct PaymentRecord {
  std::uint64_t chain_id = 0;
  std::string payer;
  std::string payee;
  Amount amount = 0;
  bool gas_sponsored = false;
};

// A state and the members it carries: transaction_id for submitted, unknown (optional),
// confirmed, delivery_pending and reverted (optional); claim_id for fulfilled;
// diagnostic_code for unknown, reverted and cancelled.
struct PurchaseState {
  enum class Kind : std::uint8_t {
    Prepared,
    AwaitingConfirmation,
    Submitted,
    Unknown,
    Confirmed,
    DeliveryPending,
    Fulfilled,
    Reverted,
    Cancelled,
  };
  Kind kind = Kind::Prepared;
  std::optional<std::string> transaction_id;
  Id claim_id{};
  std::string diagnostic_code;
};

struct PurchaseIntent {
  Id purchase_id{};
  std::optional<Id> claim_id;
  std::optional<std::string> transaction_id;
  Id publisher_id{};
  Id chapter_id{};
  Id revision_id{};
  Id offer_id{};
  Id reader_public_key{};
  Id request_nonce{};
  std::optional<SponsoredAuthorization> sponsored_authorization;
  PaymentRecord payment;
  PurchaseState state;
};

enum class TransferPurpose : std::uint8_t { PublisherWithdrawal, ReaderRewardWithdrawal };

// As PurchaseState: transaction_id for submitted, unknown (optional), confirmed and reverted
// (optional); diagnostic_code for unknown, reverted and cancelled.
struct WalletTransferState {
  enum class Kind : std::uint8_t { Prepared, Reviewed, Submitted, Unknown, Confirmed, Reverted, Cancelled };
  Kind kind = Kind::Prepared;
  std::optional<std::string> transaction_id;
  std::string diagnostic_code;
};

struct TransferWallet {
  std::uint64_t chain_id = 0;
  std::string address;
};

struct WalletTransferIntent {
  Id transfer_id{};
  TransferPurpose purpose = TransferPurpose::PublisherWithdrawal;
  TransferWallet wallet;
  std::string recipient;
  Amount amount = 0;
  Amount maximum_fee = 0;
  std::optional<std::string> transaction_id;
  WalletTransferState state;
};

// The gift members are the gift records themselves.
using GiftReservation = records::GiftReservation;
using GiftIntent = records::GiftIntent;
using GiftLedger = records::GiftLedger;

struct ConnectionStatus {
  enum class State : std::uint8_t { Disconnected, Connecting, Connected, Reconnecting };
  State state = State::Disconnected;
  std::uint32_t attempt = 0;
  std::optional<std::string> diagnostic_code;
};

struct EventError {
  EventErrorCode code = EventErrorCode::Unsupported;
  std::string message_key;
  std::optional<std::string> diagnostic_code;
};

// The nine kinds, in the order of the enumeration.
struct LinkOpened {
  std::string link;
};
struct StoryChanged {
  StoryRecord story;
};
struct ChapterChanged {
  ChapterMetadata chapter;
  ChapterRevision revision;
};
struct PublicationChanged {
  PublicationJournal journal;
};
struct PurchaseChanged {
  PurchaseIntent intent;
};
struct TransferChanged {
  WalletTransferIntent intent;
};
struct GiftChanged {
  GiftIntent intent;
  GiftLedger ledger;
};
struct ConnectionChanged {
  ConnectionStatus connection;
};
struct ErrorRaised {
  EventError error;
};

using StateEvent = std::variant<LinkOpened, StoryChanged, ChapterChanged, PublicationChanged, PurchaseChanged,
                                TransferChanged, GiftChanged, ConnectionChanged, ErrorRaised>;

// The event's text ("link_opened", ..., "error").
[[nodiscard]] std::string_view event_kind(const StateEvent& event);

// The compact JSON the pages receive: {"event": <kind>, "payload": {...}}, members in record
// order, 32-byte values as arrays of 32 integers, amounts as decimal strings, absent optional
// values as null (an absent sponsored_authorization or replaced_by is left out).
[[nodiscard]] std::string state_event_json(const StateEvent& event);

// Validates the event and broadcasts it as "ruded://v1/state". Fails with the display text
// of the broken rule ("invalid protocol object: ...") or of the shell's failure; the event
// is consumed either way.
[[nodiscard]] std::expected<void, std::string> emit_state_event(EventSink& events, StateEvent event);
[[nodiscard]] std::expected<void, std::string> emit_state_event(App& app, StateEvent event);

}  // namespace ruded::app::events
