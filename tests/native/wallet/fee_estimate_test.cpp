// The fee answers read in their order, and the balanceOf call data.
#include "native/wallet/fee_estimate.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "native/records/cbor_decoder.hpp"
#include "native/wallet/wallet_balances.hpp"

namespace ruded::wallet {
namespace {

// The value carries the shared document along with its root view, so the view still has its text
// after this function returns. `json` must parse: the result is dereferenced unchecked.
RpcValue value(const std::string& json) {
  auto document = std::make_shared<const records::JsonDocument>(*records::JsonDocument::parse(json));
  return {document, document->root()};
}

// The rows pin the fee rule, max fee = max(2 * price, priority): price 10 with priority 21 gives
// 21, with priority 20 gives 20. They also pin the order of reading: with a bad gas answer in the
// same row, a bad price or priority fee is still the failure reported.
TEST(FeeAnswersTest, AreReadInOrderAndChecked) {
  // 2^127, the smallest price whose double no longer fits in 128 bits.
  const std::string two127 = "\"0x8" + std::string(31, '0') + "\"";
  // 2^127 - 1, the largest price that can be doubled: the result is 2^128 - 2. With a gas limit of
  // 1 the total cost still fits, with 2 it overflows, which is a separate failure.
  const std::string below = "\"0x7" + std::string(31, 'f') + "\"";
  const struct {
    std::string gas, price, priority;
    std::string expected;  // "max/priority/gas" or the failure
  } cases[] = {
      {"\"0x5208\"", "\"0xa\"", "\"0x1\"", "20/1/21000"},
      {"\"0x5208\"", "\"0xa\"", "\"0x15\"", "21/21/21000"},  // the priority fee above twice the price
      {"\"0x5208\"", "\"0xa\"", "\"0x14\"", "20/20/21000"},
      {"\"0x1\"", "\"0x" + std::string(40, '0') + "1\"", "\"0x0\"", "2/0/1"},
      {"\"0x1\"", below, "\"0x0\"", "340282366920938463463374607431768211454/0/1"},
      {"\"0x1\"", two127, "\"0x0\"", "payment is not final: RPC gas price overflows"},
      {"\"0x5208\"", "\"0x0\"", "\"0x0\"", "payment is not final: invalid EVM fee estimate"},
      {"\"0x0\"", "\"0x1\"", "\"0x1\"", "payment is not final: invalid EVM fee estimate"},
      {"\"0x10000000000000000\"", "\"0x1\"", "\"0x1\"", "payment is not final: RPC gas estimate exceeds u64"},
      {"\"0x2\"", below, "\"0x0\"", "payment is not final: EVM fee estimate overflows"},
      {"\"0x\"", "\"0X1\"", "5", "payment is not final: RPC returned an invalid gas price"},
      {"\"0x\"", "\"0x1\"", "5", "payment is not final: RPC returned an invalid priority fee"},
      {"\"0x\"", two127, "\"0x1\"", "payment is not final: RPC gas price overflows"},
      {"\"0x\"", "\"0x1\"", "\"0x1\"", "payment is not final: RPC returned an invalid gas estimate"},
  };
  for (const auto& c : cases) {
    auto fee = detail::read_fee_answers(value(c.gas), value(c.price), value(c.priority));
    const std::string got = fee ? records::decimal(fee->max_fee_per_gas_wei) + "/" +
                                      records::decimal(fee->max_priority_fee_per_gas_wei) + "/" +
                                      std::to_string(fee->gas_limit)
                                : fee.error().display();
    EXPECT_EQ(got, c.expected) << c.gas << " " << c.price << " " << c.priority;
  }
}

// 24 zero digits and the 40 of the address fill the 64 digits of one word after the 4-byte
// selector.
TEST(BalanceOfCalldataTest, PadsTheAddressToOneWord) {
  EXPECT_EQ(erc20_balance_of_calldata("0x00112233445566778899aabbccddeeff00112233"),
            "0x70a08231" + std::string(24, '0') + "00112233445566778899aabbccddeeff00112233");
}

}  // namespace
}  // namespace ruded::wallet
