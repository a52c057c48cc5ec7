/*
 * Prepares a signed wallet payment and later broadcasts it, two steps joined by a slot that holds
 * at most one preparation. Preparing reads balances, estimates a fee, builds a plan and signs it;
 * a ready payment goes into the slot with an id and an expiry, while a shortfall empties the slot
 * and is reported as a readiness word, not as an error. Submitting copies the held payment out,
 * checks its bytes, hash and chain, posts it, then drops it. Errors travel as display texts in
 * std::expected.
 */
#include "app/wallet/wallet_send.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "native/clock/unix_clock.hpp"
#include "native/crypto/keccak256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/transfer_token.hpp"
#include "native/http/status_text.hpp"
#include "native/numeric/decimal_text.hpp"
#include "native/payment/wallet_networks.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/json_record.hpp"
#include "native/records/json_writer.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/fee_estimate.hpp"
#include "native/wallet/transfer_plan.hpp"
#include "native/wallet/wallet_balances.hpp"

namespace ruded::app {

namespace {

using View = contract::WalletSendPreparationView;
using Outcome = std::expected<View, std::string>;

// Counted in decoded bytes, not in hex characters: 262,144 bytes are 524,288 hex digits.
constexpr std::uint64_t kSignedTransactionLimit = 262'144;

// What a preparation reached: a readiness word, the fee if one was estimated, the signed
// transaction when ready.
struct Verdict {
  contract::WalletStateView wallet;
  std::string readiness;
  // Empty when the balance alone rules the payment out; a shortfall found later by the plan keeps
  // the fee, so the view can still carry it.
  std::optional<records::UInt128> maximum_fee;
  // Present exactly when readiness is "ready". plan_author_wallet_send_on tests this member, not
  // the word, to decide whether the slot is filled or emptied.
  std::optional<wallet::SignedEvmTransaction> transaction;
};

// Index 0 means nothing is missing. Any value other than 0 and the two named constants reads as
// both token and gas missing.
std::string readiness_word(std::uint8_t index) {
  switch (index) {
    case 0:
      return "ready";
    case wallet::kInsufficientToken:
      return "insufficient_token";
    case wallet::kInsufficientGas:
      return "insufficient_gas";
    default:
      return "insufficient_token_and_gas";
  }
}

// Reaches a verdict for a payment in the native coin, where amount and gas come out of the same
// balance. Being short of funds is a verdict; only failed reads, estimates, plans or signatures
// are errors.
async::awaitable<std::expected<Verdict, std::string>> native_verdict(const wallet::NativeSeiWalletRpc& endpoint,
                                                                     const wallet::PaymentWalletSecret& secret,
                                                                     std::string_view recipient,
                                                                     records::UInt128 amount) {
  auto balances = co_await wallet::load_native_sei_wallet_balances(endpoint, secret);
  if (!balances) co_return std::unexpected(balances.error().display());
  // Checked after the balances are read, so an endpoint failure is reported ahead of a bad
  // recipient.
  if (auto address = wallet::parse_evm_address(recipient); !address) {
    co_return std::unexpected(address.error().display());
  }
  // These copies are needed because the balances are moved into the verdict's view just below,
  // while the estimate and the plan still use them.
  const std::string sender = balances->address;
  const auto chain = balances->chain_id;
  const auto nonce = balances->nonce;
  const auto balance = balances->balance;
  Verdict verdict{native_sei_wallet_state_view(std::move(*balances)), "insufficient_funds", {}, {}};
  // Equality counts as too little: with a balance of 1000, an amount of 1000 stops here without an
  // estimate and 999 goes on.
  if (amount >= balance) co_return verdict;  // the whole balance leaves nothing for gas
  auto fee = co_await wallet::estimate_native_sei_fees(endpoint, sender, recipient, "0x", amount, amount);
  // Only an insufficient-funds error earns the second estimate; any other error is returned below.
  if (!fee && wallet::is_insufficient_funds_error(fee.error())) {
    // The node simulates the payment and refuses it; the gas of a zero-value call is the same.
    fee = co_await wallet::estimate_native_sei_fees(endpoint, sender, recipient, "0x", amount, 0);
  }
  if (!fee) co_return std::unexpected(fee.error().display());
  auto plan = wallet::build_native_sei_transfer_plan(secret, chain, recipient, amount, "0x", nonce, *fee, balance);
  if (!plan) co_return std::unexpected(plan.error().display());
  // Recorded before the shortfall test, so a payment that fails only once the fee is known still
  // reports that fee.
  verdict.maximum_fee = plan->maximum_fee_wei;
  if (plan->insufficient_funds) co_return verdict;
  auto signed_transaction = wallet::sign_native_sei_transfer_plan(secret, *plan);
  if (!signed_transaction) co_return std::unexpected(signed_transaction.error().display());
  verdict.readiness = "ready";
  verdict.transaction = std::move(*signed_transaction);
  co_return verdict;
}

// The token counterpart of native_verdict: the amount is taken from the token balance and the gas
// from the native one, so the two can fall short separately.
async::awaitable<std::expected<Verdict, std::string>> erc20_verdict(const wallet::EvmWalletRpc& endpoint,
                                                                    const wallet::PaymentWalletSecret& secret,
                                                                    std::string_view recipient, records::UInt128 amount,
                                                                    const std::string& calldata) {
  auto balances = co_await wallet::load_evm_wallet_balances(endpoint, secret);
  if (!balances) co_return std::unexpected(balances.error().display());
  // A full copy, since the original's strings are moved into the view on the next line and the
  // address and balances are read again later.
  const payment::EvmWalletBalances read = *balances;
  Verdict verdict{evm_wallet_state_view(std::move(*balances)), "insufficient_token", {}, {}};
  // Equality passes here, unlike in native_verdict, because gas is not paid in the token: with 500
  // tokens, an amount of 500 goes on and 501 stops.
  if (read.token_balance < amount) co_return verdict;
  auto fee = co_await wallet::estimate_evm_transfer_fees(endpoint, read.address, calldata);
  if (!fee) co_return std::unexpected(fee.error().display());
  auto plan = wallet::build_erc20_transfer_plan(secret, read.chain_id, read.token_address, recipient, amount,
                                                read.nonce, *fee, read.native_balance, read.token_balance);
  if (!plan) co_return std::unexpected(plan.error().display());
  verdict.maximum_fee = plan->maximum_fee_wei;
  // Replaces the initial word with the plan's finding. "ready" may be set before signing, because
  // a failed signature returns an error and discards the verdict.
  verdict.readiness = readiness_word(plan->readiness);
  if (plan->readiness != 0) co_return verdict;
  auto signed_transaction = wallet::sign_erc20_transfer_plan(secret, *plan);
  if (!signed_transaction) co_return std::unexpected(signed_transaction.error().display());
  verdict.transaction = std::move(*signed_transaction);
  co_return verdict;
}

// The broadcast's texts on each network family.
struct SendTexts {
  std::string_view invalid_transaction;
  std::string_view hash_mismatch;
  // Ends with an open parenthesis; the caller appends the status text and the closing one.
  std::string_view rejected_over_http;
};
constexpr SendTexts kEvmTexts{"invalid signed EVM transaction", "signed EVM transaction hash does not match its bytes",
                              "RPC rejected the signed EVM transaction over HTTP ("};
constexpr SendTexts kNativeTexts{"invalid signed native-SEI transaction",
                                 "signed native-SEI transaction hash does not match its bytes",
                                 "RPC rejected the signed native-SEI transaction over HTTP ("};

// Puts a local text through the same NativeError display as the core's errors, so the page gets
// one form of message.
std::string not_final(std::string_view detail) { return NativeError::payment_not_final(std::string(detail)).display(); }

// Whether a 2xx answer confirms the hash; anything short of that leaves the fate open.
bool answer_confirms(http::HttpResponse response, std::string_view hash) {
  // Each step that fails gives false: an unreadable answer, one that is not an object, one with an
  // error member, or a result that is not a hash text.
  auto answer = wallet::read_evm_rpc_response(std::move(response));
  if (!answer || !answer->view().is(records::JsonView::Kind::Object)) return false;
  if (answer->view().member("error")) return false;
  const auto result = answer->view().member("result");
  if (!result || !result->is(records::JsonView::Kind::String)) return false;
  const auto text = wallet::checked_evm_hash_text(result->as_string());
  // Only the answer's text is lowered, so the caller must pass a hash that is already lower case.
  return text && wallet::lower_evm_text(*text) == hash;
}

// Broadcasts the held payment if the id matches and it has not expired. It leaves a sent payment
// in the slot; submit_wallet_preparation does the clearing.
async::awaitable<std::expected<WalletSendResult, std::string>> send_prepared_wallet_transaction(
    const std::string& preparation_id, WalletSendSlot& slot, const UnixSecondsClock& clock) {
  wallet::SignedEvmTransaction transaction;
  WalletNetworkHandle network;
  {
    auto held = co_await slot.lock();
    // An empty slot and a foreign id get the same answer, and a preparation held under another id
    // stays untouched.
    if (!*held || (*held)->preparation_id != preparation_id) {
      co_return std::unexpected(std::string(kPrepareWalletSendAgain));
    }
    auto now = clock();
    if (!now) co_return std::unexpected(std::move(now.error()));
    // The expiry second itself still counts: with expires_at 1000, a clock at 1000 sends and one
    // at 1001 refuses.
    if (*now > (*held)->expires_at) {
      held->reset();
      co_return std::unexpected(std::string(kWalletSendExpired));
    }
    // Copied out so that the slot lock is released before the network calls, which may take long;
    // meanwhile another preparation can take the slot.
    transaction = (*held)->transaction;
    network = (*held)->network;
  }
  const bool native = std::holds_alternative<NativeSeiWalletHandle>(network);
  const SendTexts& texts = native ? kNativeTexts : kEvmTexts;
  auto bytes = wallet::decode_evm_hex_data(transaction.raw_transaction);
  if (!bytes) co_return std::unexpected(bytes.error().display());
  // The empty test must come first, as reading the first byte needs one. That byte must be 0x02,
  // the EIP-1559 transaction type.
  if (bytes->empty() || bytes->size() > kSignedTransactionLimit || (*bytes)[0] != 0x02) {
    co_return std::unexpected(not_final(texts.invalid_transaction));
  }
  // A transaction's hash is the Keccak-256 of its raw bytes, so it is computed afresh here; this
  // value is also the one returned and compared with the node's answer.
  const std::string hash = "0x" + encoding::hex_encode(crypto::keccak256(*bytes));
  if (wallet::lower_evm_text(transaction.transaction_hash) != hash) {
    co_return std::unexpected(not_final(texts.hash_mismatch));
  }
  // Will point into the endpoint behind the local network handle, which lives until the coroutine
  // ends and so keeps the pointer valid.
  const wallet::RpcTarget* target = nullptr;
  if (native) {
    const auto& endpoint = *std::get<NativeSeiWalletHandle>(network);
    // The chain is asked for again because time has passed since the preparation; an endpoint that
    // fails the check stops the payment before anything is sent.
    if (auto chain = co_await wallet::check_native_sei_chain_id(endpoint); !chain) {
      co_return std::unexpected(chain.error().display());
    }
    target = &endpoint.target;
  } else {
    const auto& endpoint = *std::get<EvmWalletHandle>(network);
    if (auto chain = co_await wallet::check_evm_chain_id(endpoint); !chain) {
      co_return std::unexpected(chain.error().display());
    }
    target = &endpoint.target;
  }
  std::string params = "[";
  records::append_json_string(params, transaction.raw_transaction);
  params += ']';
  auto response =
      co_await wallet::post_rpc_request(*target, wallet::rpc_request_body("eth_sendRawTransaction", params));
  // The starting assumption is an open fate: the hash is known, acceptance is not. Only a
  // confirming 2xx answer changes the flag.
  WalletSendResult result{hash, false};
  if (!response) {
    // Unreached means the request never got to the node, so an error is right. After any other
    // transport failure the payment may have gone out, so the hash is returned for following it
    // up.
    if (response.error().unreached) co_return std::unexpected(response.error().error.display());
    co_return result;
  }
  const auto status = response->head.status;
  if (status >= 400 && status <= 499) {
    co_return std::unexpected(not_final(std::string(texts.rejected_over_http) + http::status_text(status) + ")"));
  }
  // A 4xx was already returned as a refusal. Other statuses, such as 302 or 502, prove nothing
  // either way and keep the flag false.
  if (status >= 200 && status <= 299) result.accepted_by_rpc = answer_confirms(std::move(*response), hash);
  co_return result;
}

}  // namespace

UnixSecondsClock system_unix_clock() {
  return [] { return clock::current_unix_seconds(); };
}

// Checks the page's texts before any network request, then opens the network and leaves the rest
// to plan_author_wallet_send_on.
async::awaitable<Outcome> plan_author_wallet_send(WalletSendSlot& slot, const wallet::PaymentWalletSecret& secret,
                                                  std::string rpc_url, std::string_view chain_id,
                                                  std::string_view token_address, std::string_view recipient,
                                                  std::string_view amount_minor, const UnixSecondsClock& clock) {
  auto choice = choose_wallet_network(chain_id, token_address);
  if (!choice) co_return std::unexpected(wallet_refusal_sentence(choice.error()));
  auto parsed = numeric::parse_decimal_u128(amount_minor);
  // Zero and unparsable text are folded into the same empty value, so "0" and "abc" get the same
  // error text.
  auto amount = err_native_sei_amount_invalid(parsed && *parsed != 0 ? parsed : std::nullopt);
  if (!amount) co_return std::unexpected(std::move(amount.error()));

  if (!choice->native) {
    // The recipient is checked before the network's handle is built.
    auto calldata = wallet::validated_erc20_transfer_calldata(recipient, *amount);
    if (!calldata) co_return std::unexpected(calldata.error().display());
  }
  auto opened = open_wallet_network(*choice, std::move(rpc_url), token_address);
  if (!opened) co_return std::unexpected(wallet_failure_text(opened.error()));
  co_return co_await plan_author_wallet_send_on(slot, secret, std::move(*opened), recipient, *amount, clock);
}

// Runs the verdict for the given network, updates the slot and builds the page's view. The amount
// arrives already parsed.
async::awaitable<Outcome> plan_author_wallet_send_on(WalletSendSlot& slot, const wallet::PaymentWalletSecret& secret,
                                                     WalletNetworkHandle network, std::string_view recipient,
                                                     records::UInt128 amount, const UnixSecondsClock& clock) {
  std::expected<Verdict, std::string> verdict;
  if (const auto* native = std::get_if<NativeSeiWalletHandle>(&network)) {
    verdict = co_await native_verdict(**native, secret, recipient, amount);
  } else {
    auto calldata = wallet::validated_erc20_transfer_calldata(recipient, amount);
    if (!calldata) co_return std::unexpected(calldata.error().display());
    verdict = co_await erc20_verdict(*std::get<EvmWalletHandle>(network), secret, recipient, amount, *calldata);
  }
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));  // the slot stays as it was

  View view;
  if (verdict->transaction) {
    auto preparation = std::make_shared<WalletSendPreparation>();
    preparation->preparation_id = files::new_transfer_token(files::kWalletSendLabel);
    // Read before the slot is locked, so a failing clock leaves an earlier preparation in place.
    auto now = clock();
    if (!now) co_return std::unexpected(std::move(now.error()));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping: if adding the lifetime would pass the 64-bit maximum, the
    // expiry becomes that maximum, not a small number that would count as long past.
    preparation->expires_at = *now > kMax - kWalletSendLifetimeSeconds ? kMax : *now + kWalletSendLifetimeSeconds;
    preparation->transaction = std::move(*verdict->transaction);
    preparation->network = std::move(network);
    view.preparation_id = preparation->preparation_id;
    // Locked only for the swap. An earlier preparation is replaced, so its id can no longer be
    // confirmed.
    auto held = co_await slot.lock();
    *held = std::move(preparation);
  } else {
    // A payment that is not ready also clears the slot, so an older one cannot be confirmed after
    // the page has been shown this newer verdict.
    auto held = co_await slot.lock();
    held->reset();
  }
  view.wallet = std::move(verdict->wallet);
  view.recipient = wallet::lower_evm_text(recipient);
  view.amount_minor = records::decimal(amount);
  if (verdict->maximum_fee) view.maximum_fee_wei = records::decimal(*verdict->maximum_fee);
  view.readiness = std::move(verdict->readiness);
  co_return view;
}

