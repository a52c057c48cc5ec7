// The wallet commands against a real node: anvil on chain 1329 behind the rewriting proxy,
// the author vault in a temporary data directory, and the misbehaving endpoint for the
// broadcast's open outcomes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/key_store/memory_key_store.hpp"
#include "app/shell/application.hpp"
#include "app/state/author_network_state.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "app/vaults/create_publisher.hpp"
#include "app/wallet/wallet_access.hpp"
#include "app/wallet/wallet_send.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/anvil_proxy.hpp"
#include "native/wallet/fault_server.hpp"
#include "native/wallet/node_rpc.hpp"
#include "support/async_run.hpp"
#include "support/running_service.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

using wallet::test_nodes::json_text;
using wallet::test_nodes::quantity;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same address as kLowerRecipient but with capital letters, so that a test can see the input
// being put in lower case.
const std::string kRecipient = "0x" + std::string(20, 'A') + std::string(20, '7');
const std::string kLowerRecipient = "0x" + std::string(20, 'a') + std::string(20, '7');
// 10^18 wei, the balance the tests write out as "1000000000000000000".
constexpr std::string_view kOneSei = "0xde0b6b3a7640000";

// The node and the fault server serve the whole suite; the proxy, data directory, vault, network
// state and runtime are new for each test. Helpers call the command bodies with this state:
// prepare() fills network_.wallet_send_preparation, confirm() takes from it, and kept() and keep()
// look into it or replace its content directly.
class WalletCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new wallet::test_nodes::AnvilNode(1329);
    faults_ = new wallet::test_nodes::FaultServer();
  }
  static void TearDownTestSuite() {
    delete node_;
    delete faults_;
  }
  // A new proxy means that rules set by one test do not reach the next. A new publisher brings a
  // new wallet, so each test starts with nonce 0 and no balance although the node is shared.
  void SetUp() override {
    proxy_ = std::make_unique<wallet::test_nodes::AnvilProxy>(node_->url());
    auto created = run(create_publisher(network_, data(), crypto::SecureString(kSecret)));
    ASSERT_TRUE(created) << created.error();
    address_ = created->payment_wallet_address;
  }

  template <class T>
  T run(async::awaitable<T> task) {
    return testing::run_sync(runtime_, std::move(task));
  }
  wallet::RpcValue call(std::string_view method, std::string params) {
    return wallet::test_nodes::node_call(runtime_, proxy_->url(), method, std::move(params));
  }
  // Replaces the balance, so a test may lower or raise it at will without using a nonce.
  void fund(std::string_view wei) { call("anvil_setBalance", "[" + json_text(address_) + "," + json_text(wei) + "]"); }
  records::UInt128 balance() { return quantity(call("eth_getBalance", "[" + json_text(address_) + ",\"latest\"]")); }
  // A method the proxy has not seen is missing from its answer and counts as 0.
  records::UInt128 count(std::string_view method) {
    const auto counts = call("proxy_counts", "[]");
    const auto seen = counts.view().member(method);
    return seen ? seen->as_unsigned() : 0;
  }
  // Takes one JSON object keyed by method name and wraps it as the only parameter. A rule may
  // carry "times", the number of answers it is good for.
  void rules(const std::string& json) { call("proxy_setRules", "[" + json + "]"); }
  // How ethers v6 reads the signed bytes of a ready preparation (before they are broadcast):
  // "ok\n" when they carry the view's recipient, amount, nonce and maximum fee, on chain 1329,
  // signed by the vault's payment wallet.
  std::string ethers_reading(const contract::WalletSendPreparationView& view, records::UInt128 amount,
                             const wallet::SignedEvmTransaction& signed_tx) {
    auto vault = run(open_author_vault(data(), kSecret));
    if (!vault || !vault->payload.payment_wallet || !view.maximum_fee_wei) return "no wallet or fee";
    records::UInt128 maximum_fee = 0;
    // Reads the decimal text digit by digit, "42" giving 4 and then 4 * 10 + 2, because
    // std::stoull ends at 64 bits.
    for (const char digit : *view.maximum_fee_wei) maximum_fee = maximum_fee * 10 + static_cast<unsigned>(digit - '0');
    // The three zeros stand for the two fee rates and the gas limit, which the view does not name.
    // The fee is compared as one total, passed separately as maximum_fee.
    const wallet::Eip1559Transaction expected{
        1329, std::stoull(view.wallet.pending_nonce), 0, 0, 0, view.recipient, amount, "0x", {}};
    return wallet::test_nodes::ethers_check(*vault->payload.payment_wallet, {{expected, signed_tx}}, maximum_fee);
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::expected<contract::AuthorWalletOverview, std::string> overview(std::string_view passphrase = kSecret) {
    return run(author_wallet_state(network_, data(), passphrase, proxy_->url(), "1329", "sei"));
  }
  std::expected<contract::WalletSendPreparationView, std::string> prepare(std::string amount,
                                                                              std::string recipient = kRecipient) {
    // The asset is written "Sei" here and "sei" in overview(): its case must not matter.
    return run(prepare_author_wallet_send(network_, data(), kSecret, proxy_->url(), "1329", "Sei", std::move(recipient),
                                          std::move(amount), clock()));
  }
  std::expected<WalletSendResult, std::string> confirm(std::string id) {
    return run(submit_wallet_preparation(std::move(id), network_.wallet_send_preparation, clock()));
  }
  // now_ is read each time the clock is asked, not when it is made, so a test can move the time
  // between preparing and confirming. While it is unset the system clock answers. The closure
  // holds the fixture's pointer and may not outlive it.
  UnixSecondsClock clock() {
    return [this]() -> std::expected<std::uint64_t, std::string> {
      if (now_) return *now_;
      return system_unix_clock()();
    };
  }
  // Returns a copy of the pointer, so the preparation stays alive for the test even after the slot
  // has been emptied. Null means that nothing is kept.
  std::shared_ptr<WalletSendPreparation> kept() {
    return run([](WalletSendSlot& slot) -> async::awaitable<std::shared_ptr<WalletSendPreparation>> {
      auto held = co_await slot.lock();
      co_return *held;
    }(network_.wallet_send_preparation));
  }
  // Puts a preparation straight into the slot, replacing what is there and skipping every check of
  // prepare(). This lets a test confirm the same signed bytes against another endpoint.
  void keep(std::shared_ptr<WalletSendPreparation> preparation) {
    run([](WalletSendSlot& slot, std::shared_ptr<WalletSendPreparation> p) -> async::awaitable<void> {
      auto held = co_await slot.lock();
      *held = std::move(p);
    }(network_.wallet_send_preparation, std::move(preparation)));
  }

  static wallet::test_nodes::AnvilNode* node_;
  static wallet::test_nodes::FaultServer* faults_;
  testing::TempDir dir_;
  AuthorNetworkState network_;
  async::Runtime runtime_;
  std::unique_ptr<wallet::test_nodes::AnvilProxy> proxy_;
  std::string address_;
  // Unix seconds; while empty, clock() falls back to the system time.
  std::optional<std::uint64_t> now_;
};

