// An anvil node (the npm package's binary) on 127.0.0.1 with a chain ID of the test's choice,
// for the wallet's tests against a real EVM node. Silent (nobody reads its log), on a port
// that was free a moment before; stopped with the test. Its persisted states go to a directory
// of its own, removed with it: by default anvil keeps them under ~/.foundry/anvil/tmp and a
// stopped node leaves them behind (gigabytes after a few runs of the history tests).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::wallet::test_nodes {

class AnvilNode {
 public:
  explicit AnvilNode(std::uint64_t chain_id) : AnvilNode(chain_id, free_port()) {}
  // On a given port, which the caller found free (a build's fixed test endpoint); with more
  // of anvil's options (a genesis file with `--init`: a chain that starts at a high block).
  AnvilNode(std::uint64_t chain_id, int port, const std::vector<std::string>& more = {})
      : port_(port), process_(arguments(chain_id, port, cache_.path().string(), more)) {
    for (int i = 0; i < 300; ++i) {
      if (accepts()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("anvil did not start");
  }
  AnvilNode(std::uint64_t chain_id, const std::vector<std::string>& more) : AnvilNode(chain_id, free_port(), more) {}
  // "http://127.0.0.1:<port>/".
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Whether something accepts connections on the port now.
  [[nodiscard]] static bool in_use(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
  }

 private:
  static std::vector<std::string> arguments(std::uint64_t chain_id, int port, const std::string& cache_path,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> args{ruded::testing::source_dir() + "/node_modules/.bin/anvil",
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(port),
                                  "--chain-id",
                                  std::to_string(chain_id),
                                  "--accounts",
                                  "1",
                                  "--cache-path",
                                  cache_path,
                                  "--silent"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(fd);
      throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
  }
  [[nodiscard]] bool accepts() const { return in_use(port_); }

  int port_;
  ruded::testing::TempDir cache_;  // before the process: it outlives the node
  ruded::testing::ChildProcess process_;
};

}  // namespace ruded::wallet::test_nodes
