// Gift records: their written bytes and key orders, the vault maps, the decoder's refusals
// and the JSON form the "gift_changed" state event carries.
#include "native/records/gift.hpp"

#include <gtest/gtest.h>

#include "native/records/cbor_test_support.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record_fixtures.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// Two identifiers come from one seed: seed 7 gives counting(7) for the reservation and
// counting(107) for the recipient. Passing replaced_by also switches the status to superseded, so
// the fixture keeps the two fields consistent.
GiftReservation reservation(std::uint8_t seed, std::optional<Bytes32> replaced_by = std::nullopt) {
  return {counting(seed), counting(seed + 100), replaced_by ? GiftReservationStatus::Superseded
                                                            : GiftReservationStatus::Reserved,
          replaced_by};
}

GiftIntent intent() {
  // The three counts are 10 selected, 5 committed and 20 confirmed. They are distinct so that a
  // swap of two fields shows up in the JSON test.
  return {counting(1), counting(2), counting(3), counting(4), 10, 5, 20, {reservation(7), reservation(9)}};
}
// Uses the same ledger, publisher and chapter identifiers as intent().
GiftLedger ledger() { return {counting(2), counting(3), counting(4), 5, {reservation(7)}}; }
// The status follows from the error: retryable when one is given, pending otherwise. Tests that
// need a completed operation set the status afterwards.
GiftOperation operation(std::optional<EventErrorCode> error) {
  return {counting(5), counting(1), counting(3), counting(4), 10,
          error ? GiftOperationStatus::Retryable : GiftOperationStatus::Pending, error};
}

