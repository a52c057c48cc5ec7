// The misbehaving JSON-RPC endpoint of rpc_fault_server.mjs, run by node for a test suite.
#pragma once

#include <string>
#include <string_view>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::wallet::test_nodes {

class FaultServer {
 public:
  FaultServer()
      : process_({"node", ruded::testing::test_dir() + "/native/wallet/rpc_fault_server.mjs"}),
        port_(process_.read_line()) {}
  // "http://127.0.0.1:<port><path>".
  [[nodiscard]] std::string url(std::string_view path) const { return "http://127.0.0.1:" + port_ + std::string(path); }

 private:
  ruded::testing::ChildProcess process_;
  std::string port_;
};

}  // namespace ruded::wallet::test_nodes