wallet::test_nodes::AnvilNode* WalletCommandsTest::node_ = nullptr;
wallet::test_nodes::FaultServer* WalletCommandsTest::faults_ = nullptr;

TEST_F(WalletCommandsTest, TheOverviewShowsTheNativeBalanceTwiceAndTheNextNonce) {
  fund(kOneSei);
  auto shown = overview();
  ASSERT_TRUE(shown) << shown.error();
  // SEI is the chain's native asset, so the balance shown for the asset and the one that pays for
  // gas are the same number.
  EXPECT_EQ(shown->wallet, (contract::WalletStateView{address_, "1329", "SEI", "1000000000000000000",
                                                          "1000000000000000000", "0"}));
  EXPECT_TRUE(shown->transfers.empty());

  // A plus sign, leading zeros and any letter case pass; a leading space does not.
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and must be refused, not wrapped to
  // 0. A number that is readable but not 1329 gets a sentence of its own.
  const struct {
    std::string chain;
    std::string token;
    std::string error;
  } refusals[] = {
      {"+01329", "sEi", ""},
      {" 1329", "sei", "Enter a valid Sei chain ID."},
      {"18446744073709551616", "sei", "Enter a valid Sei chain ID."},
      {"8453", "sei", "This build only supports Sei Pacific-1 (chain 1329 and asset SEI)."},
  };
  for (const auto& r : refusals) {
    auto got = run(author_wallet_state(network_, data(), kSecret, proxy_->url(), r.chain, r.token));
    EXPECT_EQ(got ? std::string() : got.error(), r.error) << r.chain;
  }
  // 0x2105 is 8453. The caller still asks for 1329, so the mismatch is found from the node's
  // answer and not from the text entered.
  rules(R"({"eth_chainId":{"result":"0x2105"}})");
  EXPECT_EQ(overview().error(), "payment is not final: RPC chain ID does not match the native-SEI wallet network");
  EXPECT_EQ(run(author_wallet_state(network_, data(), kSecret, "ftp://x/", "1329", "sei")).error(),
            "invalid protocol object: invalid native-SEI wallet RPC or chain ID");
}

