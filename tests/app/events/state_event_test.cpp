/*
 * Checks state events on their way to the shell: the rules a record must pass, the JSON written
 * for it, and the sending that joins the two. The JSON tests call state_event_json directly, often
 * with records that would break the rules, because writing does not validate. The rule tests start
 * from a valid record, change one thing and compare the exact error text, or change two things to
 * fix which rule is reported first. The last test sends events through a recording sink and shows
 * that an invalid one never reaches it.
 */
#include "app/events/state_event.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/events/state_record_rules.hpp"
#include "app/shell/shell_services.hpp"
#include "native/author/gifts.hpp"
#include "native/v1/content_identity.hpp"

namespace ruded::app::events {
namespace {

// Makes a recognisable non-zero ID from consecutive bytes: filled(1) holds 1, 2, 3 up to 32.
// Different seeds give different IDs, so a swapped field shows up in a comparison.
Id filled(std::uint8_t seed) {
  Id value{};
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(seed + i);
  return value;
}

// The JSON form of filled(seed): 32 decimal numbers in an array, without spaces. The length is
// written out here so that the expected text does not depend on the type under test.
std::string id_json(std::uint8_t seed) {
  std::string out = "[";
  for (std::size_t i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(static_cast<std::uint8_t>(seed + i));
  return out + "]";
}

// Reduces validation to one string, "ok" or the full error text, so valid and invalid cases can
// share a table.
std::string rule(const StateEvent& event) {
  auto valid = validate_state_record(event);
  return valid ? "ok" : valid.error().display();
}

// Chapter and revision both name chapter filled(3), and the revision ID is computed from the
// chapter, content and key commitment. A test that changes one of those three without recomputing
// the ID breaks that binding as well.
ChapterChanged valid_chapter() {
  ChapterChanged e;
  e.chapter = {filled(1), filled(2), filled(3), 1, std::nullopt};
  e.revision.chapter_id = filled(3);
  e.revision.content_id = filled(4);
  e.revision.key_commitment = filled(5);
  e.revision.revision_id = *v1::chapter_revision_id(filled(3), filled(4), filled(5));
  return e;
}

TEST(StateEventJsonTest, WritesCompactJsonInRecordOrder) {
  EXPECT_EQ(state_event_json(LinkOpened{"ruded://x"}), R"({"event":"link_opened","payload":{"link":"ruded://x"}})");

  StoryChanged story;
  // The raw text is compared here, so member order and the absence of spaces are part of what is
  // checked.
  story.story = {filled(1), filled(2), "T", {false, "A"}, ContentLanguage::ZhHans, true};
  EXPECT_EQ(
      state_event_json(story),
      R"({"event":"story_changed","payload":{"story":{"publisher_id":)" + id_json(1) + R"(,"story_id":)" + id_json(2) +
          R"(,"title":"T","credits":{"publisher_is_author":false,"author_name":"A"},"content_language":"zh-Hans","mature_content":true}}})");

  PublicationChanged journal;
  journal.journal = {filled(1), filled(2),
                     filled(3), filled(4),
                     filled(5), PublicationStatus::Failed,
                     77,        EventErrorCode::StorageUnavailable};
  const auto parsed = nlohmann::ordered_json::parse(state_event_json(journal));
  EXPECT_EQ(parsed["payload"]["journal"]["status"], "failed");
  EXPECT_EQ(parsed["payload"]["journal"]["error"], "storage_unavailable");
  // An absent journal error is written as null; the member itself stays.
  journal.journal.error.reset();
  EXPECT_TRUE(nlohmann::json::parse(state_event_json(journal))["payload"]["journal"]["error"].is_null());
}

// Uses ordered_json because plain nlohmann::json sorts its keys and would hide the order in which
// members are written.
TEST(StateEventJsonTest, GiftReservationsAreArraysAndAnAbsentReplacementIsLeftOut) {
  GiftChanged gift;
  // One reservation without a replacement and one with it, to show both forms side by side.
  gift.intent.reservations = {{filled(1), filled(2), records::GiftReservationStatus::Reserved, std::nullopt},
                              {filled(3), filled(4), records::GiftReservationStatus::Superseded, filled(5)}};
  const std::string json = state_event_json(gift);
  const auto parsed = nlohmann::ordered_json::parse(json);
  // The ledger was left at its defaults, and its empty list must still appear as [] and not as
  // null.
  EXPECT_EQ(parsed["payload"]["ledger"]["reservations"], nlohmann::ordered_json::array());
  const auto& first = parsed["payload"]["intent"]["reservations"][0];
  const auto& second = parsed["payload"]["intent"]["reservations"][1];
  EXPECT_FALSE(first.contains("replaced_by"));
  // back() is the last member written, so replaced_by closes the object when it is present.
  EXPECT_EQ(second.back(), parsed["payload"]["intent"]["reservations"][1]["replaced_by"]);
  EXPECT_EQ(second["replaced_by"].size(), 32U);
  EXPECT_EQ(second["status"], "superseded");
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed["payload"]["intent"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"intent_id", "ledger_id", "publisher_id", "chapter_id", "selected_total",
                                            "committed_recipients", "confirmed_total", "reservations"}));
}

// Absent values follow two conventions: sponsored_authorization is left out, while claim_id and
// transaction_id are written as null. The state object carries only the members that belong to its
// kind.
TEST(StateEventJsonTest, PurchaseAmountsStatesAndOptionalMembers) {
  PurchaseChanged purchase;
  // All 128 bits set gives 2^128 - 1, a number of 39 digits. Amounts are written as decimal
  // strings because a JSON reader that uses doubles would lose digits.
  purchase.intent.payment.amount = ~Amount{0};
  purchase.intent.state = {PurchaseState::Kind::Submitted, "0xabc", {}, {}};
  auto parsed = nlohmann::ordered_json::parse(state_event_json(purchase));
  const auto& intent = parsed["payload"]["intent"];
  EXPECT_EQ(intent["payment"]["amount"], "340282366920938463463374607431768211455");
  EXPECT_EQ(intent["payment"]["amount"].get<std::string>().size(), 39U);
  EXPECT_FALSE(intent.contains("sponsored_authorization"));
  EXPECT_TRUE(intent["claim_id"].is_null());
  EXPECT_TRUE(intent["transaction_id"].is_null());
  EXPECT_EQ(intent["state"], nlohmann::ordered_json::parse(R"({"state":"submitted","transaction_id":"0xabc"})"));

  purchase.intent.payment.amount = 0;
  purchase.intent.sponsored_authorization = SponsoredAuthorization{"0xb", filled(1), 1, 2, filled(2)};
  // For Unknown the missing transaction ID is written as null, so a reader can tell that none is
  // known.
  purchase.intent.state = {PurchaseState::Kind::Unknown, std::nullopt, {}, "rpc.timeout"};
  parsed = nlohmann::ordered_json::parse(state_event_json(purchase));
  EXPECT_EQ(parsed["payload"]["intent"]["payment"]["amount"], "0");
  // Unlike amounts, the nonce is written as a JSON number.
  EXPECT_EQ(parsed["payload"]["intent"]["sponsored_authorization"]["nonce"], 1);
  EXPECT_EQ(
      parsed["payload"]["intent"]["state"],
      nlohmann::ordered_json::parse(R"({"state":"unknown","transaction_id":null,"diagnostic_code":"rpc.timeout"})"));

  // The transaction ID and diagnostic code are filled in on purpose: a fulfilled state must write
  // its claim ID and drop both.
  purchase.intent.state = {PurchaseState::Kind::Fulfilled, "0xabc", filled(7), "ignored"};
  parsed = nlohmann::ordered_json::parse(state_event_json(purchase));
  EXPECT_EQ(parsed["payload"]["intent"]["state"].dump(), R"({"state":"fulfilled","claim_id":)" + id_json(7) + "}");
  // Awaiting confirmation has no members of its own, so the filled-in transaction ID and code are
  // both dropped.
  purchase.intent.state = {PurchaseState::Kind::AwaitingConfirmation, "0xabc", {}, "ignored"};
  parsed = nlohmann::ordered_json::parse(state_event_json(purchase));
  EXPECT_EQ(parsed["payload"]["intent"]["state"].dump(), R"({"state":"awaiting_confirmation"})");

  TransferChanged transfer;
  // Transfers follow the same scheme: Reverted writes the transaction ID and the code, and
  // Cancelled below writes the code alone.
  transfer.intent.state = {WalletTransferState::Kind::Reverted, "0x1", "out.of.gas"};
  parsed = nlohmann::ordered_json::parse(state_event_json(transfer));
  EXPECT_EQ(parsed["payload"]["intent"]["state"].dump(),
            R"({"state":"reverted","transaction_id":"0x1","diagnostic_code":"out.of.gas"})");
  transfer.intent.maximum_fee = 21000;
  transfer.intent.state = {WalletTransferState::Kind::Cancelled, std::nullopt, "user"};
  parsed = nlohmann::ordered_json::parse(state_event_json(transfer));
  EXPECT_EQ(parsed["payload"]["intent"]["maximum_fee"], "21000");
  EXPECT_EQ(parsed["payload"]["intent"]["state"],
            nlohmann::ordered_json::parse(R"({"state":"cancelled","diagnostic_code":"user"})"));
}

TEST(StateEventJsonTest, StringsUseTheShortestEscapes) {
  const std::string text = "q\" b\\ \b\f\n\r\t \x01\x1f \x7f caf\xc3\xa9 \xe6\x97\xa5";
  EXPECT_EQ(state_event_json(LinkOpened{text}),
            "{\"event\":\"link_opened\",\"payload\":{\"link\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f "
            "caf\xc3\xa9 \xe6\x97\xa5\"}}");
}

// Limits count bytes and include the upper bound: 4096 passes and 4097 does not. A link of spaces
// alone counts as empty, though spaces around other text are accepted.
TEST(StateRecordRulesTest, BoundedTextsAndCodeTexts) {
  EXPECT_EQ(rule(LinkOpened{std::string(4096, 'a')}), "ok");
  EXPECT_EQ(rule(LinkOpened{std::string(4097, 'a')}),
            "invalid protocol object: Ruded link must contain 1 to 4096 bytes");
  EXPECT_EQ(rule(LinkOpened{"   "}), "invalid protocol object: Ruded link must contain 1 to 4096 bytes");
  EXPECT_EQ(rule(LinkOpened{" ok "}), "ok");

  struct Case {
    std::optional<std::string> code;
    std::string expected;
  };
  // An absent code is valid but an empty one is not. Letters, digits, dot, underscore and hyphen
  // pass up to 256 bytes; a space, a slash or a non-ASCII byte is refused.
  const std::vector<Case> codes = {
      {std::nullopt, "ok"},
      {"Az09._-", "ok"},
      {std::string(256, 'x'), "ok"},
      {std::string(257, 'x'), "invalid protocol object: invalid connection diagnostic code"},
      {"", "invalid protocol object: invalid connection diagnostic code"},
      {"a b", "invalid protocol object: invalid connection diagnostic code"},
      {"a/b", "invalid protocol object: invalid connection diagnostic code"},
      {"caf\xc3\xa9", "invalid protocol object: invalid connection diagnostic code"},
  };
  for (const Case& c : codes) {
    ConnectionChanged e;
    e.connection.diagnostic_code = c.code;
    // value_or gives the failure message something to print for the case without a code.
    EXPECT_EQ(rule(e), c.expected) << c.code.value_or("<absent>");
  }
  // The message key is required even when there is no diagnostic code, and each of the two has its
  // own error text.
  EXPECT_EQ(rule(ErrorRaised{{EventErrorCode::Unsupported, "", std::nullopt}}),
            "invalid protocol object: invalid error message key");
  EXPECT_EQ(rule(ErrorRaised{{EventErrorCode::Unsupported, "k", "bad code"}}),
            "invalid protocol object: invalid diagnostic code");
  EXPECT_EQ(rule(ErrorRaised{{EventErrorCode::Unsupported, "k", std::nullopt}}), "ok");
}

TEST(StateRecordRulesTest, StoriesAndCredits) {
  const auto story = [](std::string title, AuthorCredits credits) {
    return StateEvent{StoryChanged{{filled(1), filled(2), std::move(title), std::move(credits), {}, false}}};
  };
  const std::string three_byte = "\xe6\x97\xa5";
  std::string six_hundred;
  // 200 characters of three bytes make 600 bytes. That is over the 512-byte limit although the
  // character count is well below it, so the limit must count bytes.
  for (int i = 0; i < 200; ++i) six_hundred += three_byte;
  struct Case {
    StateEvent event;
    std::string expected;
  };
  // Credits depend on the flag: a self-authored story takes no name, and any other story needs
  // one. A blank name under the flag gets the length error, while a blank name without it counts
  // as a missing author.
  const std::vector<Case> cases = {
      {story(std::string(512, 't'), {true, std::nullopt}), "ok"},
      {story(std::string(513, 't'), {true, std::nullopt}),
       "invalid protocol object: story title must contain 1 to 512 bytes"},
      {story(six_hundred, {true, std::nullopt}), "invalid protocol object: story title must contain 1 to 512 bytes"},
      {story("T", {true, "A"}), "invalid protocol object: self-authored credits cannot carry a different author name"},
      {story("T", {true, " "}), "invalid protocol object: author name must contain 1 to 256 bytes"},
      {story("T", {false, std::nullopt}),
       "invalid protocol object: a credited author is required when the publisher is not the author"},
      {story("T", {false, "  "}),
       "invalid protocol object: a credited author is required when the publisher is not the author"},
      {story("T", {false, std::string(257, 'a')}), "invalid protocol object: author name must contain 1 to 256 bytes"},
      {story("T", {false, std::string(256, 'a')}), "ok"},
      {StateEvent{StoryChanged{{Id{}, filled(2), "T", {}, {}, false}}},
       "invalid protocol object: publisher ID must not be zero"},
      {StateEvent{StoryChanged{{filled(1), Id{}, "T", {}, {}, false}}},
       "invalid protocol object: story ID must not be zero"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rule(cases[i].event), cases[i].expected) << i;
}

TEST(StateRecordRulesTest, ChaptersAndRevisions) {
  EXPECT_EQ(rule(valid_chapter()), "ok");
  auto swapped = valid_chapter();
  // Exchanges chapter and key commitment in the computation. The same three inputs in another
  // order must give another ID, or the binding would not tell them apart.
  swapped.revision.revision_id = *v1::chapter_revision_id(filled(5), filled(4), filled(3));
  EXPECT_EQ(rule(swapped),
            "invalid protocol object: revision ID does not match its chapter, content, and key commitment");

  auto other_chapter = valid_chapter();
  // Both halves remain valid on their own. Only the comparison between chapter and revision can
  // catch this.
  other_chapter.chapter.chapter_id = filled(9);
  EXPECT_EQ(rule(other_chapter),
            "invalid protocol object: chapter metadata and revision must reference the same chapter");
  other_chapter.chapter.chapter_number = 0;  // the metadata's own rules come first
  EXPECT_EQ(rule(other_chapter), "invalid protocol object: chapter number must be positive");

  auto titled = valid_chapter();
  titled.chapter.title = std::string(513, 'c');
  EXPECT_EQ(rule(titled), "invalid protocol object: chapter title must contain 1 to 512 bytes");
  auto offered = valid_chapter();
  // A zero offer ID is an error, while the valid chapter, which sets none, passes.
  offered.revision.offer_id = Id{};
  EXPECT_EQ(rule(offered), "invalid protocol object: offer ID must not be zero");
  auto zero_content = valid_chapter();
  // The revision ID no longer matches either, yet the zero ID is what gets reported: IDs are
  // checked before the binding.
  zero_content.revision.content_id = Id{};
  EXPECT_EQ(rule(zero_content), "invalid protocol object: content ID must not be zero");
}

// Status Failed and an error belong together: either one without the other gives the same text.
// The steps change one journal in turn, so each keeps what the steps before it set.
TEST(StateRecordRulesTest, PublicationJournals) {
  PublicationChanged e;
  e.journal = {filled(1), filled(2), filled(3), filled(4), filled(5), PublicationStatus::Published, 0, std::nullopt};
  EXPECT_EQ(rule(e), "ok");
  e.journal.error = EventErrorCode::Unsupported;
  EXPECT_EQ(rule(e), "invalid protocol object: failed publication state must carry only a publication error");
  e.journal.status = PublicationStatus::Failed;
  EXPECT_EQ(rule(e), "ok");
  e.journal.error.reset();
  EXPECT_EQ(rule(e), "invalid protocol object: failed publication state must carry only a publication error");
  // The failed status still lacks its error here, so this also shows that the operation ID is
  // checked first.
  e.journal.operation_id = Id{};
  EXPECT_EQ(rule(e), "invalid protocol object: publication operation ID must not be zero");
}

// Builds a purchase that is valid as Prepared. The other kinds get only their kind set, without
// the IDs or codes they require, so each case has to add those.
PurchaseChanged valid_purchase(PurchaseState::Kind kind) {
  // The payer is in lower case and the sponsored buyer below in upper case. They name the same
  // address, so the payer check has to ignore case.
  const std::string payer = "0x" + std::string(40, 'a');
  PurchaseChanged e;
  e.intent = {filled(1),
              std::nullopt,
              std::nullopt,
              filled(2),
              filled(3),
              filled(4),
              filled(5),
              filled(6),
              filled(7),
              SponsoredAuthorization{"0x" + std::string(40, 'A'), filled(8), 1, 2, filled(9)},
              PaymentRecord{1329, payer, "0x" + std::string(40, 'b'), 5, true},
              PurchaseState{}};
  e.intent.state.kind = kind;
  return e;
}

// The intent holds a transaction ID and a claim ID of its own beside those in its state. The cases
// fix which kinds need them, which forbid them, and when the two copies must agree.
TEST(StateRecordRulesTest, PurchaseRecordsKeepTheirBindingsAcrossStates) {
  using Kind = PurchaseState::Kind;
  const std::string tx = "0xabc";
  struct Case {
    const char* what;
    PurchaseChanged event;
    std::string error;  // empty: valid
  };
  std::vector<Case> cases;
  // Starts each case from a fresh purchase and adds the common error prefix, so the cases list
  // only what differs. An empty error stays empty and means valid.
  const auto add = [&](const char* what, Kind kind, auto change, std::string error) {
    PurchaseChanged e = valid_purchase(kind);
    change(e.intent);
    cases.push_back({what, std::move(e), error.empty() ? "" : "invalid protocol object: " + error});
  };
  // Sets the ID in both places, as a submitted purchase needs.
  const auto submitted = [&](PurchaseIntent& p) {
    p.transaction_id = tx;
    p.state.transaction_id = tx;
  };
  add(
      "prepared without authorization", Kind::Prepared, [](PurchaseIntent& p) { p.sponsored_authorization.reset(); },
      "");
  // Only Prepared may lack the authorization; the case above shows that the same change is
  // accepted there.
  add(
      "awaiting without authorization", Kind::AwaitingConfirmation,
      [](PurchaseIntent& p) { p.sponsored_authorization.reset(); },
      "purchase after preparation must retain its sponsored authorization binding");
  add("submitted", Kind::Submitted, submitted, "");
  add(
      "submitted, case changed", Kind::Submitted,
      [&](PurchaseIntent& p) {
        submitted(p);
        // Transaction IDs are compared byte for byte, so 0xABC does not match 0xabc, unlike
        // addresses.
        p.state.transaction_id = "0xABC";
      },
      "purchase transaction ID must remain continuous across states");
  add(
      "submitted without record id", Kind::Submitted, [&](PurchaseIntent& p) { p.state.transaction_id = tx; },
      "purchase transaction ID must remain continuous across states");
  // Unknown accepts a missing transaction ID, and in the next case one that only the record holds,
  // but both carry a diagnostic code.
  add(
      "unknown without ids", Kind::Unknown, [](PurchaseIntent& p) { p.state.diagnostic_code = "timeout"; }, "");
  add(
      "unknown with record id only", Kind::Unknown,
      [&](PurchaseIntent& p) {
        p.state.diagnostic_code = "timeout";
        p.transaction_id = tx;
      },
      "");
  // Reverted means a transaction existed, so the record must still name it.
  add(
      "reverted without record id", Kind::Reverted, [](PurchaseIntent& p) { p.state.diagnostic_code = "reverted"; },
      "reverted purchase must retain its transaction ID");
  add(
      "cancelled with id", Kind::Cancelled,
      [&](PurchaseIntent& p) {
        p.state.diagnostic_code = "user";
        p.transaction_id = tx;
      },
      "purchase transaction ID is not valid before submission or after cancellation");
  add(
      "cancelled with a spaced code", Kind::Cancelled, [](PurchaseIntent& p) { p.state.diagnostic_code = "a b"; },
      "invalid purchase diagnostic code");
  add(
      "fulfilled", Kind::Fulfilled,
      [&](PurchaseIntent& p) {
        p.transaction_id = tx;
        p.claim_id = filled(10);
        p.state.claim_id = filled(10);
      },
      "");
  add(
      "fulfilled without record claim", Kind::Fulfilled,
      [&](PurchaseIntent& p) {
        p.transaction_id = tx;
        p.state.claim_id = filled(10);
      },
      "fulfilled purchase must retain its claim ID");
  // Having matching claim IDs is not enough: the transaction that paid must be recorded too.
  add(
      "fulfilled without transaction", Kind::Fulfilled,
      [&](PurchaseIntent& p) {
        p.claim_id = filled(10);
        p.state.claim_id = filled(10);
      },
      "fulfilled purchase must retain its transaction ID");
  // The state's claim ID is left at its zero default and the record has none. The zero ID is
  // reported before the missing record claim.
  add(
      "fulfilled with zero state claim", Kind::Fulfilled, [&](PurchaseIntent& p) { p.transaction_id = tx; },
      "claim ID must not be zero");
  add(
      "claim outside fulfilled", Kind::Submitted,
      [&](PurchaseIntent& p) {
        submitted(p);
        p.claim_id = filled(10);
      },
      "claim ID is only valid for a fulfilled purchase");
  add(
      "payer differs from buyer", Kind::Prepared,
      [](PurchaseIntent& p) { p.payment.payer = "0x" + std::string(40, 'c'); },
      "purchase payer must remain bound to its sponsored authorization buyer");
  add(
      "unsponsored", Kind::Prepared, [](PurchaseIntent& p) { p.payment.gas_sponsored = false; },
      "V1 purchase payment must be an exact sponsored non-zero amount");
  // An address in the right form but with zero in all 40 digits is refused.
  add(
      "zero payee", Kind::Prepared, [](PurchaseIntent& p) { p.payment.payee = "0x" + std::string(40, '0'); },
      "invalid payee");
  add(
      "zero nonce", Kind::Prepared, [](PurchaseIntent& p) { p.sponsored_authorization->nonce = 0; },
      "sponsored authorization nonce and deadline must be positive");
  add(
      "first fault wins", Kind::Prepared,
      [](PurchaseIntent& p) {
        p.purchase_id = Id{};
        p.chapter_id = Id{};
      },
      "purchase ID must not be zero");
  // A transaction ID is not allowed in Prepared at all, but its length is checked before that
  // rule.
  add(
      "transaction id of 257 bytes", Kind::Prepared,
      [](PurchaseIntent& p) { p.transaction_id = std::string(257, 'a'); }, "invalid purchase transaction ID");
  for (const auto& c : cases) EXPECT_EQ(rule(c.event), c.error.empty() ? "ok" : c.error) << c.what;
}

TEST(StateRecordRulesTest, WalletTransferRecordsKeepTheirTransactionId) {
  using Kind = WalletTransferState::Kind;
  // Takes the record's transaction ID and the state's separately, so that they can be made to
  // disagree.
  const auto transfer = [](Kind kind, std::optional<std::string> record, std::optional<std::string> state,
                           std::string code = "") {
    TransferChanged e;
    e.intent = {filled(1),
                TransferPurpose::PublisherWithdrawal,
                TransferWallet{1329, "0x" + std::string(40, 'a')},
                "0x" + std::string(40, 'B'),
                5,
                7,
                std::move(record),
                WalletTransferState{kind, std::move(state), std::move(code)}};
    return e;
  };
  const std::string p = "invalid protocol object: ";
  EXPECT_EQ(rule(transfer(Kind::Prepared, std::nullopt, std::nullopt)), "ok");
  EXPECT_EQ(rule(transfer(Kind::Submitted, "0x1", "0x1")), "ok");
  EXPECT_EQ(rule(transfer(Kind::Confirmed, "0x1", "0x2")),
            p + "transfer transaction ID must remain continuous across states");
  EXPECT_EQ(rule(transfer(Kind::Cancelled, "0x1", std::nullopt, "user")),
            p + "transfer transaction ID is not valid before submission or after cancellation");
  EXPECT_EQ(rule(transfer(Kind::Reverted, std::nullopt, std::nullopt, "out-of-gas")),
            p + "reverted transfer must retain its transaction ID");
  // Unknown is valid without a transaction ID, but the next line shows that it still needs a
  // non-empty diagnostic code.
  EXPECT_EQ(rule(transfer(Kind::Unknown, std::nullopt, std::nullopt, "timeout")), "ok");
  EXPECT_EQ(rule(transfer(Kind::Unknown, std::nullopt, std::nullopt, "")), p + "invalid transfer diagnostic code");
  TransferChanged zero_fee = transfer(Kind::Prepared, std::nullopt, std::nullopt);
  zero_fee.intent.maximum_fee = 0;
  EXPECT_EQ(rule(zero_fee), p + "transfer amount and maximum fee must be non-zero");
  TransferChanged bad_recipient = transfer(Kind::Prepared, std::nullopt, std::nullopt);
  // Only the prefix is at fault: it must be a lower-case 0x. The valid transfers above use
  // upper-case digits and pass.
  bad_recipient.intent.recipient = "0X" + std::string(40, 'b');
  EXPECT_EQ(rule(bad_recipient), p + "invalid transfer recipient");
  TransferChanged no_chain = transfer(Kind::Prepared, std::nullopt, std::nullopt);
  no_chain.intent.wallet.chain_id = 0;
  EXPECT_EQ(rule(no_chain), p + "wallet chain ID must be positive");
}

// A confirmed gift of 5 with one committed recipient, its intent bound to the ledger.
GiftChanged valid_gift() {
  GiftChanged e;
  // The same reservation goes into the intent and the ledger, because the event rule requires the
  // ledger to hold what the intent lists.
  const GiftReservation reserved{filled(40), filled(41), records::GiftReservationStatus::Reserved, std::nullopt};
  e.ledger.publisher_id = filled(1);
  e.ledger.chapter_id = filled(3);
  // The ledger ID is derived from publisher and chapter, so a case that changes either has to
  // recompute it to keep the ledger valid on its own.
  e.ledger.ledger_id = *author::gift_ledger_id(filled(1), filled(3));
  e.ledger.committed_recipients = 1;
  e.ledger.reservations = {reserved};
  e.intent = {filled(9), e.ledger.ledger_id, filled(1), filled(3), 5, 1, 5, {reserved}};
  return e;
}

// The cases run in the order of the checks: the intent alone, the ledger alone, then the two
// against each other. A case for a later check must keep the earlier ones satisfied.
TEST(StateRecordRulesTest, GiftEventsAreCheckedAgainstTheirLedger) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(GiftChanged&);
    std::string rule;
  };
  const Case cases[] = {
      {"valid", [](GiftChanged&) {}, "ok"},
      {"an unconfirmed intent with an empty ledger",
       [](GiftChanged& e) {
         // Counts and lists are cleared together on both sides, since they have to agree with each
         // other.
         e.intent.confirmed_total = 0;
         e.intent.committed_recipients = 0;
         e.intent.reservations.clear();
         e.ledger.committed_recipients = 0;
         e.ledger.reservations.clear();
       },
       "ok"},
      // The intent's and the ledger's own rules come back unchanged, the intent's first.
      {"zero intent ID", [](GiftChanged& e) { e.intent.intent_id = Id{}; },
       "invalid protocol object: gift intent ID must not be zero"},
      {"a total of 7", [](GiftChanged& e) { e.intent.selected_total = 7; },
       "invalid protocol object: gift intent exceeds its confirmed cumulative recipient bound"},
      {"a broken intent and ledger",
       [](GiftChanged& e) {
         // The intent keeps its old ledger ID, which no longer fits the new publisher. The ledger
         // is broken too, but the intent's error is the one returned.
         e.intent.publisher_id = filled(2);
         e.ledger.ledger_id = Id{};
       },
       "invalid protocol object: gift intent ledger ID does not match its publisher and chapter"},
      {"zero ledger ID", [](GiftChanged& e) { e.ledger.ledger_id = Id{}; },
       "invalid protocol object: gift ledger ID must not be zero"},
      {"a recipient twice in the ledger",
       [](GiftChanged& e) {
         e.ledger.reservations.push_back(e.ledger.reservations[0]);
         // With its own reservation ID and the count raised to 2, the copy repeats nothing but the
         // recipient, so no other rule can fire first.
         e.ledger.reservations[1].reservation_id = filled(42);
         e.ledger.committed_recipients = 2;
       },
       "invalid protocol object: gift ledger reservations must contain unique recipients"},
      // Each record sound on its own, but not bound to each other.
      {"another chapter's ledger",
       [](GiftChanged& e) {
         e.ledger.chapter_id = filled(4);
         // Recomputed for chapter filled(4), so the ledger passes its own rules and only the
         // comparison with the intent fails.
         e.ledger.ledger_id = *author::gift_ledger_id(filled(1), filled(4));
       },
       "invalid protocol object: gift intent must be checked against its chapter commitment ledger"},
      {"a committed count the ledger does not hold",
       [](GiftChanged& e) {
         // The ledger now consistently holds two reservations, while the intent still counts one
         // committed recipient.
         e.ledger.reservations.push_back({filled(50), filled(51), records::GiftReservationStatus::Reserved, {}});
         e.ledger.committed_recipients = 2;
       },
       "invalid protocol object: gift intent must be checked against its chapter commitment ledger"},
      {"a reservation the ledger does not hold",
       [](GiftChanged& e) { e.intent.reservations[0].status = records::GiftReservationStatus::Delivered; },
       "invalid protocol object: gift intent must be checked against its chapter commitment ledger"},
  };
  for (const Case& c : cases) {
    GiftChanged event = valid_gift();
    c.change(event);
    EXPECT_EQ(rule(event), c.rule) << c.what;
  }
}

// Stands in for the shell: keeps each event name and body in the order received and can be
// switched to fail.
class RecordingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string body) override {
    // Recorded before the failure check, so a refused event still appears in sent.
    sent.emplace_back(std::string(event), std::move(body));
    if (fail) return std::unexpected(std::string("the application window is closed"));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail = false;
};

