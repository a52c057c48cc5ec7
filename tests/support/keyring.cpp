#include "support/keyring.hpp"
#include "support/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ruded::testing {

PrivateKeyring& PrivateKeyring::instance() {
  // Never destroyed: GIO ends a process whose session bus goes away (exit-on-close), so the bus
  // must outlive everything in this process. It dies with the process (see ChildProcess); at
  // exit only the keyring daemon is stopped and the files are removed.
  static PrivateKeyring* const keyring = [] {
    auto* created = new PrivateKeyring();
    std::atexit([] { instance().clean_up(); });
    return created;
  }();
  return *keyring;
}

void PrivateKeyring::clean_up() {
  try {
    stop_daemon();
  } catch (const std::exception&) {
    // Exiting anyway: the daemon dies with the process.
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_.path(), ignored);  // the running bus keeps its unlinked socket
}

PrivateKeyring::PrivateKeyring() {
  for (const char* sub : {"home", "data", "runtime"}) std::filesystem::create_directories(dir_.path() / sub);
  std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
  std::string config = read_file(std::filesystem::path(ruded::testing::test_dir()) / "support" / "keyring-bus.conf");
  config.replace(config.find("@SOCKET@"), 8, (dir_.path() / "bus").string());
  write_file(dir_.path() / "bus.conf", config);

  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (dir_.path() / "bus.conf").string()});
  bus_address_ = bus_->read_line();
  // From here on libsecret, GIO and secret-tool in this process talk to the private bus only.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  set_state(State::Unlocked);
}

std::vector<std::string> PrivateKeyring::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
}

ProcessResult PrivateKeyring::secret_tool(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.input = input;
  options.env = environment();
  options.timeout = std::chrono::seconds(30);
  return run_process(argv, options);
}

void PrivateKeyring::set_state(State state) {
  if (state == state_) return;
  stop_daemon();
  if (state == State::Locked && !std::filesystem::exists(dir_.path() / "data" / "keyrings" / "login.keyring")) {
    start_daemon(true);  // the login keyring is created on the first unlock
    stop_daemon();
  }
  if (state != State::Absent) start_daemon(state == State::Unlocked);
  state_ = state;
}

void PrivateKeyring::start_daemon(bool unlock) {
  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  ProcessOptions options;
  if (unlock) {
    argv.emplace_back("--unlock");
    options.input = kPassword;  // read from stdin up to its end
  }
  options.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                 "HOME=" + (dir_.path() / "home").string(),
                 "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                 "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(),
                 "DISPLAY=",
                 "WAYLAND_DISPLAY="};
  daemon_ = std::make_unique<ChildProcess>(argv, options);
  wait_for_service(true);
}

void PrivateKeyring::stop_daemon() {
  if (!daemon_) return;
  daemon_->stop();
  daemon_.reset();
  wait_for_service(false);
}

void PrivateKeyring::wait_for_service(bool present) const {
  ProcessOptions options;
  options.env = environment();
  options.timeout = std::chrono::seconds(10);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto reply = run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "string:org.freedesktop.secrets"},
                                   options);
    if (reply.exit_code == 0 && (reply.out.find("boolean true") != std::string::npos) == present) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error(present ? "gnome-keyring-daemon did not appear on the test bus"
                                   : "gnome-keyring-daemon did not leave the test bus");
}

}  // namespace ruded::testing