TEST_F(WalletCommandsTest, TheTransactionStatusAnswersARefusedTextWithItsSentence) {
  MemoryKeyStore store;
  auto application =
      build_app(false, AppServices{.data_directory = data(), .executor = runtime_.executor(), .key_store = store});
  // The registered body is called directly, with the application and the arguments it takes as a
  // command.
  const auto& body = application->bodies().get<commands::WalletTransactionStatus>();
  // Each row has a single bad value, so the sentence shows which check answered. A trailing space,
  // a minus sign and 2^64 all fail as chain IDs, while another chain and a token address get the
  // sentence about what the build supports.
  const struct {
    std::string chain;
    std::string token;
    std::string required;
    std::string error;
  } cases[] = {
      {"1329", "sei", "twelve", "The signed offer has an invalid confirmation count."},
      {"1329 ", "sei", "12", "Enter a valid Sei chain ID."},
      {"-1329", "sei", "12", "Enter a valid Sei chain ID."},
      {"18446744073709551616", "sei", "12", "Enter a valid Sei chain ID."},
      {"8453", "sei", "12", "This build only supports Sei Pacific-1 (chain 1329 and asset SEI)."},
      {"1329", "0x" + std::string(40, '0'), "12", "This build only supports Sei Pacific-1 (chain 1329 and asset SEI)."},
  };
  for (const auto& c : cases) {
    // An unknown transaction: the node is asked for its receipt before the count is read.
    commands::WalletTransactionStatus::Args args{proxy_->url(), c.chain, c.token, "0x" + std::string(64, 'a'),
                                                 c.required};
    auto answer = run(body(application->app(), std::move(args)));
    // On an unexpected success the answer is dumped as text, so the failure shows what came back.
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.error) << c.chain << " " << c.token;
  }
}

TEST_F(WalletCommandsTest, ALegacyVaultGainsItsWalletOnlyWhileSharingIsStopped) {
  auto vault = run(open_author_vault(data(), kSecret));
  // Creation always gives a wallet, so an older vault is made by dropping it and sealing the file
  // again.
  vault->payload.payment_wallet.reset();
  ASSERT_TRUE(run(store_author_vault(data(), kSecret, *vault)));
  const std::string legacy = testing::read_file(data() / "author.vault");

  testing::install_running_service(network_, runtime_.executor());
  // Adding the wallet would rewrite the vault, so both commands must refuse while the service
  // runs, and the file must stay byte for byte the same.
  EXPECT_EQ(overview().error(), "Stop the Author Onion Service before creating this legacy wallet.");
  EXPECT_EQ(prepare("1").error(), "Stop the Author Onion Service before creating this legacy wallet.");
  EXPECT_EQ(testing::read_file(data() / "author.vault"), legacy);
  // Emptying the session under its lock is what counts as stopping the service here; the same
  // overview then goes through.
  run([](AuthorNetworkState& n) -> async::awaitable<void> {
    auto session = co_await n.service_session.lock();
    session->reset();
  }(network_));

  auto first = overview();
  ASSERT_TRUE(first) << first.error();
  const std::string written = testing::read_file(data() / "author.vault");
  EXPECT_NE(written, legacy);
  auto second = overview();
  ASSERT_TRUE(second);
  // The address must stay the same from one call to the next: a wallet made anew each time would
  // strand what was paid to the earlier one.
  EXPECT_EQ(second->wallet.address, first->wallet.address);
  EXPECT_EQ(testing::read_file(data() / "author.vault"), written) << "written once";
}

