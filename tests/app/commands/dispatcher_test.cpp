/*
 * Runs commands through the dispatcher the way the shell would: a name and a payload go in, and
 * one reply comes back through a channel. Tests install small coroutine bodies in the shared body
 * table, and call() turns the reply into a future while outcome() turns it into text. The
 * dispatcher refuses unknown names, takes the device secret from the vault, decodes the JSON
 * arguments and then runs the body, inline or on the runtime. Commands that need the secret fail
 * until unlock() has stored a session. The remaining tests count the command table, check the
 * reply channel by itself, and let a body wait for a save dialog answered from another thread.
 */
#include "app/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/key_store/memory_key_store.hpp"
#include "app/shell/app.hpp"
#include "app/shell/ask_save_path.hpp"
#include "app/shell/shell_commands.hpp"
#include "native/async/runtime.hpp"

namespace ruded::app::commands {
namespace {

using namespace std::chrono_literals;

// Accepts each event and drops it, so emitting succeeds and leaves nothing to check.
class NoEvents final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

// Answers at once with no path, on the calling thread, which is the same as a cancelled dialog.
class NoDialog final : public SaveDialog {
 public:
  void choose_save_path(SaveDialogRequest, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
};

// The thread is the one that delivered the reply. Tests compare it with their own to tell inline
// commands from those run on the runtime.
struct Answer {
  Reply reply;
  std::thread::id thread;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : app_(AppServices{{}, &events_, &dialog_, runtime_.executor(), key_store_}, false), dispatcher_(app_, bodies_) {
    // The dispatcher has already been built by now, yet it has to see these bodies and the ones
    // that tests set later. It therefore depends on bodies_ itself and not on a snapshot taken at
    // construction.
    register_shell_commands(bodies_);
  }

  // Dispatches one call; nothing when the dispatcher did not take it.
  std::optional<Answer> call(std::string_view name, CommandPayload payload, bool* answered_inline = nullptr) {
    // The callback shares ownership of the promise, so a reply that arrives after call() has given
    // up waiting still finds a live promise to set.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    CommandCall command{std::string(name), std::move(payload),
                        ReplyChannel(std::string(name), [promise](Reply reply) {
                          promise->set_value({std::move(reply), std::this_thread::get_id()});
                        })};
    // A refusal must leave the channel unanswered, because the shell still has to reply to the
    // call itself.
    if (!dispatcher_.dispatch(command)) {
      EXPECT_FALSE(command.reply.answered()) << "a refused call must be left to the shell";
      return std::nullopt;
    }
    // The zero wait asks whether the reply was there when dispatch returned. A quick runtime
    // command could also be ready by then, so a test of inline behaviour has to compare the thread
    // as well.
    if (answered_inline != nullptr) *answered_inline = future.wait_for(0s) == std::future_status::ready;
    // Turns a lost reply into a test failure after ten seconds instead of a hang. The caller gets
    // nothing back, the same as for a refused call.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return std::nullopt;
    }
    return future.get();
  }

  std::optional<Answer> call_json(std::string_view name, std::string_view json) {
    return call(name, crypto::SecureString(json));
  }

  // The error text of a call, or "<ok: JSON>".
  std::string outcome(std::string_view name, std::string_view json) {
    // Success is wrapped in "<ok: ...>" so that a JSON result cannot be mistaken for an error
    // text. For example, the number 3 becomes "<ok: 3>" and a null result "<ok: null>".
    auto answer = call_json(name, json);
    if (!answer) return "<not taken>";
    const std::string text(answer->reply.text.view());
    return answer->reply.ok ? "<ok: " + text + ">" : text;
  }

  // Stores the secret as the vault's session, which commands taking the device secret require. The
  // writers' lock is obtained by a coroutine on the runtime while the test thread blocks in get(),
  // so this must not be called from a runtime thread.
  void unlock(std::string secret) {
    DeviceVault& vault = *app_.states().device_vault;
    auto writers = boost::asio::co_spawn(runtime_.executor(), vault.lock_writers(), boost::asio::use_future).get();
    vault.replace_session(writers, crypto::SecureString(secret));
  }

