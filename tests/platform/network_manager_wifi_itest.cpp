// The unmetered Wi-Fi check against python-dbusmock's NetworkManager on a private bus.
#include "platform/network_manager_wifi.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "support/process.hpp"

namespace ruded::platform {
namespace {

using ruded::testing::ChildProcess;
using ruded::testing::run_process;

// Each test gets a message bus of its own, and the check under test is steered to it through
// DBUS_SYSTEM_BUS_ADDRESS. The bus has to outlive the mock, which is a client of it.
class NetworkManagerWifiTest : public ::testing::Test {
 protected:
  NetworkManagerWifiTest() {
    // The daemon stays in the foreground so that it remains the child held here, and it prints its
    // address on standard output, where the next statement reads it.
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    address_ = bus_->read_line();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~NetworkManagerWifiTest() override {
    // The mock goes first, while the bus it is connected to still runs.
    mock_.reset();
    bus_.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void start_network_manager(const std::string& type, std::uint32_t metered) {
    mock_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "networkmanager"},
        ruded::testing::ProcessOptions{.input = {}, .env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, .timeout = {}});
    // Wait until the mock owns its name, then give it the two properties.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Adding the property doubles as the readiness probe, since the call fails until the mock
      // answers under its name. After 100 failed tries, with 100 ms between them, the loop just
      // ends and the Metered assertion below reports the failure.
      if (add("PrimaryConnectionType", "<'" + type + "'>")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The value is GVariant text, so 2 becomes <uint32 2>; without the type word it would be read
    // as a signed int32.
    ASSERT_TRUE(add("Metered", "<uint32 " + std::to_string(metered) + ">"));
  }

  bool add(const std::string& name, const std::string& value) {
    const auto result =
        run_process({"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.NetworkManager",
                     "--object-path", "/org/freedesktop/NetworkManager", "--method",
                     "org.freedesktop.DBus.Mock.AddProperty", "org.freedesktop.NetworkManager", name, value},
                    {.input = {}, .env = {}, .timeout = std::chrono::seconds(10)});
    return result.exit_code == 0;
  }

  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> mock_;
  std::string address_;
};

struct WifiCase {
  std::string type;
  std::uint32_t metered;
  bool unmetered_wifi;
};

// Both conditions must hold: ratings 2 and 4 count on 802-11-wireless, yet ethernet with 2 and gsm
// with 4 give false.
TEST_F(NetworkManagerWifiTest, OnlyWifiRatedUnmeteredCounts) {
  const WifiCase cases[] = {
      {"802-11-wireless", 2, true},
      {"802-11-wireless", 4, true},
      {"802-11-wireless", 1, false},
      {"802-11-wireless", 3, false},
      {"802-11-wireless", 0, false},
      {"802-3-ethernet", 2, false},
      {"gsm", 4, false},
  };
  for (const auto& c : cases) {
    start_network_manager(c.type, c.metered);
    const auto answer = NetworkManagerWifiCheck().is_unmetered_wifi();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.unmetered_wifi) << c.type << " metered " << c.metered;
    // Ends this mock before the next row starts one; otherwise the new process would start while
    // the old one still owned the bus name.
    mock_.reset();
  }
}

// The bus runs but no mock was started, so the name has no owner. That must come back as an error,
// not as a plain "no".
TEST_F(NetworkManagerWifiTest, WithoutNetworkManagerTheAnswerIsAnError) {
  const auto answer = NetworkManagerWifiCheck().is_unmetered_wifi();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("NetworkManager did not answer: ")) << answer.error();
}

}  // namespace
}  // namespace ruded::platform