// Holds the operation lock from the unlock through planning and signing, network calls included,
// unlike the history command, which releases it before its scan.
async::awaitable<Outcome> prepare_author_wallet_send(AuthorNetworkState& author_network,
                                                     std::filesystem::path data_directory, std::string_view passphrase,
                                                     std::string rpc_url, std::string chain_id,
                                                     std::string token_address, std::string recipient,
                                                     std::string amount_minor, const UnixSecondsClock& clock) {
  auto operation = co_await author_network.operation_lock.lock();
  const bool running = co_await author_service_running(author_network);
  std::optional<wallet::PaymentWalletSecret> secret;
  {
    auto unlocked = co_await unlock_author_wallet(std::move(data_directory), passphrase, running);
    if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
    secret.emplace(std::move(*unlocked));
  }
  auto view = co_await plan_author_wallet_send(author_network.wallet_send_preparation, *secret, std::move(rpc_url),
                                               chain_id, token_address, recipient, amount_minor, clock);
  // Planning errors come back inside view rather than leaving the function, so this line runs for
  // them too.
  secret.reset();  // wiped while the lock is still held
  co_return view;
}

async::awaitable<std::expected<WalletSendResult, std::string>> submit_wallet_preparation(
    std::string preparation_id, WalletSendSlot& slot, const UnixSecondsClock& clock) {
  // The outcome is kept, not examined, so the cleanup below follows errors as well as successes
  // and another attempt needs a new preparation.
  auto outcome = co_await send_prepared_wallet_transaction(preparation_id, slot, clock);
  {
    auto held = co_await slot.lock();
    // The id is compared again because the slot was unlocked during sending: if B was prepared
    // while A was being sent, B stays.
    if (*held && (*held)->preparation_id == preparation_id) held->reset();
  }
  co_return outcome;
}

}  // namespace ruded::app
