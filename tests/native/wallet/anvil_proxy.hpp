// The rewriting, delaying JSON-RPC proxy of anvil_proxy.mjs in front of a node, run by node
// for a test. Its rules are set through the proxy's own method "proxy_setRules".
#pragma once

#include <string>
#include <string_view>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::wallet::test_nodes {

class AnvilProxy {
 public:
  explicit AnvilProxy(const std::string& upstream_url)
      : process_({"node", ruded::testing::test_dir() + "/native/wallet/anvil_proxy.mjs", upstream_url}),
        port_(process_.read_line()) {}
  // "http://127.0.0.1:<port>/".
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + port_ + "/"; }

 private:
  ruded::testing::ChildProcess process_;
  std::string port_;
};

}  // namespace ruded::wallet::test_nodes