TEST(GiftRecordTest, CanonicalKeyOrders) {
  struct Case {
    Bytes bytes;
    std::vector<std::string> keys;
  };
  // Keys are ordered by length, then by bytes, so publisher_id precedes reservations although both
  // have 12 letters. The two reservations show that replaced_by is left out when unset, while the
  // operation without an error still lists the error key.
  const Case cases[] = {
      {canonical_bytes(reservation(1)), {"status", "recipient_id", "reservation_id"}},
      {canonical_bytes(reservation(1, counting(50))), {"status", "replaced_by", "recipient_id", "reservation_id"}},
      {canonical_bytes(ledger()), {"ledger_id", "chapter_id", "publisher_id", "reservations", "committed_recipients"}},
      {canonical_bytes(intent()),
       {"intent_id", "ledger_id", "chapter_id", "publisher_id", "reservations", "selected_total", "confirmed_total",
        "committed_recipients"}},
      {canonical_bytes(operation(std::nullopt)),
       {"error", "status", "intent_id", "chapter_id", "operation_id", "publisher_id", "selected_total"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_in(c.bytes), c.keys);
}

TEST(GiftRecordTest, FieldEncodings) {
  // The error entry: null (f6) without an error, the 16-letter text otherwise; every
  // identifier an array of 32 integers; counts in their shortest form.
  const std::string none = hex_of(canonical_bytes(operation(std::nullopt)));
  // Sixteen hex digits are eight bytes: the map head, the text head 65, five letters and the null.
  EXPECT_EQ(none.substr(0, 16), "a7656572726f72f6");  // map of 7, "error", null
  const std::string rejected = hex_of(canonical_bytes(operation(EventErrorCode::PaymentRejected)));
  // The first 14 digits cover the map head and the key, the next 34 the 17 bytes of the value.
  // \x70 is the head of a 16-letter text, and the escape ends there because p is not a hex digit.
  EXPECT_EQ(rejected.substr(0, 14 + 34), "a7656572726f72" + hex_of(as_bytes("\x70payment_rejected")));
  EXPECT_NE(rejected.find(hex_of(canonical_cbor(CborValue::text("retryable")))), std::string::npos);

  GiftOperation completed = operation(std::nullopt);
  completed.status = GiftOperationStatus::Completed;
  completed.selected_total = 20;
  // An all-zero identifier encodes as 32 zero bytes, which makes it easy to spell out below as 64
  // zeros.
  completed.operation_id = filled(0);
  const std::string bytes = hex_of(canonical_bytes(completed));
  EXPECT_NE(bytes.find("66737461747573" "69636f6d706c65746564"), std::string::npos);  // "status": "completed"
  // 6c introduces the 12 letters of operation_id, and 9820 is the head of an array of 32 elements.
  EXPECT_NE(bytes.find("6c6f7065726174696f6e5f6964" "9820" + std::string(64, '0')), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "14");  // selected_total 20, last in canonical order
  completed.selected_total = 255;
  // Everything before the last value is unchanged, so the old offset still points at it. 255 no
  // longer fits in the head byte and takes two bytes, 18 and ff.
  EXPECT_EQ(hex_of(canonical_bytes(completed)).substr(bytes.size() - 2), "18ff");

  GiftLedger empty = ledger();
  empty.reservations.clear();
  // The key of an empty list is still written, followed by 80, the empty array.
  EXPECT_NE(hex_of(canonical_bytes(empty)).find("6c7265736572766174696f6e73" "80"), std::string::npos);
}

TEST(GiftRecordTest, RoundTripsThroughTheirDecoders) {
  const GiftIntents intents = {{counting(1), intent()}};
  // The second ledger is default-constructed, so the round trip also covers a record with no
  // values set.
  const GiftLedgers ledgers = {{counting(2), ledger()}, {filled(0), GiftLedger{}}};
  const GiftOperations operations = {{counting(5), operation(EventErrorCode::Unsupported)},
                                     {counting(6), operation(std::nullopt)}};
  EXPECT_EQ(decode_cbor<GiftIntents>(canonical_bytes(intents)).value(), intents);
  EXPECT_EQ(decode_cbor<GiftLedgers>(canonical_bytes(ledgers)).value(), ledgers);
  EXPECT_EQ(decode_cbor<GiftOperations>(canonical_bytes(operations)).value(), operations);
  EXPECT_EQ(hex_of(canonical_bytes(GiftIntents{})), "a0");
  // An empty map is a valid file and reads as no intents, not as an error.
  EXPECT_TRUE(decode_cbor<GiftIntents>(hex("a0")).value().empty());
}

TEST(GiftRecordTest, RefusalsOfTheDecoders) {
  struct Case {
    std::string message;
    std::string_view expected;
  };
  // The three helpers encode a freshly built record after one edit, so a case changes nothing but
  // what it names. The operation is built without an error.
  auto damaged_reservation = [](auto edit) {
    CborValue tree = tree_of(reservation(1));
    edit(tree);
    return decode_error<GiftReservation>(tree);
  };
  auto damaged_ledger = [](auto edit) {
    CborValue tree = tree_of(ledger());
    edit(tree);
    return decode_error<GiftLedger>(tree);
  };
  auto damaged_operation = [](auto edit) {
    CborValue tree = tree_of(operation(std::nullopt));
    edit(tree);
    return decode_error<GiftOperation>(tree);
  };
  // The byte string 05 in place of the reservations is read as a sequence of integers, so the
  // complaint is about its element 5 and not about the container. 256 and 300 are both above 255,
  // the largest u8.
  const Case cases[] = {
      {damaged_reservation([](CborValue& t) { set_entry(t, "note", CborValue::text("x")); }),
       "unknown field `note`, expected one of `reservation_id`, `recipient_id`, `status`, `replaced_by`"},
      {damaged_reservation([](CborValue& t) { set_entry(t, "status", CborValue::text("expired")); }),
       "unknown variant `expired`, expected one of `reserved`, `redeemable`, `delivered`, `superseded`"},
      {damaged_reservation([](CborValue& t) { set_entry(t, "status", CborValue::unsigned_integer(1)); }),
       "invalid type: integer `1`, expected enum"},
      {damaged_reservation([](CborValue& t) { remove_entry(t, "status"); }), "missing field `status`"},
      {damaged_reservation([](CborValue& t) {
         // With two fields gone, the message names the one declared first. recipient_id comes
         // before status, whatever the order of removal.
         remove_entry(t, "status");
         remove_entry(t, "recipient_id");
       }),
       "missing field `recipient_id`"},
      {damaged_ledger([](CborValue& t) { set_entry(t, "note", CborValue::null()); }),
       "unknown field `note`, expected one of `ledger_id`, `publisher_id`, `chapter_id`, `committed_recipients`, "
       "`reservations`"},
      {damaged_ledger([](CborValue& t) { remove_entry(t, "reservations"); }), "missing field `reservations`"},
      {damaged_ledger([](CborValue& t) { set_entry(t, "reservations", CborValue::bytes(hex("05"))); }),
       "invalid type: integer `5`, expected struct GiftReservation"},
      {damaged_ledger([](CborValue& t) { set_entry(t, "reservations", CborValue::map({})); }),
       "invalid type: map, expected array"},
      {damaged_ledger([](CborValue& t) { set_entry(t, "committed_recipients", CborValue::unsigned_integer(256)); }),
       "invalid value: integer `256`, expected u8"},
      {damaged_ledger([](CborValue& t) { add_entry(t, CborValue::text("ledger_id"), CborValue::byte_array(filled(1))); }),
       "duplicate field `ledger_id`"},
      {damaged_operation([](CborValue& t) { set_entry(t, "selected_total", CborValue::unsigned_integer(300)); }),
       "invalid value: integer `300`, expected u8"},
      {damaged_operation([](CborValue& t) { set_entry(t, "status", CborValue::text("done")); }),
       "unknown variant `done`, expected one of `pending`, `retryable`, `completed`"},
      {damaged_operation([](CborValue& t) { set_entry(t, "error", CborValue::text("timeout")); }),
       "unknown variant `timeout`, expected one of `invalid_address`, `storage_unavailable`, `payment_pending`, "
       "`payment_unknown`, `payment_rejected`, `network_unavailable`, `identity_locked`, `unsupported`"},
      {damaged_operation([](CborValue& t) {
         // Here too the declared order decides: selected_total is declared before status.
         remove_entry(t, "status");
         remove_entry(t, "selected_total");
       }),
       "missing field `selected_total`"},
      {decode_error<GiftOperation>(CborValue::array({})), "invalid type: sequence, expected map"},
      {decode_error<GiftLedger>(CborValue::array({})), "invalid type: sequence, expected map"},
      {decode_error<GiftOperations>(CborValue::array({})), "invalid type: sequence, expected map"},
  };
  // The messages were already computed when the array was built, so a mismatch in one case does
  // not keep the others from being compared.
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

TEST(GiftRecordTest, TolerantFormsOfTheDecoders) {
  // An empty byte string is an empty reservation list; null replaced_by is none; a
  // missing error is none; a repeated map key keeps the later value, whatever the
  // record's own identifier says.
  CborValue tree = tree_of(ledger());
  // With no elements there is nothing to refuse, in contrast to the one-byte string in the refusal
  // cases.
  set_entry(tree, "reservations", CborValue::bytes(Bytes{}));
  EXPECT_TRUE(decode_cbor<GiftLedger>(bytes_of(tree)).value().reservations.empty());

  CborValue r = tree_of(reservation(1));
  // The writer omits this key when it is unset, so an explicit null is a form the decoder accepts
  // but the writer does not produce.
  set_entry(r, "replaced_by", CborValue::null());
  EXPECT_EQ(decode_cbor<GiftReservation>(bytes_of(r)).value(), reservation(1));

  CborValue op = tree_of(operation(std::nullopt));
  // The opposite case to replaced_by: the writer puts a null here, and the decoder does without
  // the key.
  remove_entry(op, "error");
  EXPECT_EQ(decode_cbor<GiftOperation>(bytes_of(op)).value(), operation(std::nullopt));

  GiftLedger later = ledger();
  later.committed_recipients = 9;
  CborValue map = CborValue::map({});
  // The two ledgers differ in committed_recipients, 5 and then 9, so the result shows which entry
  // was kept. Their own ledger_id is counting(2), not the key filled(3).
  add_entry(map, CborValue::byte_array(filled(3)), tree_of(ledger()));
  add_entry(map, CborValue::byte_array(filled(3)), tree_of(later));
  const GiftLedgers read = decode_cbor<GiftLedgers>(bytes_of(map)).value();
  // Checked before the lookup, because at() throws when the key is absent.
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.at(filled(3)), later);

  GiftIntent seven = intent();
  seven.selected_total = 7;  // the 5/10/20 rule is the workflow's
  EXPECT_EQ(decode_cbor<GiftIntent>(canonical_bytes(seven)).value(), seven);
}

TEST(GiftRecordTest, JsonFormOfTheGiftChangedEvent) {
  // Spells an identifier as a JSON array of decimal numbers, with a comma before each element but
  // the first.
  const auto json_id = [](const Bytes32& id) {
    std::string s = "[";
    for (std::size_t i = 0; i < id.size(); ++i) s += (i ? "," : "") + std::to_string(id[i]);
    return s + "]";
  };
  GiftLedger l = ledger();
  // One reservation without replaced_by and one with it, so a single comparison covers both the
  // omitted and the written key.
  l.reservations = {reservation(7), reservation(1, filled(2))};
  // JSON keeps the declared field order, where the CBOR form sorts by key length: here chapter_id
  // follows publisher_id. The whole text is compared, so a moved, added or renamed field fails the
  // test.
  EXPECT_EQ(to_json_text(l), R"({"ledger_id":)" + json_id(counting(2)) + R"(,"publisher_id":)" + json_id(counting(3)) +
                                 R"(,"chapter_id":)" + json_id(counting(4)) +
                                 R"(,"committed_recipients":5,"reservations":[{"reservation_id":)" +
                                 json_id(counting(7)) + R"(,"recipient_id":)" + json_id(counting(107)) +
                                 R"(,"status":"reserved"},{"reservation_id":)" + json_id(counting(1)) +
                                 R"(,"recipient_id":)" + json_id(counting(101)) +
                                 R"(,"status":"superseded","replaced_by":)" + json_id(filled(2)) + "}]}");
  const std::string i = to_json_text(intent());
  // Thirteen characters are the opening brace, the quoted name and the colon, which shows that
  // intent_id is the first field.
  EXPECT_EQ(i.substr(0, 13), R"({"intent_id":)");
  // In declared order committed_recipients stands between the two totals, while the canonical CBOR
  // order puts it last.
  EXPECT_NE(i.find(R"("selected_total":10,"committed_recipients":5,"confirmed_total":20,"reservations":[)"),
            std::string::npos);
  GiftLedger none = ledger();
  none.reservations.clear();
  // An empty list is written as [] rather than dropped. The closing brace in the pattern also
  // shows that reservations is the last field.
  EXPECT_NE(to_json_text(none).find(R"("committed_recipients":5,"reservations":[]})"), std::string::npos);
}

}  // namespace
}  // namespace ruded::records
