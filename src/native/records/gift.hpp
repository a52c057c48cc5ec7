// The gift records of the publisher vault payload: GiftReservation, GiftLedger,
// GiftIntent and GiftOperation with their status enumerations and EventErrorCode (the
// error code the application state event also carries). The payload keeps them in maps
// keyed by their identifiers (`gift_intents`, `gift_ledgers`, `gift_operations`; a
// repeated key replaces the earlier entry, the key is never compared with the record's
// own identifier). All four records are strict: an undeclared key fails with the
// unknown-field message listing their keys.
//
// Written forms (canonical key order after sorting, format.md):
//   GiftReservation  status, replaced_by (no entry when absent), recipient_id, reservation_id
//   GiftLedger       ledger_id, chapter_id, publisher_id, reservations, committed_recipients
//   GiftIntent       intent_id, ledger_id, chapter_id, publisher_id, reservations,
//                    selected_total, confirmed_total, committed_recipients
//   GiftOperation    error (null when none), status, intent_id, chapter_id, operation_id,
//                    publisher_id, selected_total
// The codecs move values and judge none (5/10/20 recipients, an error exactly when
// retryable: the author workflow's rules). to_json_text (json_record.hpp) writes GiftIntent
// and GiftLedger in the JSON form of the "gift_changed" state event (same keys, 32-byte
// values as arrays of numbers, an absent replaced_by left out).
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

enum class GiftReservationStatus : std::uint8_t { Reserved, Redeemable, Delivered, Superseded };
constexpr auto describe(For<GiftReservationStatus>) {
  using S = GiftReservationStatus;
  return enumeration<S>("GiftReservationStatus", variant(S::Reserved, "reserved"),
                        variant(S::Redeemable, "redeemable"), variant(S::Delivered, "delivered"),
                        variant(S::Superseded, "superseded"));
}

struct GiftReservation {
  Bytes32 reservation_id{};
  Bytes32 recipient_id{};
  GiftReservationStatus status = GiftReservationStatus::Reserved;
  std::optional<Bytes32> replaced_by;  // the reservation that supersedes this one
  friend bool operator==(const GiftReservation&, const GiftReservation&) = default;
};
constexpr auto describe(For<GiftReservation>) {
  using R = GiftReservation;
  return record<R>("GiftReservation", UnknownKeys::Refuse, field("reservation_id", &R::reservation_id),
                   field("recipient_id", &R::recipient_id), field("status", &R::status),
                   field("replaced_by", &R::replaced_by, omit_when_absent));
}

struct GiftLedger {
  Bytes32 ledger_id{};
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  std::uint8_t committed_recipients = 0;
  std::vector<GiftReservation> reservations;
  friend bool operator==(const GiftLedger&, const GiftLedger&) = default;
};
constexpr auto describe(For<GiftLedger>) {
  using R = GiftLedger;
  return record<R>("GiftLedger", UnknownKeys::Refuse, field("ledger_id", &R::ledger_id),
                   field("publisher_id", &R::publisher_id), field("chapter_id", &R::chapter_id),
                   field("committed_recipients", &R::committed_recipients),
                   field("reservations", &R::reservations));
}

struct GiftIntent {
  Bytes32 intent_id{};
  Bytes32 ledger_id{};
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  std::uint8_t selected_total = 0;
  std::uint8_t committed_recipients = 0;
  std::uint8_t confirmed_total = 0;
  std::vector<GiftReservation> reservations;
  friend bool operator==(const GiftIntent&, const GiftIntent&) = default;
};
constexpr auto describe(For<GiftIntent>) {
  using R = GiftIntent;
  return record<R>("GiftIntent", UnknownKeys::Refuse, field("intent_id", &R::intent_id),
                   field("ledger_id", &R::ledger_id), field("publisher_id", &R::publisher_id),
                   field("chapter_id", &R::chapter_id), field("selected_total", &R::selected_total),
                   field("committed_recipients", &R::committed_recipients),
                   field("confirmed_total", &R::confirmed_total), field("reservations", &R::reservations));
}

enum class GiftOperationStatus : std::uint8_t { Pending, Retryable, Completed };
constexpr auto describe(For<GiftOperationStatus>) {
  using S = GiftOperationStatus;
  return enumeration<S>("GiftOperationStatus", variant(S::Pending, "pending"), variant(S::Retryable, "retryable"),
                        variant(S::Completed, "completed"));
}

enum class EventErrorCode : std::uint8_t {
  InvalidAddress,
  StorageUnavailable,
  PaymentPending,
  PaymentUnknown,
  PaymentRejected,
  NetworkUnavailable,
  IdentityLocked,
  Unsupported,
};
constexpr auto describe(For<EventErrorCode>) {
  using E = EventErrorCode;
  return enumeration<E>("EventErrorCode", variant(E::InvalidAddress, "invalid_address"),
                        variant(E::StorageUnavailable, "storage_unavailable"),
                        variant(E::PaymentPending, "payment_pending"), variant(E::PaymentUnknown, "payment_unknown"),
                        variant(E::PaymentRejected, "payment_rejected"),
                        variant(E::NetworkUnavailable, "network_unavailable"),
                        variant(E::IdentityLocked, "identity_locked"), variant(E::Unsupported, "unsupported"));
}

struct GiftOperation {
  Bytes32 operation_id{};
  Bytes32 intent_id{};
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  std::uint8_t selected_total = 0;
  GiftOperationStatus status = GiftOperationStatus::Pending;
  std::optional<EventErrorCode> error;  // the error that made the operation retryable
  friend bool operator==(const GiftOperation&, const GiftOperation&) = default;
};
constexpr auto describe(For<GiftOperation>) {
  using R = GiftOperation;
  return record<R>("GiftOperation", UnknownKeys::Refuse, field("operation_id", &R::operation_id),
                   field("intent_id", &R::intent_id), field("publisher_id", &R::publisher_id),
                   field("chapter_id", &R::chapter_id), field("selected_total", &R::selected_total),
                   field("status", &R::status), field("error", &R::error, null_when_absent));
}

// The three vault maps, keyed by intent, ledger and operation identifier.
using GiftIntents = std::map<Bytes32, GiftIntent>;
using GiftLedgers = std::map<Bytes32, GiftLedger>;
using GiftOperations = std::map<Bytes32, GiftOperation>;

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::GiftReservationStatus);
RUDED_RECORD_CODECS_EXTERN(ruded::records::GiftReservation);
RUDED_RECORD_CODECS_EXTERN(ruded::records::GiftLedger);
RUDED_RECORD_CODECS_EXTERN(ruded::records::GiftIntent);
RUDED_RECORD_CODECS_EXTERN(ruded::records::GiftOperationStatus);
RUDED_RECORD_CODECS_EXTERN(ruded::records::EventErrorCode);
RUDED_RECORD_CODECS_EXTERN(ruded::records::GiftOperation);