TEST_F(WalletCommandsTest, UnlockingRefusesBeforeReadingAndNamesAMissingIdentity) {
  EXPECT_EQ(overview("elevenbytes").error(), "Use a passphrase of at least 12 characters.");
  // Long enough to pass the length check, so this answer comes from trying to open the vault.
  EXPECT_EQ(overview("wrong passphrase!").error(), "The publisher passphrase is incorrect.");
  std::filesystem::remove(data() / "author.vault");
  // With the file gone, the length is still the first complaint, so it is checked before the vault
  // is looked for.
  EXPECT_EQ(overview("elevenbytes").error(), "Use a passphrase of at least 12 characters.");
  EXPECT_EQ(overview().error(), "Create or restore a publisher identity first.");
}

TEST_F(WalletCommandsTest, AConfirmedWithdrawalLeavesOnceAndCostsAmountPlusGas) {
  fund(kOneSei);
  // A quarter of the 10^18 wei funded. The text given to prepare() has a plus sign and leading
  // zeros, which the view must not repeat.
  const records::UInt128 amount = 250'000'000'000'000'000;
  auto prepared = prepare("+000250000000000000000");
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->readiness, "ready");
  ASSERT_TRUE(prepared->preparation_id && prepared->maximum_fee_wei);
  EXPECT_EQ(prepared->recipient, kLowerRecipient);
  EXPECT_EQ(prepared->amount_minor, "250000000000000000");
  EXPECT_EQ(prepared->wallet.native_balance_wei, "1000000000000000000");

  // The signed bytes have to be looked at before confirming, since that empties the slot.
  EXPECT_EQ(ethers_reading(*prepared, amount, kept()->transaction), "ok\n");
  auto sent = confirm(*prepared->preparation_id);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->accepted_by_rpc);
  EXPECT_FALSE(kept()) << "used once";
  const auto receipt = wallet::test_nodes::wait_for_receipt(runtime_, proxy_->url(), sent->transaction_hash);
  EXPECT_EQ(quantity(receipt, "status"), 1u);
  // The node charges the gas used at the effective price, which is not the same as the maximum fee
  // in the view; the balance is checked against the real cost, to the wei.
  const records::UInt128 gas = quantity(receipt, "gasUsed") * quantity(receipt, "effectiveGasPrice");
  EXPECT_EQ(balance(), records::UInt128{1'000'000'000'000'000'000} - amount - gas);
  // The slot is empty, so the identifier no longer finds anything and the same withdrawal cannot
  // be sent twice.
  EXPECT_EQ(confirm(*prepared->preparation_id).error(), std::string(kPrepareWalletSendAgain));
}

TEST_F(WalletCommandsTest, ReadinessDecidesWhatIsKept) {
  fund("0x3e8");  // 1000 wei
  const auto fee_requests = count("eth_gasPrice");
  // The amount equals the balance, so nothing could be left for gas: 1000 - 1000 = 0. The verdict
  // stands without knowing the fee.
  auto whole = prepare("1000");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->readiness, "insufficient_funds");
  EXPECT_FALSE(whole->maximum_fee_wei);
  EXPECT_FALSE(whole->preparation_id);
  EXPECT_EQ(count("eth_gasPrice"), fee_requests) << "no fee request for the whole balance";

  // One wei is left over, so the fee has to be asked before the verdict, and it is shown even
  // though the wallet cannot pay it.
  auto short_of_gas = prepare("999");
  ASSERT_TRUE(short_of_gas);
  EXPECT_EQ(short_of_gas->readiness, "insufficient_funds");
  EXPECT_TRUE(short_of_gas->maximum_fee_wei);

  fund(kOneSei);
  // There is room for one preparation only, so the second displaces the first, and the first
  // identifier is refused from then on.
  auto first = prepare("1");
  auto second = prepare("2");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(second->readiness, "ready");
  EXPECT_NE(*first->preparation_id, *second->preparation_id);
  EXPECT_EQ(confirm(*first->preparation_id).error(), std::string(kPrepareWalletSendAgain));
  EXPECT_EQ(kept()->preparation_id, *second->preparation_id) << "another identifier leaves it in place";

  // A failure keeps it; a preparation that is not ready empties the slot.
  EXPECT_EQ(prepare("5", "0X" + std::string(40, '1')).error(), "payment is not final: invalid EVM address");
  // Zero, a sign, a fraction, empty text and 2^128, one more than 128 bits hold, all get the same
  // sentence. None of them may touch the preparation kept from before.
  for (const char* amount : {"0", "-5", "1.5", "", "340282366920938463463374607431768211456"}) {
    EXPECT_EQ(prepare(amount).error(), "Enter a positive native-SEI amount in wei.") << amount;
  }
  EXPECT_EQ(kept()->preparation_id, *second->preparation_id);
  // The request is valid but asks for the whole balance. Unlike an error, this is a finished
  // preparation with a verdict, and it takes the place of the earlier one by emptying the slot.
  ASSERT_EQ(prepare("1000000000000000000")->readiness, "insufficient_funds");
  EXPECT_FALSE(kept());
  EXPECT_EQ(confirm(*second->preparation_id).error(), std::string(kPrepareWalletSendAgain));
}

