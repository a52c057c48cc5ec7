// A private Tor network on loopback for a test suite (shared/tools/tor-testnet): started once
// with this process as its owner, so it ends with the process even when the suite is killed,
// and stopped when the object goes. client_torrc() is the file whose lines make any tor a
// client of that network; error() is empty once the network is usable.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

// The tool beside the repository, when this machine has it.
inline std::optional<std::filesystem::path> tor_testnet_tool() {
  for (const std::filesystem::path& candidate :
       {std::filesystem::path(ruded::testing::source_dir()) / "../shared/tools/tor-testnet",
        std::filesystem::path(ruded::testing::source_dir()) / "../../shared/tools/tor-testnet"}) {
    if (std::filesystem::exists(candidate)) return std::filesystem::weakly_canonical(candidate);
  }
  return std::nullopt;
}

class PrivateTorNetwork {
 public:
  PrivateTorNetwork(std::filesystem::path tool, std::filesystem::path dir)
      : tool_(std::move(tool)), dir_(std::move(dir)) {
    using namespace std::chrono_literals;
    const auto started =
        run_process({"/usr/bin/python3", tool_.string(), "start", dir_.string(), "--owner", std::to_string(::getpid())},
                    {.input = "", .env = {}, .timeout = 240s});
    std::istringstream lines(started.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("client_torrc=")) client_torrc_ = line.substr(13);
    }
    error_ = started.exit_code == 0 && !client_torrc_.empty() ? "" : started.err;
  }
  ~PrivateTorNetwork() {
    using namespace std::chrono_literals;
    (void)run_process({"/usr/bin/python3", tool_.string(), "stop", dir_.string()},
                      {.input = "", .env = {}, .timeout = 60s});
  }
  PrivateTorNetwork(const PrivateTorNetwork&) = delete;
  PrivateTorNetwork& operator=(const PrivateTorNetwork&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& client_torrc() const { return client_torrc_; }
  [[nodiscard]] std::string include_line() const { return "%include " + client_torrc_ + "\n"; }

 private:
  std::filesystem::path tool_;
  std::filesystem::path dir_;
  std::string client_torrc_;
  std::string error_;
};

// One network for a whole suite: start() in SetUpTestSuite (nothing without the tool),
// get() in the tests (null then), stop() in TearDownTestSuite.
class SuiteTorNetwork {
 public:
  void start() {
    const auto tool = tor_testnet_tool();
    if (!tool) return;
    dir_.emplace();
    network_.emplace(*tool, dir_->path() / "net");
  }
  void stop() {
    network_.reset();
    dir_.reset();
  }
  [[nodiscard]] PrivateTorNetwork* get() { return network_ ? &*network_ : nullptr; }

 private:
  std::optional<TempDir> dir_;
  std::optional<PrivateTorNetwork> network_;
};

}  // namespace ruded::testing
