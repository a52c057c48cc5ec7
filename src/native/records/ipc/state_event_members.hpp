// The parts of the application state event "ruded://v1/state" whose JSON form is fixed
// here; the event writer (the shell) opens the event and its payload records and writes
// these as their members. Every writer appends to the object being written: a comma
// unless it is the object's first member, the key, a colon and the value, compact.
//
//   PurchaseState, WalletTransferState  an object whose first member `state` names the
//                                       variant, then the variant's members in order
//   PaymentRecord                       chain_id, payer, payee, amount, gas_sponsored
//   SponsoredAuthorization              buyer, domain_separator, nonce, deadline, digest
//   PublicationStatus                   its text; the journal's `error` an EventErrorCode
//                                       text or null
//   GiftIntent / GiftLedger             the gift records (gift.hpp) with the same keys as
//                                       in CBOR; `replaced_by` left out when absent
//
// Value forms: 32-byte values as arrays of 32 numbers, amounts as decimal strings, other
// integers as numbers, absent optional texts as null. These types are also the members of
// the payload records that the shell describes (PurchaseIntent, WalletTransferIntent,
// PublicationJournal): write_json of such a record writes them the same way. A payload
// record describes `sponsored_authorization` with omit_when_absent, the only optional
// member besides `replaced_by` that is left out. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/gift.hpp"
#include "native/records/json_record.hpp"
#include "native/records/json_writer.hpp"
#include "native/records/record.hpp"