TEST(EmitStateEventTest, SendsValidEventsOnlyAndPassesShellFailuresOn) {
  RecordingSink sink;
  EXPECT_TRUE(emit_state_event(sink, LinkOpened{"ruded://a"}));
  ASSERT_EQ(sink.sent.size(), 1U);
  EXPECT_EQ(sink.sent[0].first, "ruded://v1/state");
  EXPECT_EQ(sink.sent[0].second, R"({"event":"link_opened","payload":{"link":"ruded://a"}})");

  // Validation comes before sending, so the rule's text is returned and, as the unchanged count
  // below shows, the sink is not called.
  EXPECT_EQ(emit_state_event(sink, LinkOpened{""}).error(),
            "invalid protocol object: Ruded link must contain 1 to 4096 bytes");
  EXPECT_EQ(emit_state_event(sink, GiftChanged{}).error(), "invalid protocol object: gift intent ID must not be zero");
  EXPECT_EQ(sink.sent.size(), 1U);
  EXPECT_TRUE(emit_state_event(sink, valid_gift()));
  ASSERT_EQ(sink.sent.size(), 2U);
  EXPECT_EQ(sink.sent[1].second, state_event_json(valid_gift()));

  // A valid event now fails in the sink itself, and the sink's text comes back without the prefix
  // that rule errors carry.
  sink.fail = true;
  EXPECT_EQ(emit_state_event(sink, valid_chapter()).error(), "the application window is closed");
}

}  // namespace
}  // namespace ruded::app::events
