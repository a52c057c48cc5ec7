// The control client against a scripted control socket: replies matched to pipelined
// commands in order however the bytes are split, events between replies, data blocks,
// tor's error texts, the connection vanishing, SAFECOOKIE both ways, and the bootstrap
// waiter.
#include "native/network/tor_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/crypto/hkdf.hpp"
#include "native/encoding/hex.hpp"
#include "native/network/fake_tor_control.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::network {
namespace {

using namespace std::chrono_literals;
using testing::FakeTorControl;

// The members outlive the locals of a test body, so the runtime and the directory are still there
// when a fake server or a client is destroyed.
class TorControlTest : public ::testing::Test {
 protected:
  // ASSERT macros need a void function, so a failed connect is noted here and returned as null.
  // Callers must check the pointer before they use it.
  std::shared_ptr<TorControl> connect(FakeTorControl& fake) {
    auto control = testing::run_sync(runtime_, TorControl::connect(runtime_.executor(), fake.path()));
    EXPECT_TRUE(control.has_value());
    return control ? *control : nullptr;
  }
  std::filesystem::path socket_path() const { return dir_.path() / "control.sock"; }

  async::Runtime runtime_;
  testing::TempDir dir_;
};

// Shows the three line forms of the control protocol: "250-" continues a reply, "250 " ends it,
// and "250+" opens a data block that runs to a line with a single dot. A data line that begins
// with a dot is sent with a second one.
std::string answer_echo(const std::string& line) {
  if (line == "GETINFO version") return "250-version=0.4.9.11\r\n250 OK\r\n";
  if (line == "GETINFO onions/current") return "250+onions/current=\r\nabc\r\n..dot\r\n.\r\n250 OK\r\n";
  if (line == "SETCONF Nope=1") return "552 Unrecognized option: Unknown option 'Nope'.  Failing.\r\n";
  return "250 OK\r\n";
}

// Replies carry no name of their command, so the client can match them only by order. The handler
// puts an event in front of the first reply, and this must not shift the matching.
TEST_F(TorControlTest, PipelinedRepliesReachTheirCommandsInOrderWhenSplitAndInterleavedWithEvents) {
  FakeTorControl fake(runtime_.executor(), socket_path(), [&](const std::string& line) {
    std::string reply = answer_echo(line);
    if (line == "GETINFO version") reply = "650 CIRC 7 LAUNCHED PURPOSE=HS_SERVICE_REND\r\n" + reply;
    return reply;
  });
  fake.split_writes();
  auto control = connect(fake);
  ASSERT_TRUE(control);
  // Three commands in flight at once, from three tasks.
  auto first = boost::asio::co_spawn(runtime_.executor(), control->command("GETINFO version"), boost::asio::use_future);
  auto second =
      boost::asio::co_spawn(runtime_.executor(), control->command("GETINFO onions/current"), boost::asio::use_future);
  auto third = boost::asio::co_spawn(runtime_.executor(), control->command("SETCONF Nope=1"), boost::asio::use_future);
  // The futures block the test thread while the commands run on the runtime.
  auto version = first.get();
  auto onions = second.get();
  auto refused = third.get();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->value("version"), "0.4.9.11");
  ASSERT_TRUE(onions.has_value());
  // The doubled dot is back to one, the line ends are plain newlines, and the dot that closed the
  // block is gone.
  EXPECT_EQ(onions->value("onions/current"), "abc\n.dot\n");
  ASSERT_FALSE(refused.has_value());
  // A refused command becomes a network error that keeps tor's status and its text unchanged,
  // double space included.
  EXPECT_EQ(refused.error().display(), "network error: 552 Unrecognized option: Unknown option 'Nope'.  Failing.");
  // The event came in before the version reply, when nobody was waiting for it, so the client must
  // have held it until now.
  auto event = testing::run_sync(runtime_, control->next_event());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->status, 650);
  EXPECT_EQ(event->lines.front().text, "CIRC 7 LAUNCHED PURPOSE=HS_SERVICE_REND");
}