  // The order of these members matters. app_ is built from the sinks, the executor and the key
  // store, and dispatcher_ from app_ and bodies_, so each must be declared after what it uses.
  // Destruction runs in reverse and takes the dispatcher down first.
  NoEvents events_;
  NoDialog dialog_;
  async::Runtime runtime_;
  MemoryKeyStore key_store_;
  App app_;
  CommandBodies bodies_;
  Dispatcher dispatcher_;
};

// Besides the counts and lengths, this checks that command_index is the inverse of the list's
// order. Adding, removing or renaming a command may require new numbers here.
TEST(CommandTableTest, HoldsSixtyDistinctNamesOfTenToThirtyThreeBytes) {
  const auto names = command_names();
  ASSERT_EQ(names.size(), 60U);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 60U);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_GE(names[i].size(), 10U) << names[i];
    EXPECT_LE(names[i].size(), 33U) << names[i];
    EXPECT_EQ(command_index(names[i]), i);
  }
}

// Tells at compile time whether one parameter description is a SecretParam. The specialization
// below matches any argument type.
template <class Param>
struct IsSecret : std::false_type {};
template <class Args>
struct IsSecret<SecretParam<Args>> : std::true_type {};
// Left undefined for anything but a tuple, so a command whose parameter list has another shape
// fails to compile instead of being counted as taking no secret.
template <class Tuple>
struct TakesSecret;
// True if at least one parameter is a secret. An empty parameter list gives false, which is the
// value of an || fold over nothing.
template <class... Params>
struct TakesSecret<std::tuple<Params...>> : std::bool_constant<(IsSecret<Params>::value || ...)> {};

// The argument exists only so that the compiler can deduce the list of commands. Each fold adds 1
// or 0 per command, starting from 0 so that an empty list is valid too.
template <class... Commands>
std::pair<int, int> count_inline_and_secret(CommandList<Commands...>) {
  const int inline_count = (0 + ... + (Commands::kRuns == Runs::Inline ? 1 : 0));
  const int secret_count =
      (0 + ... + (TakesSecret<std::remove_cvref_t<decltype(Commands::kParams)>>::value ? 1 : 0));
  return {inline_count, secret_count};
}

TEST(CommandTableTest, FiveRunInlineAndSeventeenTakeTheDeviceSecret) {
  EXPECT_EQ(count_inline_and_secret(AllCommands{}), std::make_pair(5, 17));
}

TEST_F(DispatcherTest, NamesThatAreNotCommandsAreLeftToTheShell) {
  // Names must match byte for byte: a different letter case, a space before or after, a missing
  // last letter, a trailing newline and an empty name are all refused.
  for (const std::string name : {"export_reader_vault", "V1_contract_info", "v1_contract_info ", " v1_contract_info",
                                 "v1_contract_inf", "", "app_status\n", "APP_STATUS"}) {
    EXPECT_EQ(call_json(name, "{}").has_value(), false) << name;
  }
  EXPECT_EQ(command_not_found("export_reader_vault"), "Command export_reader_vault not found");
}

