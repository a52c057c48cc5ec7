/*
 * Checks which endpoints the wallet agrees to open and the exact texts of its request body and
 * errors, without sending anything: no runtime or server is involved. Opening parses the URL,
 * applies the rules for scheme, host, chain and token, and returns either an endpoint or a
 * refusal. The cases go through the ERC-20 opener, followed by a few for the native-SEI and
 * general ones, whose refusals are worded differently.
 */
#include "native/wallet/evm_rpc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::wallet {
namespace {

TEST(EvmRpcOpenTest, EndpointsAreAdmittedByTheUrlRule) {
  const std::string token = "0x" + std::string(20, 'A') + std::string(20, 'b');
  const std::string refused = "invalid protocol object: invalid EVM wallet RPC, chain ID, or token";
  struct Case {
    std::string url;
    std::uint64_t chain;
    std::string token;
    std::string expected;  // the serialised URL, or the refusal
  };
  const Case cases[] = {
      {"https://rpc.example/v1", 1, token, "https://rpc.example/v1"},
      {"HTTP://LOCALHOST:8545", 1, token, "http://localhost:8545/"},
      {"http://127.1:8545", 1, token, "http://127.0.0.1:8545/"},
      {"http://[0:0::1]:8545/", 1, token, "http://[::1]:8545/"},
      {"  http://localhost\t:8545/ ", 1, token, "http://localhost:8545/"},
      {"http://127.0.0.1\\@example.org/", 1, token, "http://127.0.0.1/@example.org/"},  // "\\" is "/"
      {"http://localhost./", 1, token, refused},
      {"http://10.0.0.1/", 1, token, refused},
      {"http://192.168.1.1/", 1, token, refused},
      {"ws://localhost/", 1, token, refused},
      {"https://user@rpc.example/", 1, token, refused},
      {"https://:pw@rpc.example/", 1, token, refused},
      {"https://rpc.example/", 0, token, refused},
      {"https://rpc.example/", 1, "0X" + token.substr(2), refused},
      {"https://rpc.example/", 1, token.substr(0, 41), refused},
      {"https://rpc.example/", 1, token + "0", refused},
      {"not a url", 1, token, "invalid protocol object: invalid EVM wallet RPC URL"},
      {"https://exa mple/", 1, token, "invalid protocol object: invalid EVM wallet RPC URL"},
  };
  for (const auto& c : cases) {
    auto endpoint = open_evm_wallet_rpc(c.url, c.chain, c.token);
    EXPECT_EQ(endpoint ? endpoint->target.url.href() : endpoint.error().display(), c.expected) << c.url;
    if (endpoint) {
      EXPECT_EQ(endpoint->target.rpc_url, c.url);
      // The token is held in lower case, whatever case it came in.
      EXPECT_EQ(endpoint->token_address, "0x" + std::string(20, 'a') + std::string(20, 'b'));
    }
  }
  EXPECT_EQ(open_native_sei_wallet_rpc("ftp://localhost/", 1329).error().display(),
            "invalid protocol object: invalid native-SEI wallet RPC or chain ID");
  EXPECT_EQ(open_native_sei_wallet_rpc("https://rpc.example/", 0).error().display(),
            "invalid protocol object: invalid native-SEI wallet RPC or chain ID");
  EXPECT_EQ(open_native_sei_wallet_rpc("//x", 1329).error().display(),
            "invalid protocol object: invalid native-SEI wallet RPC URL");
  // The general opener takes the refusal's wording from its caller.
  EXPECT_EQ(open_payment_rpc_endpoint("http://example.org/", "caller's words").error().display(),
            "invalid protocol object: caller's words");
}

TEST(EvmRpcOpenTest, BodiesAreCompact) {
  EXPECT_EQ(rpc_request_body("eth_chainId", "[]"), R"({"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]})");
  // Both helpers turn an optional into a result: an empty one becomes the error, a filled one
  // passes its value through, as the 5 below does.
  EXPECT_EQ(evm_fee_estimate_overflow<int>(std::nullopt).error().display(),
            "payment is not final: EVM fee estimate overflows");
  EXPECT_EQ(*err_receipt_without_status<int>(5), 5);
}

}  // namespace
}  // namespace ruded::wallet