// The closing "650 OK" counts as a line of the event, hence two lines. The event is pushed by the
// server without any command from the client.
TEST_F(TorControlTest, MultiLineEventsKeepTheirLines) {
  FakeTorControl fake(runtime_.executor(), socket_path(), answer_echo);
  auto control = connect(fake);
  ASSERT_TRUE(control);
  fake.push("650-STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=5\r\n650 OK\r\n");
  auto event = testing::run_sync(runtime_, control->next_event());
  ASSERT_TRUE(event.has_value());
  ASSERT_EQ(event->lines.size(), 2u);
  EXPECT_EQ(tor_keyword(event->lines[0].text, "PROGRESS"), "5");
}

// The handler gives an empty answer, so the command stays in flight until the connection goes.
TEST_F(TorControlTest, ACommandInFlightAndEveryLaterOneFailWhenTorVanishes) {
  FakeTorControl fake(runtime_.executor(), socket_path(), [](const std::string&) { return std::string(); });
  auto control = connect(fake);
  ASSERT_TRUE(control);
  auto waiting =
      boost::asio::co_spawn(runtime_.executor(), control->command("GETINFO version"), boost::asio::use_future);
  // Waits until the server has the command; otherwise the drop could come before it was sent,
  // which is a different case.
  ASSERT_TRUE(fake.wait_for_lines(1));
  fake.drop();
  auto reply = waiting.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), kTorControlClosedText);
  // Later calls must fail at once, since no reply or event can arrive any more and waiting for one
  // would not end.
  EXPECT_FALSE(testing::run_sync(runtime_, control->command("GETINFO version")).has_value());
  EXPECT_FALSE(testing::run_sync(runtime_, control->next_event()).has_value());
  EXPECT_TRUE(control->closed());
}

// With no command in flight, a 250 reply has no owner. Keeping it would hand it to the next
// command and put all later replies one place out, so the connection ends instead.
TEST_F(TorControlTest, AReplyNobodyAskedForEndsTheConnection) {
  FakeTorControl fake(runtime_.executor(), socket_path(), answer_echo);
  auto control = connect(fake);
  ASSERT_TRUE(control);
  fake.push("250 OK\r\n");
  EXPECT_FALSE(testing::run_sync(runtime_, control->next_event()).has_value());
}

