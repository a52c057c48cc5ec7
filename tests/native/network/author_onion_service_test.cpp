// The onion service's launch command and its monitor against a scripted control socket:
// the ServiceID check, rendezvous requests counted and closed at their deadlines with
// their texts in the run's error slot, the service gone from onions/current, and tor
// vanishing.
#include "native/network/author_onion_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/network/fake_tor_control.hpp"
#include "native/network/onion_identity.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::network {
namespace {

using namespace std::chrono_literals;
using testing::FakeTorControl;

crypto::SecretKey32 test_seed() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x21);
  return crypto::SecretKey32(bytes);
}

// Cuts the six characters of ".onion" off the end, so a 62-character address leaves the
// 56-character ID that the scripted replies and events use to name the service.
std::string service_id_of(const crypto::SecretKey32& seed) {
  std::string address = onion_service_address(seed.view());
  return address.substr(0, address.size() - 6);
}

class AuthorOnionServiceTest : public ::testing::Test {
 protected:
  // Needs a live fake first, because its constructor is what binds and listens on the path.
  // EXPECT_TRUE records a failure without leaving the helper, so a failed connection comes back as
  // nullptr and callers stop the test with ASSERT_TRUE.
  std::shared_ptr<TorControl> connect(FakeTorControl& fake) {
    auto control = testing::run_sync(runtime_, TorControl::connect(runtime_.executor(), fake.path()));
    EXPECT_TRUE(control.has_value());
    return control ? *control : nullptr;
  }
  // Polls cond for up to 10 s.
  template <class F>
  bool eventually(F cond) {
    // 1000 rounds of 10 ms. The condition runs on the test thread while the monitor and the fake
    // work on the runtime, so it should read only state that may be shared between threads, such
    // as lines() or an atomic.
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first so that it is destroyed last. Fakes and monitors are locals of the test bodies
  // and go before the fixture, so the work a fake posts from its destructor still finds a runtime.
  async::Runtime runtime_;
  testing::TempDir dir_;
  crypto::SecretKey32 seed_ = test_seed();
};

TEST_F(AuthorOnionServiceTest, AddOnionMustAnswerWithTheDerivedServiceId) {
  // No error means the call must return the address. deleted says that a DEL_ONION for the foreign
  // ID must follow the ADD_ONION.
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> error;
    bool deleted;
  };
  const std::string ours = service_id_of(seed_);
  // As long as a real service ID, so the mismatch case turns on the value and not on the length.
  const std::string other(56, 'a');
  const std::vector<Case> cases{
      {"ours", "250-ServiceID=" + ours + "\r\n250 OK\r\n", std::nullopt, false},
      {"another", "250-ServiceID=" + other + "\r\n250 OK\r\n",
       "network error: stored Onion Service identity does not match the Publisher Namespace", true},
      {"none", "250 OK\r\n", "network error: onion service has no identity", false},
      {"refused", "512 Bad arguments to ADD_ONION: x\r\n", "network error: 512 Bad arguments to ADD_ONION: x", false},
  };
  for (const Case& c : cases) {
    // Each case gets a new fake on the same path, which works because the fake removes the old
    // socket file before binding. Lines other than ADD_ONION get 250 OK, so the clean-up DEL_ONION
    // succeeds.
    FakeTorControl fake(runtime_.executor(), dir_.path() / "control.sock", [&](const std::string& line) {
      return line.starts_with("ADD_ONION ") ? c.reply : std::string("250 OK\r\n");
    });
    auto control = connect(fake);
    ASSERT_TRUE(control);
    auto address = testing::run_sync(runtime_, add_author_onion(*control, seed_, dir_.path() / "http.sock"));
    if (c.error) {
      ASSERT_FALSE(address.has_value()) << c.name;
      EXPECT_EQ(address.error().display(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(address.has_value()) << c.name;
      EXPECT_EQ(*address, onion_service_address(seed_.view()));
    }
    // The fake records a line before it answers it, so every command that add_author_onion got a
    // reply to is in this copy. Index 0 being ADD_ONION also means that connecting sent no command
    // ahead of it.
    const auto lines = fake.lines();
    ASSERT_FALSE(lines.empty());
    const std::string blob(onion_service_key_blob(seed_.view()).view());
    EXPECT_EQ(lines[0],
              "ADD_ONION ED25519-V3:" + blob + " Flags=DiscardPK,MaxStreamsCloseCircuit MaxStreams=64 Port=80,unix:" + (dir_.path() / "http.sock").string());
    // The ID to delete is the one the reply named, not the derived one, since that is the service
    // tor has just created.
    EXPECT_EQ(lines.size() == 2 && lines[1] == "DEL_ONION " + other, c.deleted) << c.name;
  }
}

TEST_F(AuthorOnionServiceTest, MonitorCountsRendezvousAndClosesThoseThatMissTheirDeadlines) {
  const std::string id = service_id_of(seed_);
  // The single-line form of the reply lists our own ID, so the later presence check finds the
  // service. CLOSECIRCUIT falls through to 250 OK.
  FakeTorControl fake(runtime_.executor(), dir_.path() / "control.sock", [&](const std::string& line) {
    if (line == "GETINFO onions/current") return "250-onions/current=" + id + "\r\n250 OK\r\n";
    return std::string("250 OK\r\n");
  });
  auto control = connect(fake);
  ASSERT_TRUE(control);
  auto stats = std::make_shared<author_service::OnionRequestStats>();
  // The two deadlines lie 300 ms apart, so the test can see the first close and its text before
  // the second deadline changes the slot.
  OnionServiceMonitor monitor(runtime_.executor(), control, onion_service_address(seed_.view()), stats,
                              OnionServiceTimings{.acceptance = 100ms, .request = 400ms}, 10ms);
  const std::string rend = " BUILD_FLAGS=IS_INTERNAL PURPOSE=HS_SERVICE_REND HS_STATE=HSSR_CONNECTING REND_QUERY=" + id;
  fake.push("650 CIRC 21 LAUNCHED" + rend + "\r\n650 CIRC 22 LAUNCHED" + rend + "\r\n");
  // Only circuit 22 joins its rendezvous. It therefore meets the 100 ms acceptance deadline but
  // stays open past the 400 ms request deadline, while circuit 21 never leaves HSSR_CONNECTING and
  // fails the first one.
  fake.push("650 CIRC_MINOR 22 PURPOSE_CHANGED PURPOSE=HS_SERVICE_REND HS_STATE=HSSR_JOINED REND_QUERY=" + id + "\r\n");
  ASSERT_TRUE(eventually([&] { return stats->rendezvous_requests.load() == 2; }));
  ASSERT_TRUE(eventually([&] {
    const auto lines = fake.lines();
    return std::ranges::count(lines, std::string("CLOSECIRCUIT 21")) == 1;
  }));
  // Must be read before waiting for circuit 22, because the same slot then takes the text of the
  // request timeout.
  EXPECT_EQ(stats->errors.read(), std::string(kRendezvousAcceptanceTimedOut));
  ASSERT_TRUE(eventually([&] {
    const auto lines = fake.lines();
    return std::ranges::count(lines, std::string("CLOSECIRCUIT 22")) == 1;
  }));
  EXPECT_EQ(stats->errors.read(), std::string(kRendezvousTimedOut));

  testing::run_sync(runtime_, monitor.check_presence());
  EXPECT_FALSE(monitor.broken());
  // Runs to completion while the control connection, the fake and the runtime all still exist.
  testing::run_sync(runtime_, monitor.stop());
}

TEST_F(AuthorOnionServiceTest, AServiceMissingFromTorOrTorVanishingIsBroken) {
  FakeTorControl fake(runtime_.executor(), dir_.path() / "control.sock", [&](const std::string& line) {
    // The multi-line form of the reply: data lines after "250+", ended by a lone dot. It names
    // some other service, so ours counts as missing.
    if (line == "GETINFO onions/current") return std::string("250+onions/current=\r\nsomeoneelse\r\n.\r\n250 OK\r\n");
    return std::string("250 OK\r\n");
  });
  auto control = connect(fake);
  ASSERT_TRUE(control);
  auto stats = std::make_shared<author_service::OnionRequestStats>();
  OnionServiceMonitor monitor(runtime_.executor(), control, onion_service_address(seed_.view()), stats);
  // Running first, as a healthy service would be.
  const std::string id = service_id_of(seed_);
  for (int circ = 1; circ <= 3; ++circ) {
    fake.push("650 CIRC " + std::to_string(circ) +
              " BUILT PURPOSE=HS_SERVICE_INTRO HS_STATE=HSSI_ESTABLISHED REND_QUERY=" + id + "\r\n");
  }
  fake.push("650 HS_DESC UPLOAD " + id + " UNKNOWN $D~d\r\n650 HS_DESC UPLOADED " + id + " UNKNOWN $D~d\r\n");
  // push() only queues the events, so the test has to wait until the monitor has taken them in.
  // Without this the later Broken state could not be told from a service that never came up.
  ASSERT_TRUE(eventually([&] {
    const auto status = monitor.status();
    return status.intro_points.state == OnionComponentState::Running &&
           status.publisher.state == OnionComponentState::Running;
  }));
  EXPECT_FALSE(monitor.broken());
  testing::run_sync(runtime_, monitor.check_presence());
  EXPECT_TRUE(monitor.broken());
  // One missing service breaks both components, each with the same reason.
  EXPECT_EQ(monitor.describe(),
            "introduction points: Broken (onion service is no longer running in tor); descriptor publisher: Broken "
            "(onion service is no longer running in tor)");
  // Broken and finished are separate: the service is gone but the control connection is still
  // open. Only dropping that connection finishes the monitor, and it stays broken afterwards.
  EXPECT_FALSE(monitor.finished());
  fake.drop();
  ASSERT_TRUE(eventually([&] { return monitor.finished(); }));
  EXPECT_TRUE(monitor.broken());
  testing::run_sync(runtime_, monitor.stop());
}

}  // namespace
}  // namespace ruded::network