namespace ruded::records::ipc {

// ---- the variants of a purchase and of a wallet transfer -----------------------------------

namespace state {
struct Prepared {
  friend bool operator==(const Prepared&, const Prepared&) = default;
};
struct AwaitingConfirmation {
  friend bool operator==(const AwaitingConfirmation&, const AwaitingConfirmation&) = default;
};
struct Reviewed {
  friend bool operator==(const Reviewed&, const Reviewed&) = default;
};
struct Submitted {
  std::string transaction_id;
  friend bool operator==(const Submitted&, const Submitted&) = default;
};
struct Unknown {
  std::optional<std::string> transaction_id;
  std::string diagnostic_code;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Confirmed {
  std::string transaction_id;
  friend bool operator==(const Confirmed&, const Confirmed&) = default;
};
struct DeliveryPending {
  std::string transaction_id;
  friend bool operator==(const DeliveryPending&, const DeliveryPending&) = default;
};
struct Fulfilled {
  Bytes32 claim_id{};
  friend bool operator==(const Fulfilled&, const Fulfilled&) = default;
};
struct Reverted {
  std::optional<std::string> transaction_id;
  std::string diagnostic_code;
  friend bool operator==(const Reverted&, const Reverted&) = default;
};
struct Cancelled {
  std::string diagnostic_code;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

constexpr auto describe(For<Prepared>) { return record<Prepared>("Prepared", UnknownKeys::Refuse); }
constexpr auto describe(For<AwaitingConfirmation>) {
  return record<AwaitingConfirmation>("AwaitingConfirmation", UnknownKeys::Refuse);
}
constexpr auto describe(For<Reviewed>) { return record<Reviewed>("Reviewed", UnknownKeys::Refuse); }
constexpr auto describe(For<Submitted>) {
  return record<Submitted>("Submitted", UnknownKeys::Refuse, field("transaction_id", &Submitted::transaction_id));
}
constexpr auto describe(For<Unknown>) {
  return record<Unknown>("Unknown", UnknownKeys::Refuse,
                         field("transaction_id", &Unknown::transaction_id, null_when_absent),
                         field("diagnostic_code", &Unknown::diagnostic_code));
}
constexpr auto describe(For<Confirmed>) {
  return record<Confirmed>("Confirmed", UnknownKeys::Refuse, field("transaction_id", &Confirmed::transaction_id));
}
constexpr auto describe(For<DeliveryPending>) {
  return record<DeliveryPending>("DeliveryPending", UnknownKeys::Refuse,
                                 field("transaction_id", &DeliveryPending::transaction_id));
}
constexpr auto describe(For<Fulfilled>) {
  return record<Fulfilled>("Fulfilled", UnknownKeys::Refuse, field("claim_id", &Fulfilled::claim_id));
}
constexpr auto describe(For<Reverted>) {
  return record<Reverted>("Reverted", UnknownKeys::Refuse,
                          field("transaction_id", &Reverted::transaction_id, null_when_absent),
                          field("diagnostic_code", &Reverted::diagnostic_code));
}
constexpr auto describe(For<Cancelled>) {
  return record<Cancelled>("Cancelled", UnknownKeys::Refuse, field("diagnostic_code", &Cancelled::diagnostic_code));
}

// The descriptions stand beside the alternatives, where argument-dependent lookup of a
// std::variant of them looks.
using PurchaseState = std::variant<Prepared, AwaitingConfirmation, Submitted, Unknown, Confirmed, DeliveryPending,
                                   Fulfilled, Reverted, Cancelled>;
constexpr auto describe(For<PurchaseState>) {
  return enumeration<PurchaseState>(
      "PurchaseState", struct_variant<Prepared>("prepared"),
      struct_variant<AwaitingConfirmation>("awaiting_confirmation"), struct_variant<Submitted>("submitted"),
      struct_variant<Unknown>("unknown"), struct_variant<Confirmed>("confirmed"),
      struct_variant<DeliveryPending>("delivery_pending"), struct_variant<Fulfilled>("fulfilled"),
      struct_variant<Reverted>("reverted"), struct_variant<Cancelled>("cancelled"));
}

using WalletTransferState = std::variant<Prepared, Reviewed, Submitted, Unknown, Confirmed, Reverted, Cancelled>;
constexpr auto describe(For<WalletTransferState>) {
  return enumeration<WalletTransferState>(
      "WalletTransferState", struct_variant<Prepared>("prepared"), struct_variant<Reviewed>("reviewed"),
      struct_variant<Submitted>("submitted"), struct_variant<Unknown>("unknown"),
      struct_variant<Confirmed>("confirmed"), struct_variant<Reverted>("reverted"),
      struct_variant<Cancelled>("cancelled"));
}

}  // namespace state

using state::PurchaseState;
using state::WalletTransferState;

}  // namespace ruded::records::ipc

namespace ruded::records {

// A variant written as one object: `state` naming the alternative, then its members.
template <class V>
struct JsonStateVariantCodec {
  static void write(JsonWriter& w, const V& v) {
    std::visit(
        [&](const auto& alternative) {
          w.begin_object();
          w.key("state");
          w.string(kDescription<V>.names[v.index()]);
          write_json_fields(w, alternative);
          w.end_object();
        },
        v);
  }
};
template <>
struct JsonCodec<ipc::PurchaseState> : JsonStateVariantCodec<ipc::PurchaseState> {};
template <>
struct JsonCodec<ipc::WalletTransferState> : JsonStateVariantCodec<ipc::WalletTransferState> {};

}  // namespace ruded::records

namespace ruded::records::ipc {

// ---- payment parts of a purchase ------------------------------------------------------------

struct PaymentRecord {
  std::uint64_t chain_id = 0;
  std::string payer;
  std::string payee;
  UInt128 amount = 0;
  bool gas_sponsored = false;
  friend bool operator==(const PaymentRecord&, const PaymentRecord&) = default;
};
constexpr auto describe(For<PaymentRecord>) {
  using R = PaymentRecord;
  return record<R>("PaymentRecord", UnknownKeys::Refuse, field("chain_id", &R::chain_id), field("payer", &R::payer),
                   field("payee", &R::payee), field("amount", &R::amount), field("gas_sponsored", &R::gas_sponsored));
}

struct SponsoredAuthorization {
  std::string buyer;
  Bytes32 domain_separator{};
  std::uint64_t nonce = 0;
  std::uint64_t deadline = 0;
  Bytes32 digest{};
  friend bool operator==(const SponsoredAuthorization&, const SponsoredAuthorization&) = default;
};
constexpr auto describe(For<SponsoredAuthorization>) {
  using R = SponsoredAuthorization;
  return record<R>("SponsoredAuthorization", UnknownKeys::Refuse, field("buyer", &R::buyer),
                   field("domain_separator", &R::domain_separator), field("nonce", &R::nonce),
                   field("deadline", &R::deadline), field("digest", &R::digest));
}

// ---- the publication journal's status -------------------------------------------------------

enum class PublicationStatus : std::uint8_t { Draft, Staged, Committing, Published, Failed, Cancelled };
constexpr auto describe(For<PublicationStatus>) {
  using S = PublicationStatus;
  return enumeration<S>("PublicationStatus", variant(S::Draft, "draft"), variant(S::Staged, "staged"),
                        variant(S::Committing, "committing"), variant(S::Published, "published"),
                        variant(S::Failed, "failed"), variant(S::Cancelled, "cancelled"));
}

// ---- member writers -------------------------------------------------------------------------

// `state` with a purchase's or a transfer's state object.
inline void serialize_purchase_state(JsonWriter& w, const PurchaseState& state) { write_json_member(w, "state", state); }
inline void serialize_wallet_transfer_state(JsonWriter& w, const WalletTransferState& state) {
  write_json_member(w, "state", state);
}
inline void serialize_payment_record(JsonWriter& w, const PaymentRecord& payment) {
  write_json_member(w, "payment", payment);
}
// Writes nothing when there is no authorization: the member is left out, never null.
inline void serialize_sponsored_authorization(JsonWriter& w, const std::optional<SponsoredAuthorization>& value) {
  if (value) write_json_member(w, "sponsored_authorization", *value);
}
// `key` with an amount as a decimal string ("0" for zero, at most 39 digits).
inline void serialize_decimal_amount_field(JsonWriter& w, std::string_view key, UInt128 amount) {
  write_json_member(w, key, amount);
}
// `key` with a 32-byte value as an array of 32 numbers.
inline void serialize_id_field(JsonWriter& w, std::string_view key, const Bytes32& value) {
  write_json_member(w, key, value);
}
inline void serialize_publication_status(JsonWriter& w, PublicationStatus status) {
  write_json_member(w, "status", status);
}
// `error` with the code's text, or null when there is none.
inline void serialize_event_error(JsonWriter& w, const std::optional<EventErrorCode>& error) {
  write_json_member(w, "error", error);
}
// `reservations` with the reservation objects in list order, `[]` when empty.
inline void serialize_gift_reservations(JsonWriter& w, const std::vector<GiftReservation>& reservations) {
  write_json_member(w, "reservations", reservations);
}

}  // namespace ruded::records::ipc