TEST_F(WalletCommandsTest, APreparationExpiresAfterItsLastSecond) {
  fund(kOneSei);
  // The clock is held still, so the expiry can be stated exactly: 1,000,000 + 600 seconds.
  now_ = 1'000'000;
  auto at_end = prepare("1");
  ASSERT_TRUE(at_end);
  EXPECT_EQ(kept()->expires_at, 1'000'600u);
  EXPECT_EQ(ethers_reading(*at_end, 1, kept()->transaction), "ok\n");
  // The last second still counts: a preparation is expired only once the time is greater than
  // expires_at.
  now_ = 1'000'600;
  auto sent = confirm(*at_end->preparation_id);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->accepted_by_rpc);

  now_ = 1'000'000;
  auto late = prepare("1");
  const auto broadcasts = count("eth_sendRawTransaction");
  // One second past the end. The preparation is dropped and no broadcast reaches the node, as the
  // unchanged count shows.
  now_ = 1'000'601;
  EXPECT_EQ(confirm(*late->preparation_id).error(), std::string(kWalletSendExpired));
  EXPECT_FALSE(kept());
  EXPECT_EQ(count("eth_sendRawTransaction"), broadcasts);

  // 2^64 - 1 - 600, so adding the 600 seconds gives exactly the largest 64-bit value. One second
  // more would wrap to 0.
  now_ = 18'446'744'073'709'551'015u;
  ASSERT_TRUE(prepare("1"));
  EXPECT_EQ(kept()->expires_at, 18'446'744'073'709'551'615u);
}

TEST_F(WalletCommandsTest, AFundsRefusalOfTheGasEstimateIsAskedAgainWithoutValue) {
  fund(kOneSei);
  // The rule answers one estimate and then lets the node answer. The odd capitals show that the
  // refusal is recognised whatever its letter case.
  rules(R"({"eth_estimateGas":{"error":{"code":-32000,"message":"Insufficient FUNDS for transfer"},"times":1}})");
  const auto estimates = count("eth_estimateGas");
  auto prepared = prepare("7");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->readiness, "ready");
  // The refused estimate and the one repeated without value.
  EXPECT_EQ(count("eth_estimateGas"), estimates + 2);

  // Without "times" the rule answers every estimate, so asking again could not help and the node's
  // message must reach the caller.
  rules(R"({"eth_estimateGas":{"error":{"code":-32000,"message":"insufficient balance"}}})");
  EXPECT_EQ(prepare("7").error(),
            "payment is not final: RPC eth_estimateGas rejected the request: insufficient balance");
  EXPECT_TRUE(kept()) << "the failure kept the earlier preparation";
  // Limited to one answer, so a second request would have succeeded. The error shows that a
  // refusal for another reason is not asked again.
  rules(R"({"eth_estimateGas":{"error":{"code":-32000,"message":"execution reverted"},"times":1}})");
  EXPECT_EQ(prepare("7").error(), "payment is not final: RPC eth_estimateGas rejected the request: execution reverted");
}

TEST_F(WalletCommandsTest, AChainMismatchSendsNothingAndConsumesThePreparation) {
  fund(kOneSei);
  auto prepared = prepare("3");
  ASSERT_TRUE(prepared);
  // Set after the preparation, so the mismatch first shows when it is confirmed: the chain is
  // asked again before the broadcast.
  rules(R"({"eth_chainId":{"result":"0x1"}})");
  const auto broadcasts = count("eth_sendRawTransaction");
  EXPECT_EQ(confirm(*prepared->preparation_id).error(),
            "payment is not final: RPC chain ID does not match the native-SEI wallet network");
  EXPECT_EQ(count("eth_sendRawTransaction"), broadcasts);
  // The preparation is used up although nothing was sent, so the user has to prepare again.
  EXPECT_FALSE(kept());
}

