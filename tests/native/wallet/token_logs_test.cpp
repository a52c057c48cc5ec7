/*
 * Checks two readers that turn a node's JSON into wallet history rows, one for ERC-20 transfer
 * logs and one for plain native transfers. The table tests start from a well-formed incoming
 * transfer, let a case edit the JSON, serialise it, parse it again through JsonDocument and
 * compare one line of text with the expected row or error message. Flattening the result to text
 * lets a single string cover direction, counterparty, amount, block, confirmations and hash. The
 * last test takes both readers' confirmation count to the edge of 64 bits.
 */
#include "native/wallet/token_logs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>

#include "native/records/cbor_decoder.hpp"

namespace ruded::wallet {
namespace {

using nlohmann::json;

const std::string kWallet = "0xaaaa111111111111111111111111111111111111";
// The same address as kWallet with its hex letters raised, for the cases which show that the
// wallet is recognised whatever the case of its digits.
const std::string kWalletUpper = "0xAAAA111111111111111111111111111111111111";
const std::string kOther = "0xbbbb222222222222222222222222222222222222";
// Lower-case, while incoming_log() carries the same contract in mixed case, so even the unedited
// log is accepted only if the contracts are compared without regard to case.
const std::string kToken = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
const std::string kHash = "0x" + std::string(64, 'a');

// Pads an address to a 32-byte topic: 24 zeros plus the 40 digits left after dropping "0x" make 64
// digits. The address must therefore come with its prefix.
std::string topic_of(std::string_view address) { return "0x" + std::string(24, '0') + std::string(address.substr(2)); }

// The baseline that the cases edit: kOther pays kWallet. The data word is 61 zeros and "3e8", 64
// digits in all, which reads as 1000; block 0x10 is 16 and the log index is 2.
json incoming_log() {
  return {{"address", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"},
          {"topics", {std::string(kTransferTopic), topic_of(kOther), topic_of(kWallet)}},
          {"data", "0x" + std::string(61, '0') + "3e8"},
          {"blockNumber", "0x10"},
          {"transactionHash", kHash},
          {"logIndex", "0x2"},
          {"removed", false}};
}

// "<direction> <counterparty> <amount> <block> <confirmations> <hash>", numbers in decimal.
std::string row_of(const WalletHistoryTransfer& transfer) {
  return std::string(transfer.outgoing ? "outgoing" : "incoming") + " " + transfer.counterparty + " " +
         records::decimal(transfer.amount) + " " + std::to_string(transfer.block_number) + " " +
         std::to_string(transfer.confirmations) + " " + transfer.transaction_hash;
}

// The row and " <index>", or the error.
std::string read_log(const json& log, std::uint64_t latest = 0x1b) {
  // The text comes from dump(), so it is well-formed JSON and the parse result is used unchecked;
  // what a case breaks is the shape of the log, not the syntax.
  auto document = records::JsonDocument::parse(log.dump());
  auto parsed = parse_token_transfer_log(document->root(), kToken, kWallet, latest);
  if (!parsed) return parsed.error().message();
  // The hash is held both beside the transfer and inside it, and the row shows just the inner one,
  // so the two are compared here.
  EXPECT_EQ(parsed->transaction_hash, parsed->transfer.transaction_hash);
  return row_of(parsed->transfer) + " " + std::to_string(parsed->log_index);
}

// A log with several faults reports the first check it fails, so the expected messages also pin
// the order of the checks. Reordering them in the reader can change which message a broken log
// gets.
TEST(TokenLogsTest, TransferLogsAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string expected;
  };
  // The default latest block 0x1b is 27 and the log is in block 16, so the count is 27 - 16 + 1 =
  // 12: the transfer's own block counts as the first confirmation.
  const std::string read = "incoming " + kOther + " 1000 16 12 " + kHash + " 2";
  const std::string upper_hash = "0x" + std::string(64, 'A');
  // Only a JSON true marks a log as removed; null, the text "true" or no member at all leaves it
  // readable. The event topic must match in lower case, whereas addresses and hashes may be
  // upper-case and come out lower-case. A payment from the wallet to itself counts as outgoing. At
  // the limits, a block of "0x1" and 16 zeros is 2^64, one too many for 64 bits, and 32 f digits
  // give 2^128 - 1, the largest amount accepted.
  const Case cases[] = {
      {"as sent", [](json&) {}, read},
      {"no removed", [](json& l) { l.erase("removed"); }, read},
      {"removed null", [](json& l) { l["removed"] = nullptr; }, read},
      {"removed text", [](json& l) { l["removed"] = "true"; }, read},
      {"removed", [](json& l) { l["removed"] = true; }, "RPC returned a removed token log"},
      {"removed and broken",
       [](json& l) {
         // Replaces the whole log, leaving no contract, topics or hash. The removed message still
         // comes back, so that check runs before the others.
         l = {{"removed", true}};
       },
       "RPC returned a removed token log"},
      {"not an object", [](json& l) { l = json::array(); }, "RPC token log has an invalid contract"},
      {"no contract", [](json& l) { l.erase("address"); }, "RPC token log has an invalid contract"},
      {"short contract", [](json& l) { l["address"] = kToken.substr(0, 41); }, "RPC token log has an invalid contract"},
      {"other contract", [](json& l) { l["address"] = kOther; }, "RPC token log is for a different contract"},
      {"two topics", [](json& l) { l["topics"].erase(2); }, "RPC token log has invalid topics"},
      {"indexed amount", [](json& l) { l["topics"].push_back(topic_of(kOther)); }, "RPC token log has invalid topics"},
      {"topics object", [](json& l) { l["topics"] = json::object(); }, "RPC token log has invalid topics"},
      {"upper-case topic",
       [](json& l) { l["topics"][0] = "0xDDF252AD1BE2C89B69C2B068FC378DAA952BA7F163C4A11628F55A4DF523B3EF"; },
       "RPC token log is not an ERC-20 transfer"},
      {"approval topic",
       [](json& l) { l["topics"][0] = "0x8c5be1e5ebec7d5bd14f71427d1e84f3dd0314c0f7b2291e5b200ac8c7c3b925"; },
       "RPC token log is not an ERC-20 transfer"},
      {"dirty topic", [](json& l) { l["topics"][1] = "0x1" + std::string(topic_of(kOther)).substr(3); },
       "RPC token log has an invalid address topic"},
      {"short topic", [](json& l) { l["topics"][2] = kWallet; }, "RPC token log has an invalid address topic"},
      {"numeric topic", [](json& l) { l["topics"][2] = 5; }, "RPC token log has an invalid address topic"},
      {"strangers", [](json& l) { l["topics"][2] = topic_of(kOther); }, "RPC token log does not involve the wallet"},
      {"outgoing", [](json& l) { std::swap(l["topics"][1], l["topics"][2]); },
       "outgoing " + kOther + " 1000 16 12 " + kHash + " 2"},
      {"to itself", [](json& l) { l["topics"][1] = topic_of(kWallet); },
       "outgoing " + kWallet + " 1000 16 12 " + kHash + " 2"},
      {"upper-case parties",
       [](json& l) { l["topics"][1] = "0x" + std::string(24, '0') + "ABCDEF0123456789ABCDEF0123456789ABCDEF01"; },
       "incoming 0xabcdef0123456789abcdef0123456789abcdef01 1000 16 12 " + kHash + " 2"},
      {"upper-case wallet", [](json& l) { l["topics"][2] = topic_of(kWalletUpper); }, read},
      {"upper-case hash", [upper_hash](json& l) { l["transactionHash"] = upper_hash; }, read},
      {"short hash", [](json& l) { l["transactionHash"] = "0x12"; }, "RPC token log has an invalid transaction hash"},
      {"no hash", [](json& l) { l.erase("transactionHash"); }, "RPC token log has an invalid transaction hash"},
      {"no block", [](json& l) { l.erase("blockNumber"); }, "RPC token log has no block number"},
      {"null block", [](json& l) { l["blockNumber"] = nullptr; }, "RPC returned an invalid token log block number"},
      {"empty block", [](json& l) { l["blockNumber"] = "0x"; }, "RPC returned an invalid token log block number"},
      {"wide block", [](json& l) { l["blockNumber"] = "0x1" + std::string(16, '0'); },
       "RPC token log block number exceeds u64"},
      {"latest block", [](json& l) { l["blockNumber"] = "0x1b"; }, "incoming " + kOther + " 1000 27 1 " + kHash + " 2"},
      {"ahead", [](json& l) { l["blockNumber"] = "0x1c"; }, "RPC token log is ahead of the latest block"},
      {"no index", [](json& l) { l.erase("logIndex"); }, "RPC token log has no index"},
      {"number index", [](json& l) { l["logIndex"] = 2; }, "RPC returned an invalid token log index"},
      {"no amount", [](json& l) { l.erase("data"); }, "RPC token log has no amount"},
      {"zero amount", [](json& l) { l["data"] = "0x" + std::string(64, '0'); },
       "incoming " + kOther + " 0 16 12 " + kHash + " 2"},
      {"largest amount", [](json& l) { l["data"] = "0x" + std::string(32, '0') + std::string(32, 'f'); },
       "incoming " + kOther + " 340282366920938463463374607431768211455 16 12 " + kHash + " 2"},
      {"amount beyond 128 bits", [](json& l) { l["data"] = "0x" + std::string(31, '0') + "1" + std::string(32, '0'); },
       "RPC token transfer amount exceeds u128"},
  };
  for (const auto& c : cases) {
    // A fresh log for each case keeps one edit from leaking into the next.
    json log = incoming_log();
    c.change(log);
    EXPECT_EQ(read_log(log), c.expected) << c.name;
  }
}

// The value 0xde0b6b3a7640000 is 10^18 wei, one whole coin. No block number is included, because
// the native reader takes the block as an argument.
json native_transaction() {
  return {{"from", kOther}, {"to", kWallet}, {"value", "0xde0b6b3a7640000"}, {"hash", kHash}, {"input", "0x"}};
}

std::string read_native(const json& transaction, std::uint64_t block = 0x10, std::uint64_t latest = 0x1b) {
  auto document = records::JsonDocument::parse(transaction.dump());
  auto parsed = parse_native_transfer(document->root(), kWallet, block, latest);
  if (!parsed) return parsed.error().message();
  // Success has two forms here: the outer result says the transaction could be read, and the
  // optional inside it is empty when there is nothing to show for this wallet.
  if (!*parsed) return "nothing";
  return row_of(**parsed);
}

TEST(TokenLogsTest, NativeTransfersOfTheWalletAreKeptAndOthersSkipped) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string expected;
  };
  const std::string read = "incoming " + kOther + " 1000000000000000000 16 12 " + kHash;
  // Skipping and failing are kept apart. A missing or malformed recipient, a stranger's payment or
  // a zero value gives "nothing", while a bad sender, value or hash is an error. The value is
  // judged before the hash, so a zero-value transaction with a broken hash is still skipped
  // quietly.
  const Case cases[] = {
      {"as sent", [](json&) {}, read},
      {"upper-case sender and hash",
       [](json& t) {
         // "BBBB" and 36 twos make the 40 digits of kOther in upper case, so the row must come out
         // the same as for the unedited transaction.
         t["from"] = "0xBBBB" + std::string(36, '2');
         t["to"] = kWalletUpper;
         t["hash"] = "0x" + std::string(64, 'A');
       },
       read},
      {"strangers", [](json& t) { t["to"] = kOther; }, "nothing"},
      {"outgoing", [](json& t) { std::swap(t["from"], t["to"]); },
       "outgoing " + kOther + " 1000000000000000000 16 12 " + kHash},
      {"to itself", [](json& t) { t["from"] = kWallet; },
       "outgoing " + kWallet + " 1000000000000000000 16 12 " + kHash},
      {"contract creation", [](json& t) { t["from"] = kWallet, t["to"] = nullptr; }, "nothing"},
      {"no recipient", [](json& t) { t["from"] = kWallet, t.erase("to"); }, "nothing"},
      {"malformed recipient", [](json& t) { t["from"] = kWallet, t["to"] = "0x12"; }, "nothing"},
      {"short sender", [](json& t) { t["from"] = kOther.substr(0, 41); },
       "RPC native history transaction has an invalid sender"},
      {"no sender", [](json& t) { t.erase("from"); }, "RPC native history transaction has an invalid sender"},
      {"no value", [](json& t) { t.erase("value"); }, "RPC native history transaction has no value"},
      {"bad value", [](json& t) { t["value"] = "1"; }, "RPC returned an invalid native transfer amount"},
      {"zero value", [](json& t) { t["value"] = "0x0"; }, "nothing"},
      {"zero value, bad hash", [](json& t) { t["value"] = "0x00", t["hash"] = 1; }, "nothing"},
      {"bad hash", [](json& t) { t["hash"] = kHash + "0"; }, "RPC native history transaction has an invalid hash"},
  };
  for (const auto& c : cases) {
    json transaction = native_transaction();
    c.change(transaction);
    EXPECT_EQ(read_native(transaction), c.expected) << c.name;
  }
  // A transfer in the latest block itself has 27 - 27 + 1 = 1 confirmation; one block further on
  // it is refused instead of giving zero.
  EXPECT_EQ(read_native(native_transaction(), 0x1b, 0x1b), "incoming " + kOther + " 1000000000000000000 27 1 " + kHash);
  EXPECT_EQ(read_native(native_transaction(), 0x1c, 0x1b),
            "RPC native history transaction is ahead of the latest block");
  // A value that is not an object is skipped, unlike an object without "from", which is an error
  // above.
  EXPECT_EQ(read_native(json::array()), "nothing");
}

// A count that would not fit 64 bits (the latest block the largest number, the transfer in
// block 0) is refused, never wrapped to 0; one block later it fits.
TEST(TokenLogsTest, ACountBeyondSixtyFourBitsIsRefused) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const std::string inconsistent = "RPC returned inconsistent block heights";
  json log = incoming_log();
  log["blockNumber"] = "0x0";
  EXPECT_EQ(read_log(log, kLast), inconsistent);
  log["blockNumber"] = "0x1";
  // With the latest block at 2^64 - 1, block 1 gives (2^64 - 1) - 1 + 1 = 2^64 - 1, the largest
  // count that fits; block 0 would need 2^64.
  EXPECT_EQ(read_log(log, kLast), "incoming " + kOther + " 1000 1 " + std::to_string(kLast) + " " + kHash + " 2");
  EXPECT_EQ(read_native(native_transaction(), 0, kLast), inconsistent);
  EXPECT_EQ(read_native(native_transaction(), 1, kLast),
            "incoming " + kOther + " 1000000000000000000 1 " + std::to_string(kLast) + " " + kHash);
}

}  // namespace
}  // namespace ruded::wallet
