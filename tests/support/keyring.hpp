// A private Secret Service for integration tests: a D-Bus session bus of the test process's
// own, with gnome-keyring's secrets component on it, its files in a temporary directory. The
// user's own bus and keyring are never touched.
//
// One per test process (ctest runs every test case in a process of its own): the first use
// starts the bus and points DBUS_SESSION_BUS_ADDRESS at it for the rest of the process; the
// bus and the daemon die with the process. The bus activates nothing (no service files), so a
// stopped keyring daemon stays absent and no unlock prompt can ever appear.
//
// Tests move the keyring between three states; secret_tool() is a second, independent client;
// environment() hands the same bus to child processes (the application under an end-to-end test).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

class PrivateKeyring {
 public:
  enum class State {
    Unlocked,  // the login collection exists and is unlocked (the default collection)
    Locked,    // the login collection exists but is locked; unlocking needs a prompt, which fails
    Absent,    // no Secret Service on the bus
  };

  // The process's keyring, started on first call in the Unlocked state.
  static PrivateKeyring& instance();

  // Restarts gnome-keyring-daemon as the state requires; the stored items survive.
  void set_state(State state);
  [[nodiscard]] State state() const { return state_; }

  [[nodiscard]] const std::string& bus_address() const { return bus_address_; }
  // "NAME=value" entries that put a child process on this bus and keyring.
  [[nodiscard]] std::vector<std::string> environment() const;
  // Runs secret-tool (libsecret-tools) against this keyring.
  [[nodiscard]] ProcessResult secret_tool(const std::vector<std::string>& args, const std::string& input = {}) const;

  // The login keyring's password.
  static constexpr const char* kPassword = "ruded-test-keyring";

 private:
  PrivateKeyring();
  void start_daemon(bool unlock);
  void stop_daemon();
  void wait_for_service(bool present) const;
  void clean_up();

  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string bus_address_;
  State state_ = State::Absent;
};

}  // namespace ruded::testing
