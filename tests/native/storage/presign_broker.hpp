// The presign broker of presign_broker.mjs over s3rver, run by node for a test suite: its
// storage gate and its two brokers (on 127.0.0.1 and 127.0.0.2), listening once built.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::storage::test_servers {

class PresignBroker {
 public:
  // s3rver keeps its bucket in `directory`; `token` is the bearer token the brokers ask for.
  // Its copies here are wiped once the child has it.
  PresignBroker(const std::filesystem::path& directory, std::string token) {
    std::vector<std::string> argv = {"node", ruded::testing::test_dir() + "/native/storage/presign_broker.mjs",
                                     directory.string(), std::move(token)};
    process_ = std::make_unique<ruded::testing::ChildProcess>(argv);
    crypto::wipe_string(argv.back());
    std::string line;
    // Lines before it are the runtime's warnings.
    for (int i = 0; i < 50 && !line.starts_with("ports "); ++i) line = process_->read_line(std::chrono::seconds(60));
    std::istringstream ports(line);
    std::string word;
    ports >> word >> gate_port_ >> local_port_ >> remote_port_;
  }

  [[nodiscard]] const std::string& gate_port() const { return gate_port_; }
  [[nodiscard]] const std::string& local_port() const { return local_port_; }    // the broker on 127.0.0.1
  [[nodiscard]] const std::string& remote_port() const { return remote_port_; }  // the broker on 127.0.0.2

 private:
  std::unique_ptr<ruded::testing::ChildProcess> process_;
  std::string gate_port_;
  std::string local_port_;
  std::string remote_port_;
};

}  // namespace ruded::storage::test_servers