// Readiness and thread are checked together, since only both show that the reply was sent from
// inside dispatch.
TEST_F(DispatcherTest, InlineCommandsAnswerBeforeDispatchReturnsOnTheCallingThread) {
  bool answered_inline = false;
  auto answer = call("v1_contract_info", crypto::SecureString("{}"), &answered_inline);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answered_inline);
  EXPECT_EQ(answer->thread, std::this_thread::get_id());
  EXPECT_EQ(answer->reply.text.view(),
            R"({"version":1,"eventName":"ruded://v1/state","uiLocales":["vi","en","zh-Hans","ja","ko"]})");
  // The command has no arguments to decode, so its payload is not judged: an empty text, which is
  // not valid JSON, and an array both succeed.
  EXPECT_EQ(outcome("publisher_backup_limit", ""), "<ok: 2231435264>");
  EXPECT_EQ(outcome("publisher_backup_limit", "[1,2]"), "<ok: 2231435264>");
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromTheRuntime) {
  bodies_.set<AuthorChapterCount>([](App&, AuthorChapterCount::Args) -> boost::asio::awaitable<CommandResult> {
    co_return JsonValue(3);
  });
  auto answer = call_json("author_chapter_count", "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->reply.text.view(), "3");
  // The reply comes from another thread than the test's, which shows that the body did not run
  // inside dispatch.
  EXPECT_NE(answer->thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TheDeviceSecretIsDecodedBeforeTheJsonArguments) {
  // A plain bool is enough. The body writes it before its reply is sent, and the test reads it
  // after receiving that reply through the future.
  bool ran = false;
  bodies_.set<AuthorGiftState>([&](App&, AuthorGiftState::Args) -> boost::asio::awaitable<CommandResult> {
    ran = true;
    co_return JsonValue();
  });
  // This call has two faults, a locked vault and a missing chapterId. The vault error comes first,
  // and the missing key shows up only after unlocking.
  EXPECT_EQ(outcome("author_gift_state", "{}"), "Unlock your device vault first.");
  unlock("device secret");
  EXPECT_EQ(outcome("author_gift_state", "{}"),
            "invalid args `chapterId` for command `author_gift_state`: command author_gift_state missing required key "
            "chapterId");
  EXPECT_FALSE(ran);
  EXPECT_EQ(outcome("author_gift_state", R"({"chapterId":"c"})"), "<ok: null>");
  EXPECT_TRUE(ran);
}

// The page can send a "passphrase" key, but the argument of that name is filled from the vault.
// While the vault is locked the typed value does not help, and once unlocked it is ignored.
TEST_F(DispatcherTest, APagePassphraseNeverReplacesTheDeviceSecret) {
  std::string seen;
  bodies_.set<CreatePublisher>([&](App&, CreatePublisher::Args args) -> boost::asio::awaitable<CommandResult> {
    seen = std::string(args.passphrase.view());
    co_return JsonValue();
  });
  EXPECT_EQ(outcome("create_publisher", R"({"passphrase":"typed by the page"})"), "Unlock your device vault first.");
  unlock("device secret");
  EXPECT_EQ(outcome("create_publisher", R"({"passphrase":"typed by the page"})"), "<ok: null>");
  EXPECT_EQ(seen, "device secret");
}

TEST_F(DispatcherTest, DecodingFailuresNameTheKeyAndCommandAndStopTheBody) {
  unlock("device secret");
  // Counts the bodies that really started. It has to stay 0 through all the decoding failures.
  std::atomic<int> runs = 0;
  bodies_.set<PrepareAuthorGift>([&](App&, PrepareAuthorGift::Args args) -> boost::asio::awaitable<CommandResult> {
    ++runs;
    co_return JsonValue(args.selected_total);
  });
  bodies_.set<CreateDelegation>([&](App&, CreateDelegation::Args args) -> boost::asio::awaitable<CommandResult> {
    ++runs;
    // This range belongs to the body and not to the decoder. 70000 does not fit a u16 and fails
    // before the body runs, while 4000 fits and is refused here.
    if (args.valid_days < 1 || args.valid_days > 3650) {
      co_return std::unexpected(std::string("Delegations must remain valid for 1 to 3650 days."));
    }
    co_return JsonValue(args.valid_days);
  });
  struct Case {
    std::string name;
    std::string args;
    std::string expected;
  };
  // The numbers sit just outside a u8: 256 is one too many and -1 one too few. A quoted "5" and
  // 5.0 are refused as the wrong type, although both could be read as five. Each message names the
  // key and the command.
  const std::vector<Case> cases = {
      {"prepare_author_gift", R"({"chapterId":"c","selectedTotal":256})",
       "invalid args `selectedTotal` for command `prepare_author_gift`: invalid value: integer `256`, expected u8"},
      {"prepare_author_gift", R"({"chapterId":"c","selectedTotal":"5"})",
       "invalid args `selectedTotal` for command `prepare_author_gift`: invalid type: string \"5\", expected u8"},
      {"prepare_author_gift", R"({"chapterId":"c","selectedTotal":-1})",
       "invalid args `selectedTotal` for command `prepare_author_gift`: invalid value: integer `-1`, expected u8"},
      {"prepare_author_gift", R"({"chapterId":"c","selectedTotal":5.0})",
       "invalid args `selectedTotal` for command `prepare_author_gift`: invalid type: floating point `5.0`, expected u8"},
      {"prepare_author_gift", R"({"chapterId":7,"selectedTotal":5})",
       "invalid args `chapterId` for command `prepare_author_gift`: invalid type: integer `7`, expected a string"},
      {"create_delegation", R"({"delegatePublicKey":"k","capabilities":["signChapter"],"validDays":70000})",
       "invalid args `validDays` for command `create_delegation`: invalid value: integer `70000`, expected u16"},
      {"create_delegation", R"({"delegatePublicKey":"k","capabilities":"signChapter","validDays":1})",
       "invalid args `capabilities` for command `create_delegation`: invalid type: string \"signChapter\", expected a "
       "sequence"},
      {"create_delegation", R"({"delegatePublicKey":null,"capabilities":[],"validDays":1})",
       "invalid args `delegatePublicKey` for command `create_delegation`: invalid type: null, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.name, c.args), c.expected) << c.args;
  EXPECT_EQ(runs, 0);
  // 255 is the largest u8, and the unknown key "extra" is ignored.
  EXPECT_EQ(outcome("prepare_author_gift", R"({"chapterId":"c","selectedTotal":255,"extra":{}})"), "<ok: 255>");
  EXPECT_EQ(outcome("create_delegation", R"({"delegatePublicKey":"k","capabilities":[],"validDays":4000})"),
            "Delegations must remain valid for 1 to 3650 days.");
  // The two bodies that ran are the one that returned 255 and the one that refused 4000 days
  // itself.
  EXPECT_EQ(runs, 2);
}

TEST_F(DispatcherTest, UnsignedSixtyFourBitArgumentsTakeTheWholeRange) {
  bodies_.set<LoadAuthorPreviewPageChunk>(
      [](App&, LoadAuthorPreviewPageChunk::Args args) -> boost::asio::awaitable<CommandResult> {
        co_return JsonValue::array({args.render_id, args.page_index, args.offset});
      });
  // 18446744073709551615 is 2^64 - 1, the largest u64. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so getting it back unchanged shows that integers do not pass through
  // floating point.
  EXPECT_EQ(outcome("load_author_preview_page_chunk",
                    R"({"renderId":18446744073709551615,"pageIndex":0,"offset":9007199254740993})"),
            "<ok: [18446744073709551615,0,9007199254740993]>");
  // One more than the largest u64 is read as a floating point number, so the error is about the
  // type and prints the rounded value.
  EXPECT_EQ(outcome("load_author_preview_page_chunk", R"({"renderId":18446744073709551616,"pageIndex":0,"offset":0})"),
            "invalid args `renderId` for command `load_author_preview_page_chunk`: invalid type: floating point "
            "`18446744073709552000.0`, expected u64");
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeAbsentOrNull) {
  unlock("device secret");
  // Returns which optional records arrived and how many pages there are, so one short array shows
  // how absent, null and given values were decoded.
  bodies_.set<PublishChapter>([](App&, PublishChapter::Args args) -> boost::asio::awaitable<CommandResult> {
    co_return JsonValue::array({args.payment.has_value(), args.discovery.has_value(), args.staged_pages.size()});
  });
  bodies_.set<WalletTransactionStatus>(
      [](App&, WalletTransactionStatus::Args args) -> boost::asio::awaitable<CommandResult> {
        co_return args.required_confirmations ? JsonValue(*args.required_confirmations) : JsonValue();
      });
  // The fields shared by the calls below, without the outer braces, so that each case can append
  // stagedPages, payment or discovery, or leave them out.
  const std::string publish = R"("storyId":"s","comicTitle":"t","comicSummary":"","contentLanguage":"en",)"
                              R"("publisherIsAuthor":true,"authorName":"","chapterTitle":"c","chapterNumber":1,)"
                              R"("hostedStorageUrl":"","hostedStorageToken":"","backupPresignUrl":"",)"
                              R"("backupPresignToken":"")";
  EXPECT_EQ(outcome("publish_chapter", "{" + publish + R"(,"stagedPages":["a","b"]})"), "<ok: [false,false,2]>");
  // A null payment counts as absent, while a discovery record with empty contents counts as given:
  // hence false, then true.
  EXPECT_EQ(outcome("publish_chapter",
                    "{" + publish + R"(,"stagedPages":[],"payment":null,"discovery":{"indexUrl":"","tags":[]}})"),
            "<ok: [false,true,0]>");
  // Being optional covers a missing key and null, not a value of the wrong type. The number 7 is
  // an error and is not treated as absent.
  EXPECT_EQ(outcome("publish_chapter", "{" + publish + R"(,"stagedPages":[],"payment":7})"),
            "invalid args `payment` for command `publish_chapter`: invalid type: integer `7`, expected struct "
            "ServicePaymentInput");
  // A list is not optional: leaving out stagedPages is an error, although an empty array is
  // accepted above.
  EXPECT_EQ(outcome("publish_chapter", "{" + publish + "}"),
            "invalid args `stagedPages` for command `publish_chapter`: command publish_chapter missing required key "
            "stagedPages");
  const std::string status = R"("rpcUrl":"","chainId":"","tokenAddress":"","transactionHash":"")";
  EXPECT_EQ(outcome("wallet_transaction_status", "{" + status + "}"), "<ok: null>");
  EXPECT_EQ(outcome("wallet_transaction_status", "{" + status + R"(,"requiredConfirmations":null})"), "<ok: null>");
  // The count of confirmations travels as a string, so it comes back in quotes.
  EXPECT_EQ(outcome("wallet_transaction_status", "{" + status + R"(,"requiredConfirmations":"12"})"), "<ok: \"12\">");
}

TEST_F(DispatcherTest, RecordArgumentsAreReadByTheirOwnDecoders) {
  unlock("device secret");
  bodies_.set<SaveAuthorDraft>([](App&, SaveAuthorDraft::Args args) -> boost::asio::awaitable<CommandResult> {
    // The drafts below carry no chapterNumber, so the 0 in the expected reply is the value the
    // decoder gives a field that was left out.
    co_return JsonValue::array({args.draft.comic_title, args.draft.staged_pages.size(), args.draft.chapter_number});
  });
  bodies_.set<StartAuthorService>([](App&, StartAuthorService::Args args) -> boost::asio::awaitable<CommandResult> {
    // Picks fields that reveal the decoding: the chain id, an amount the payments below do not
    // supply, which comes back empty, and the tags, or null when no discovery was sent.
    co_return JsonValue::array({args.payment.chain_id, args.payment.bundle_amount_minor,
                                args.discovery ? JsonValue(args.discovery->tags) : JsonValue()});
  });
  // Written without its braces so that a case can append a second comicTitle and provoke the
  // duplicate field error.
  const std::string draft = R"("id":"d","comicId":"c","comicTitle":"T","chapterTitle":"t","stagedPages":["p"],)"
                            R"("pageCount":1,"updatedAt":2)";
  const std::string payment = R"({"rail":"free","rpcUrl":"","chainId":"1329","tokenAddress":"","amountMinor":"0",)"
                              R"("confirmations":"1"})";
  struct Case {
    std::string name;
    std::string args;
    std::string expected;
  };
  // A payment may be an object or an array. In the array the fields are taken by position, so the
  // third entry, "1329", becomes the chain id, and the sixth is the last one given. Both forms
  // produce the same reply. A field repeated inside a record is an error, even when the first
  // value was good. Where two fields are wrong, the message tells which was checked first.
  const std::vector<Case> cases = {
      {"save_author_draft", "{\"draft\":{" + draft + "}}", R"(<ok: ["T",1,0]>)"},
      {"save_author_draft", "{\"draft\":{" + draft + R"(,"comicTitle":"again"}})",
       "invalid args `draft` for command `save_author_draft`: duplicate field `comicTitle`"},
      {"save_author_draft", R"({"draft":{"id":"d"}})",
       "invalid args `draft` for command `save_author_draft`: missing field `comicId`"},
      {"save_author_draft", R"({"draft":"d"})",
       "invalid args `draft` for command `save_author_draft`: invalid type: string \"d\", expected struct AuthorDraft"},
      {"start_author_service", R"({"displayName":"n","payment":)" + payment + "}", R"(<ok: ["1329","",null]>)"},
      {"start_author_service", R"({"displayName":"n","payment":["free","u","1329","t","0","12"]})",
       R"(<ok: ["1329","",null]>)"},
      {"start_author_service", R"({"displayName":"n","payment":null})",
       "invalid args `payment` for command `start_author_service`: invalid type: null, expected struct "
       "ServicePaymentInput"},
      {"start_author_service", R"({"displayName":"n"})",
       "invalid args `payment` for command `start_author_service`: command start_author_service missing required key "
       "payment"},
      // Entries are checked in ascending key order: "chainId" before "rail".
      {"start_author_service", R"({"displayName":"n","payment":{"rail":1,"chainId":1329}})",
       "invalid args `payment` for command `start_author_service`: invalid type: integer `1329`, expected a string"},
      {"start_author_service",
       R"({"displayName":"n","payment":)" + payment + R"(,"discovery":{"tags":5,"indexUrl":7}})",
       "invalid args `discovery` for command `start_author_service`: invalid type: integer `7`, expected a string"},
      {"start_author_service",
       R"({"displayName":"n","payment":)" + payment + R"(,"discovery":{"indexUrl":"i","tags":["a"],"tags":[]}})",
       "invalid args `discovery` for command `start_author_service`: duplicate field `tags`"},
      {"start_author_service",
       R"({"displayName":"n","payment":)" + payment + R"(,"discovery":{"indexUrl":"i","tags":["a"]}})",
       R"(<ok: ["1329","",["a"]]>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.name, c.args), c.expected) << c.args;
}

TEST_F(DispatcherTest, AnUnreadableJsonTextFailsWithItsPlaceNotItsText) {
  struct Case {
    std::string_view args;
    std::string_view reason;
  };
  // Columns count from 1 and name the character where reading stopped. In the second case the
  // closing brace is the 20th character, and that is where the trailing comma is reported. The
  // first text has 18 characters, and its early end is reported one past them, at 19. None of the
  // messages repeats the word "secret" from the payload.
  const Case cases[] = {
      {R"({"version":"secret)", "EOF while parsing a string at line 1 column 19"},
      {R"({"version":"1.0.1",})", "trailing comma at line 1 column 20"},
      {"{\"version\":\n'secret'}", "expected value at line 2 column 1"},
      {R"({"version":"1"} secret)", "trailing characters at line 1 column 17"},
      {"{\"version\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 19"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome("skip_update", c.args),
              "invalid args `version` for command `skip_update`: " + std::string(c.reason))
        << c.args;
  }
}

TEST_F(DispatcherTest, APayloadThatIsNotAnObjectHasNoKeys) {
  // An array and null are both valid JSON, so the complaint is about the missing key and not about
  // the syntax.
  EXPECT_EQ(outcome("skip_update", R"(["1.0.1"])"),
            "invalid args `version` for command `skip_update`: command skip_update missing required key version");
  EXPECT_EQ(outcome("skip_update", "null"),
            "invalid args `version` for command `skip_update`: command skip_update missing required key version");
}

TEST_F(DispatcherTest, ABytesPayloadFailsForEveryKey) {
  // Raw bytes have no keys to look up, so the first argument that is wanted fails. A command
  // without arguments has nothing to look up and succeeds with the same kind of payload.
  auto answer = call("skip_update", BytesPayload{{1, 2, 3}, {}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->reply.text.view(),
            "invalid args `version` for command `skip_update`: command skip_update expected a value for key version "
            "but the IPC call used a bytes payload");
  answer = call("v1_contract_info", BytesPayload{{1}, {}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->reply.ok);
}

TEST_F(DispatcherTest, ACommandWithoutABodyAnswersThatItIsNotBuilt) {
  EXPECT_EQ(outcome("stop_author_service", "{}"), "The command stop_author_service is not available in this build yet.");
  EXPECT_EQ(outcome("apply_update", "{}"), "The command apply_update is not available in this build yet.");
  // Arguments are decoded before the body is looked for, so a call with a missing key reports the
  // key even though the command has no body here.
  EXPECT_EQ(outcome("generate_publisher_qr", "{}"),
            "invalid args `publisherLink` for command `generate_publisher_qr`: command generate_publisher_qr missing "
            "required key publisherLink");
}

TEST_F(DispatcherTest, TwoCallsOfOneTaskCommandRunAtTheSameTime) {
  // Each body counts down once and waits for zero, so neither can finish until both have started.
  // If calls of one command ran one after the other, the first would wait without end and
  // outcome() would give "<not taken>" after ten seconds.
  std::latch both(2);
  bodies_.set<DataPlaneStatus>([&](App& app, DataPlaneStatus::Args) -> boost::asio::awaitable<CommandResult> {
    both.count_down();
    // Wait without blocking a runtime thread: both calls must be in their bodies at once.
    while (!both.try_wait()) {
      // Posting to the executor gives the thread back between checks, so the second body can start
      // even if there is only one thread to run it.
      co_await boost::asio::post(app.executor(), boost::asio::use_awaitable);
    }
    co_return JsonValue(true);
  });
  // outcome() blocks until its reply arrives, so each call needs a thread of its own. A deferred
  // launch would start the second call only after the first had finished, which cannot happen
  // here.
  auto first = std::async(std::launch::async, [&] { return outcome("data_plane_status", "{}"); });
  auto second = std::async(std::launch::async, [&] { return outcome("data_plane_status", "{}"); });
  EXPECT_EQ(first.get(), "<ok: true>");
  EXPECT_EQ(second.get(), "<ok: true>");
}

TEST_F(DispatcherTest, ABodyThatThrowsStillAnswers) {
  bodies_.set<AppStatus>([](App&, AppStatus::Args) -> boost::asio::awaitable<CommandResult> {
    throw std::runtime_error("boom");
    // This line is not reached, but it makes the lambda a coroutine. Without it the exception
    // would leave the plain call that creates the body, not the awaiting of it.
    co_return JsonValue();
  });
  EXPECT_EQ(outcome("app_status", "{}"), "Command app_status failed unexpectedly: boom");
}

TEST(ReplyChannelTest, ADroppedChannelSendsTheFallbackOnce) {
  // Declared before the channels that refer to it, so it still exists if one of them sends its
  // fallback while being destroyed.
  std::vector<Reply> replies;
  {
    // Dropped at the end of this block without an answer, which makes its destructor send the
    // fallback error.
    ReplyChannel channel("app_status", [&](Reply reply) { replies.push_back(std::move(reply)); });
  }
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].text.view(), "Command app_status ended without an answer.");
  ReplyChannel channel("app_status", [&](Reply reply) { replies.push_back(std::move(reply)); });
  channel.send(JsonValue("caf\xc3\xa9"));
  // The first answer closes the channel. A later one is ignored, so there are two replies in all:
  // the fallback above and this text.
  channel.send_error("ignored");
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[1].text.view(), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace ruded::app::commands

namespace ruded::app {
namespace {

using namespace std::chrono_literals;

// A dialog answered from another thread, as the shell answers from the main thread.
class ThreadedDialog final : public SaveDialog {
 public:
  explicit ThreadedDialog(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}
  void choose_save_path(SaveDialogRequest request,
                        std::function<void(std::optional<std::filesystem::path>)> done) override {
    // Stored before the thread starts, so the write is finished before any answer can resume the
    // body, and the test can read it once the reply has arrived.
    asked = request.suggested_name;
    // The thread owns copies of the answer and the callback and does not touch the dialog, so it
    // can be detached and end at any time.
    std::thread([answer = answer_, done = std::move(done)] { done(answer); }).detach();
  }
  std::string asked;

 private:
  std::optional<std::filesystem::path> answer_;
};

TEST(AskSavePathTest, ABodyAwaitsTheDialogAndResumesOnItsExecutor) {
  // Runs once with a chosen path and once with a cancelled dialog, each time with a new runtime,
  // app and dispatcher.
  for (const auto& answer : {std::optional<std::filesystem::path>("/tmp/backup.zarvovault"),
                             std::optional<std::filesystem::path>()}) {
    async::Runtime runtime;
    ThreadedDialog dialog(answer);
    MemoryKeyStore key_store;
    App app(AppServices{{}, nullptr, &dialog, runtime.executor(), key_store}, false);
    commands::CommandBodies bodies;
    bodies.set<commands::SavePublisherVaultExport>(
        [](App& a, commands::SavePublisherVaultExport::Args args) -> boost::asio::awaitable<commands::CommandResult> {
          SaveDialogRequest request{args.file_name, {}, {}};
          // The body is suspended here until the dialog's thread calls back, so no runtime thread
          // is blocked while the user is choosing.
          const auto chosen = co_await ask_save_path(a, std::move(request));
          co_return commands::JsonValue(chosen ? chosen->string() : std::string("cancelled"));
        });
    commands::Dispatcher dispatcher(app, bodies);
    // Declared before the call whose channel refers to it. If dispatch refused the call, the
    // channel would be dropped first and its fallback would still find the promise.
    std::promise<commands::Reply> reply;
    commands::CommandCall call{"save_publisher_vault_export",
                               crypto::SecureString(R"({"exportToken":"t","fileName":"f.zarvovault"})"),
                               commands::ReplyChannel("save_publisher_vault_export",
                                                      [&](commands::Reply r) { reply.set_value(std::move(r)); })};
    ASSERT_TRUE(dispatcher.dispatch(call));
    // Taking the future after dispatch is fine, because the promise keeps a reply that was set
    // earlier.
    auto future = reply.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // The reply is JSON text, so the path and the word "cancelled" both come back in quotes.
    EXPECT_EQ(future.get().text.view(), answer ? "\"/tmp/backup.zarvovault\"" : "\"cancelled\"");
    EXPECT_EQ(dialog.asked, "f.zarvovault");
  }
}

}  // namespace
}  // namespace ruded::app
