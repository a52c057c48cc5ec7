// The wallet history tests' ERC-20: the payment tests' token (payment/eip3009_token.sol:
// open mint, transfer, Transfer events), compiled by npm solc when first asked for, and the
// calldata of its calls.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "native/crypto/keccak256.hpp"
#include "native/encoding/hex.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::wallet::test_nodes {

// "0x" and the contract's runtime code, to be placed with anvil_setCode.
inline const std::string& history_token_runtime_code() {
  static const std::string code = [] {
    const std::string dir = ruded::testing::test_dir() + "/native/";
    const auto compiled =
        ruded::testing::run_process({"node", dir + "wallet/compile_token.mjs", dir + "payment/eip3009_token.sol"});
    if (compiled.exit_code != 0) throw std::runtime_error("solc failed: " + compiled.err);
    return compiled.out.substr(0, compiled.out.find('\n'));
  }();
  return code;
}

// The 4-byte selector of a function signature, as 8 hex digits.
inline std::string selector(std::string_view signature) {
  const auto digest = crypto::keccak256(as_bytes(signature));
  return encoding::hex_encode(ByteView(digest).first(4));
}

// One ABI word: an address (lower-cased digits) or a number, as 64 hex digits.
inline std::string abi_word(std::string_view hex_digits) {
  std::string digits(hex_digits.starts_with("0x") ? hex_digits.substr(2) : hex_digits);
  for (char& c : digits) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
  return std::string(64 - digits.size(), '0') + digits;
}

}  // namespace ruded::wallet::test_nodes