// A reply is held whole until its last line: one without end (endless "250-" lines, or a
// data block that never reaches its ".") ends the connection at its bound instead of growing.
TEST_F(TorControlTest, AReplyPastItsLineOrByteBoundEndsTheConnection) {
  struct Case {
    const char* what;
    std::string reply;
    bool answered;
  };
  // The loop starts at 1 and so makes one line fewer than the bound; the final "250 OK" fills it
  // exactly. One further line is then too many.
  std::string lines_at_bound;
  for (std::size_t i = 1; i < kMaxTorReplyLines; ++i) lines_at_bound += "250-x\r\n";
  const std::string data_line(1'000, 'd');
  std::string data_block = "250+onions/current=\r\n";
  // A data line counts 1,000 characters and a newline. Rounding down and adding one line always
  // passes the bound: for a bound of 10,000 it would give 9 + 1 lines, or 10,010 bytes.
  for (std::size_t i = 0; i < kMaxTorReplyBytes / (data_line.size() + 1) + 1; ++i) data_block += data_line + "\r\n";
  const Case cases[] = {
      {"lines at the bound", lines_at_bound + "250 OK\r\n", true},
      {"one line more", lines_at_bound + "250-x\r\n250 OK\r\n", false},
      {"a data block past the bytes", data_block + ".\r\n250 OK\r\n", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A separate socket path for each case, numbered by index, keeps the servers of the loop
    // apart.
    FakeTorControl fake(runtime_.executor(), dir_.path() / ("bound-" + std::to_string(++index) + ".sock"),
                        [&](const std::string&) { return c.reply; });
    auto control = connect(fake);
    ASSERT_TRUE(control);
    auto reply = testing::run_sync(runtime_, control->command("GETINFO x"));
    ASSERT_EQ(reply.has_value(), c.answered) << c.what;
    if (reply) {
      // The count includes the closing "250 OK", so a reply exactly at the bound is delivered
      // whole.
      EXPECT_EQ(reply->lines.size(), kMaxTorReplyLines) << c.what;
    } else {
      EXPECT_EQ(reply.error().message(), kTorControlClosedText) << c.what;
    }
  }
}

// A quoted value may contain spaces and escaped quotes. Key-like text inside the quotes must not
// match: looking up B in the fourth line gives 2, not the 1 within the value of A.
TEST(TorKeywordTest, ReadsPlainAndQuotedValuesAndSkipsOthers) {
  struct Case {
    std::string_view line, key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases{
      {"AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"/run/a b/c\"", "COOKIEFILE", "/run/a b/c"},
      {"AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"/x\"", "METHODS", "COOKIE,SAFECOOKIE"},
      {"HS_DESC FAILED abc NO_AUTH $AB~r0 xyz REASON=\"UPLOAD_REJECTED\"", "REASON", "UPLOAD_REJECTED"},
      {"X A=\"q \\\"B=1\\\"\" B=2", "B", "2"},
      {"CIRC 5 BUILT", "PURPOSE", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tor_keyword(c.line, c.key), c.value) << c.line;
  // Only the words without "=" are returned, in their order, which is how the circuit number and
  // its state are found.
  const auto words = tor_positional_words("CIRC 12 LAUNCHED BUILD_FLAGS=IS_INTERNAL PURPOSE=HS_SERVICE_REND");
  EXPECT_EQ(words, (std::vector<std::string_view>{"CIRC", "12", "LAUNCHED"}));
}

// A control socket that runs SAFECOOKIE with the given cookie; `lie` makes its server
// hash wrong, as a process that does not know the cookie would send.
class SafecookieServer {
 public:
  // The methods text is what PROTOCOLINFO will offer, so a test can leave SAFECOOKIE out.
  SafecookieServer(std::array<std::uint8_t, 32> cookie, bool lie, std::string methods = "COOKIE,SAFECOOKIE")
      : cookie_(cookie), lie_(lie), methods_(std::move(methods)) {}

  // Plays the server's part in three steps: PROTOCOLINFO, AUTHCHALLENGE, AUTHENTICATE. The
  // challenge must come before the proof, because it builds the message from which the proof is
  // computed. Other lines get the 514 refusal.
  std::string operator()(const std::string& line) {
    // The cookie path named here is not the one the tests write to, so a client that followed it
    // instead of the path given by its caller would fail.
    if (line == "PROTOCOLINFO 1") {
      return "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + methods_ +
             " COOKIEFILE=\"/elsewhere\"\r\n250-VERSION Tor=\"0.4.9.11\"\r\n250 OK\r\n";
    }
    if (line.starts_with("AUTHCHALLENGE SAFECOOKIE ")) {
      // Both hashes cover the cookie, the client's nonce and the server's nonce, in this order.
      // Assigning afresh drops what an earlier challenge left behind.
      message_ = Bytes(cookie_.begin(), cookie_.end());
      // 25 is the length of "AUTHCHALLENGE SAFECOOKIE " with its last space. The rest must be
      // valid hex, since the result is used without a check.
      const Bytes client = *encoding::hex_decode(line.substr(25));
      message_.insert(message_.end(), client.begin(), client.end());
      const Bytes server_nonce(32, 0x5a);
      message_.insert(message_.end(), server_nonce.begin(), server_nonce.end());
      // The extract step of HKDF with SHA-256 is HMAC-SHA256 with the salt as its key, so this
      // gives the HMAC that SAFECOOKIE asks for, keyed with the fixed text.
      auto hash = *crypto::hkdf_sha256_extract(
          as_bytes(std::string_view("Tor safe cookie authentication server-to-controller hash")), message_);
      std::string hex = encoding::hex_encode(hash.view());
      // Replaces the first digit with a different one, whatever it was: "0" becomes "1" and
      // anything else becomes "0". The hash is wrong but still well-formed hex.
      if (lie_) hex[0] = hex[0] == '0' ? '1' : '0';
      return "250 AUTHCHALLENGE SERVERHASH=" + hex + " SERVERNONCE=" + encoding::hex_encode(server_nonce) + "\r\n";
    }
    if (line.starts_with("AUTHENTICATE ")) {
      // The same message under another key text, so the server's hash cannot be sent back as the
      // client's proof.
      auto proof = *crypto::hkdf_sha256_extract(
          as_bytes(std::string_view("Tor safe cookie authentication controller-to-server hash")), message_);
      // 13 skips "AUTHENTICATE " with its space. The comparison is by text, so the client's hex
      // must use the same letter case as hex_encode.
      if (line.substr(13) == encoding::hex_encode(proof.view())) return "250 OK\r\n";
      return "515 Authentication failed: Safe cookie response did not match expected value.\r\n";
    }
    return "514 Authentication required.\r\n";
  }

 private:
  std::array<std::uint8_t, 32> cookie_;
  bool lie_;
  std::string methods_;
  // Carries the message from AUTHCHALLENGE to AUTHENTICATE; it is empty until the first challenge.
  Bytes message_;
};

// Both sides must show that they know the cookie, the server first. The client may send its proof
// only after the server's hash has been checked, so the test looks at the lines sent as well as at
// the result.
TEST_F(TorControlTest, SafecookieAuthenticatesWithTheCookieWeConfigured) {
  std::array<std::uint8_t, 32> cookie{};
  cookie.fill(0x42);
  const auto cookie_path = dir_.path() / "control.cookie";
  // The file holds the 32 raw bytes and not their hex form.
  testing::write_file(cookie_path, std::string(cookie.begin(), cookie.end()));
  struct Case {
    std::string name;
    std::array<std::uint8_t, 32> server_cookie;
    bool lie;
    std::string methods;
    std::optional<std::string> error;  // nullopt: authenticated
  };
  // Differs from the real cookie in a single bit of the last byte, 0x43 instead of 0x42, so a
  // comparison that stopped early would not tell them apart.
  std::array<std::uint8_t, 32> other = cookie;
  other[31] ^= 1;
  const std::vector<Case> cases{
      {"right cookie", cookie, false, "COOKIE,SAFECOOKIE", std::nullopt},
      {"server cannot prove the cookie", cookie, true, "COOKIE,SAFECOOKIE",
       "network error: tor could not prove it knows the control cookie"},
      {"tor refuses our proof", other, false, "COOKIE,SAFECOOKIE", std::nullopt},
      {"no SAFECOOKIE offered", cookie, false, "NULL", "network error: tor offers no SAFECOOKIE authentication"},
  };
  for (const Case& c : cases) {
    // Handed over by reference below, so that the message survives from one line to the next in
    // this one object. It is declared before the fake and therefore outlives it.
    SafecookieServer server(c.server_cookie, c.lie, c.methods);
    FakeTorControl fake(runtime_.executor(), socket_path(), std::ref(server));
    auto control = connect(fake);
    ASSERT_TRUE(control);
    auto result = testing::run_sync(runtime_, authenticate_safecookie(*control, cookie_path));
    const auto sent = fake.lines();
    // The prefix matches AUTHENTICATE but not AUTHCHALLENGE, so a challenge does not count as a
    // proof.
    const bool sent_proof =
        std::ranges::any_of(sent, [](const std::string& l) { return l.starts_with("AUTHENTICATE"); });
    // Picked out by name because the row's error is nullopt, which would otherwise be read as
    // authenticated.
    if (c.name == "tor refuses our proof") {
      // A server with another cookie cannot prove it; we never send our proof.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_FALSE(sent_proof) << c.name;
    } else if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().display(), *c.error) << c.name;
      EXPECT_FALSE(sent_proof) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
      EXPECT_TRUE(sent_proof) << c.name;
    }
  }
}

// Only the last step is replaced. The server answers the earlier lines correctly, so the client
// gets as far as sending its proof, and tor's refusal must reach the caller with its status and
// text.
TEST_F(TorControlTest, AuthenticationFailureCarriesTorsText) {
  std::array<std::uint8_t, 32> cookie{};
  const auto cookie_path = dir_.path() / "control.cookie";
  testing::write_file(cookie_path, std::string(cookie.begin(), cookie.end()));
  SafecookieServer server(cookie, false);
  FakeTorControl fake(runtime_.executor(), socket_path(), [&](const std::string& line) {
    if (line.starts_with("AUTHENTICATE ")) return std::string("515 Authentication failed: bad\r\n");
    return server(line);
  });
  auto control = connect(fake);
  ASSERT_TRUE(control);
  auto result = testing::run_sync(runtime_, authenticate_safecookie(*control, cookie_path));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "network error: 515 Authentication failed: bad");
}

// The file holds 5 bytes where the cookie needs 32. The server's own cookie plays no part, as the
// exchange ends before it is used.
TEST_F(TorControlTest, ACookieOfTheWrongLengthIsRefusedBeforeAnyChallenge) {
  const auto cookie_path = dir_.path() / "control.cookie";
  testing::write_file(cookie_path, "short");
  SafecookieServer server({}, false);
  FakeTorControl fake(runtime_.executor(), socket_path(), std::ref(server));
  auto control = connect(fake);
  ASSERT_TRUE(control);
  auto result = testing::run_sync(runtime_, authenticate_safecookie(*control, cookie_path));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "tor control cookie has the wrong length");
  // The server saw a single line, so no challenge with a client nonce followed the opening
  // command.
  EXPECT_EQ(fake.lines().size(), 1u);
}