TEST_F(WalletCommandsTest, AnOpenBroadcastIsASuccessThatWasNotAccepted) {
  fund(kOneSei);
  auto prepared = prepare("4");
  ASSERT_TRUE(prepared);
  // Held by the test as the template for the rounds below; confirming empties the slot but does
  // not end this object.
  const auto signed_once = kept();
  EXPECT_EQ(ethers_reading(*prepared, 4, signed_once->transaction), "ok\n");
  const std::string hash = signed_once->transaction.transaction_hash;
  std::string upper = hash;
  // Starts at 2 to leave the "0x" prefix alone, so only the hex digits change case.
  for (std::size_t i = 2; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::string other = "0x" + std::string(64, '1');
  // The path tells the fault server what to answer. Only status 200 with the expected hash, in any
  // letter case, counts as accepted. Another hash, an error, an empty answer, a 500 or a redirect
  // leaves open whether the transaction was taken, so the result is a success with accepted_by_rpc
  // false. A 429 is a clear refusal and gives an error.
  const struct {
    std::string path;
    std::optional<bool> accepted;  // nothing: an error
    std::string error;
  } cases[] = {
      {"/broadcast/200/" + hash, true, ""},
      {"/broadcast/200/" + upper, true, ""},
      {"/broadcast/200/" + other, false, ""},
      {"/broadcast/200/error", false, ""},
      {"/broadcast/200", false, ""},
      {"/broadcast/500/" + hash, false, ""},
      {"/broadcast/302", false, ""},
      {"/broadcast/429/" + hash, std::nullopt,
       "payment is not final: RPC rejected the signed native-SEI transaction over HTTP (429 Too Many Requests)"},
  };
  int round = 0;
  for (const auto& c : cases) {
    auto endpoint = wallet::open_native_sei_wallet_rpc(faults_->url(c.path), 1329);
    ASSERT_TRUE(endpoint);
    // A copy for each round, so that the endpoint and identifier can be changed while the signed
    // transaction stays that of the template.
    auto preparation = std::make_shared<WalletSendPreparation>(*signed_once);
    preparation->network = std::make_shared<const wallet::NativeSeiWalletRpc>(std::move(*endpoint));
    preparation->preparation_id = std::to_string(++round);
    keep(preparation);
    auto sent = confirm(preparation->preparation_id);
    if (c.accepted) {
      ASSERT_TRUE(sent) << c.path << ": " << sent.error();
      EXPECT_EQ(sent->accepted_by_rpc, *c.accepted) << c.path;
      EXPECT_EQ(sent->transaction_hash, hash);
    } else {
      EXPECT_EQ(sent ? std::string() : sent.error(), c.error) << c.path;
    }
    // Every outcome uses the preparation up, the error included.
    EXPECT_FALSE(kept()) << c.path;
  }

  // Refused before the request could reach anything: an error. Damaged bytes never leave.
  auto closed = wallet::open_native_sei_wallet_rpc("http://127.0.0.1:1/", 1329);
  // The same signed bytes on an endpoint at port 1 of this machine, where the connection is
  // expected to fail.
  auto unreachable = std::make_shared<WalletSendPreparation>(*signed_once);
  unreachable->network = std::make_shared<const wallet::NativeSeiWalletRpc>(std::move(*closed));
  unreachable->preparation_id = "closed";
  keep(unreachable);
  auto refused = confirm("closed");
  ASSERT_FALSE(refused);
  // Only the prefix is compared; the rest depends on how the connection failed.
  EXPECT_TRUE(refused.error().starts_with("payment is not final: ")) << refused.error();
  auto damaged = std::make_shared<WalletSendPreparation>(*signed_once);
  // Only the recorded hash changes; the signed bytes stay whole. The hash is worked out from the
  // bytes again before sending, and the difference stops the broadcast.
  damaged->transaction.transaction_hash = other;
  damaged->preparation_id = "damaged";
  keep(damaged);
  EXPECT_EQ(confirm("damaged").error(),
            "payment is not final: signed native-SEI transaction hash does not match its bytes");
}

}  // namespace
}  // namespace ruded::app
