// Any node answer through the wallet history's readers: a JSON text read as one token log
// and one block transaction, and, when it is an array, each element as both. No crash and
// no undefined behaviour; whatever is read keeps its promises (lower-case 66-character
// hash, 42-character counterparty, at least one confirmation).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/wallet/token_logs.hpp"

namespace {

constexpr std::string_view kToken = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kWallet = "0x1111111111111111111111111111111111111111";
constexpr std::uint64_t kLatest = 0x20;

bool is_lower_hex_text(std::string_view text, std::size_t size) {
  if (text.size() != size || !text.starts_with("0x")) return false;
  for (const char c : text.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void check(const ruded::wallet::WalletHistoryTransfer& transfer) {
  if (!is_lower_hex_text(transfer.transaction_hash, 66) || !is_lower_hex_text(transfer.counterparty, 42) ||
      transfer.confirmations == 0 || transfer.block_number > kLatest) {
    std::abort();
  }
}

void read(ruded::records::JsonView value) {
  if (const auto log = ruded::wallet::parse_token_transfer_log(value, kToken, kWallet, kLatest)) {
    check(log->transfer);
    if (log->transaction_hash != log->transfer.transaction_hash) std::abort();
  }
  if (const auto transfer = ruded::wallet::parse_native_transfer(value, kWallet, 0x10, kLatest); transfer && *transfer) {
    check(**transfer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document =
      ruded::records::JsonDocument::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const auto root = document->root();
  read(root);
  if (root.is(ruded::records::JsonView::Kind::Array)) {
    for (const auto element : root.elements()) read(element);
  }
  return 0;
}