// Covers both ends of the wait: progress reaching 100, and a tor that stays at 10 until the limit
// passes.
TEST_F(TorControlTest, BootstrapWaiterEndsAtProgressOneHundredOrTimesOut) {
  int polls = 0;
  FakeTorControl fake(runtime_.executor(), socket_path(), [&](const std::string&) {
    // The counter goes up before the comparison, so the answers are 50, 50 and then 100.
    const int progress = ++polls < 3 ? 50 : 100;
    return "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=" + std::to_string(progress) +
           " TAG=x SUMMARY=\"y\"\r\n250 OK\r\n";
  });
  auto control = connect(fake);
  ASSERT_TRUE(control);
  EXPECT_TRUE(testing::run_sync(runtime_, wait_for_bootstrap(*control, "late", 10s, 1ms)).has_value());
  // Exactly three: the waiter asks again while progress is below 100 and stops at the first answer
  // that reaches it.
  EXPECT_EQ(polls, 3);

  // A second socket name is needed because the first server is still alive in this test.
  FakeTorControl stuck(runtime_.executor(), dir_.path() / "stuck.sock", [](const std::string&) {
    return std::string("250-status/bootstrap-phase=WARN BOOTSTRAP PROGRESS=10 WARNING=\"no route\"\r\n250 OK\r\n");
  });
  auto stuck_control = connect(stuck);
  ASSERT_TRUE(stuck_control);
  auto late =
      testing::run_sync(runtime_, wait_for_bootstrap(*stuck_control, "Onion Service bootstrap timed out", 50ms, 5ms));
  // The WARN answer does not end the wait by itself. The error is the text given by the caller,
  // without tor's warning, and comes once the 50 ms are over.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "network error: Onion Service bootstrap timed out");
}

}  // namespace
}  // namespace ruded::network
