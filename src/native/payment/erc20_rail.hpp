// The "evm-erc20" rail: a Reader pays an offer in an ERC-20 stablecoin (USDC on Base or
// Base Sepolia) by submitting, from the paying account itself, an EIP-3009
// transferWithAuthorization call to the token contract whose authorization nonce is the
// EVM payment claim identifier, and hands the author's service the transaction hash. The
// settle step follows the native-SEI rail's procedure (settlement_reading.hpp) and differs
// in its offer checks, in reading the receipt's status (exactly "0x1"), in what binds the
// transaction to the offer and claim (check_transfer_authorization) and in requiring the
// token's matching Transfer event in the receipt. The authorization's signature is not
// checked beyond its shape: the token contract checked it when it moved the funds.
//
// The EIP-3009 call data read (292 bytes, words big-endian): selector e3 ee 16 0e, then
// from, to (address words: 12 zero bytes first), value, validAfter, validBefore (each
// below 2^128), nonce, v (below 2^128), r, s.
//
// Shared and immutable like every rail (sei_native_rail.hpp). Failures are PaymentNotFinal
// with the texts below; a refused configuration InvalidProtocolObject.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "native/payment/payment_verifier.hpp"
#include "native/payment/settlement_reading.hpp"
#include "native/records/json_document.hpp"
#include "native/records/offers.hpp"
#include "native/wallet/evm_rpc.hpp"

namespace ruded::payment {

inline constexpr std::string_view kInvalidErc20Config = "invalid EVM RPC, token contract, or confirmation count";
inline constexpr std::string_view kInvalidErc20Offer = "offer rail, asset, transaction hash, or payee is invalid";
inline constexpr std::string_view kErc20ChainMismatch = "RPC chain ID does not match the rail";
inline constexpr std::string_view kErc20TransactionFailed = "transaction failed";
inline constexpr std::string_view kErc20NotBound =
    "transaction is not bound to this signed offer and Reader payment claim";
inline constexpr std::string_view kErc20WithoutPayer = "transaction has no payer";
inline constexpr std::string_view kErc20TransferNotFound = "matching stablecoin transfer not found";

// keccak256("Transfer(address,address,uint256)"), the ERC-20 Transfer event's first topic.
inline constexpr std::string_view kErc20TransferTopic =
    "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";

class Erc20Rail final : public PaymentVerifier, public std::enable_shared_from_this<Erc20Rail> {
 public:
  static constexpr std::string_view kName = "evm-erc20";

  // Use erc20_rail_from_config, which checks what this takes.
  Erc20Rail(wallet::PaymentRpcEndpoint endpoint, std::string token_address, std::uint64_t chain_id,
            std::uint64_t confirmations);

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::uint64_t required_confirmations() const override { return confirmations_; }
  [[nodiscard]] std::uint64_t chain_id() const { return chain_id_; }
  // As configured: its letter case is kept.
  [[nodiscard]] const std::string& token_address() const { return token_address_; }
  [[nodiscard]] const wallet::PaymentRpcEndpoint& endpoint() const { return endpoint_; }

  [[nodiscard]] Result<std::string> payment_request(const records::ChapterOffer& offer,
                                                    const SettlementContext& context) const override;
  [[nodiscard]] async::awaitable<Result<std::string>> payment_request_async(
      const records::ChapterOffer& offer, const SettlementContext& context) const override;
  // verify_erc20_settlement.
  [[nodiscard]] async::awaitable<Result<VerifiedPaymentEvidence>> settle(const records::ChapterOffer& offer,
                                                                         const SettlementContext& context,
                                                                         ByteView proof) const override;

 private:
  wallet::PaymentRpcEndpoint endpoint_;
  std::string token_address_;
  std::uint64_t chain_id_;
  std::uint64_t confirmations_;
};

// The token address an EVM address text (the zero address passes), confirmations not 0,
// the URL one the payment endpoint admits; each refusal InvalidProtocolObject "invalid EVM
// RPC, token contract, or confirmation count".
[[nodiscard]] Result<std::shared_ptr<const Erc20Rail>> erc20_rail_from_config(std::string rpc_url,
                                                                              std::uint64_t chain_id,
                                                                              std::string token_address,
                                                                              std::uint64_t confirmations);

// {"amount":"<decimal>","authorization":"eip-3009-transfer-with-authorization","chain_id":…,
// "offer_nonce":…,"payee":<as written>,"payment_claim":…,"reader_public_key":…,"token":<as
// configured>}. The offer is not checked here but when the payment is settled.
[[nodiscard]] Result<std::string> evm_payment_request(const Erc20Rail& rail, const records::ChapterOffer& offer,
                                                      const SettlementContext& context);

// The transaction's call data is an EIP-3009 authorization from the transaction's own
// sender to the offer's payee of exactly its amount, valid from 0 until the offer's expiry,
// whose nonce is the EVM claim identifier of the offer and context, with v 27 or 28 and r
// and s not zero; and the offer is a valid EVM transfer offer.
[[nodiscard]] bool check_transfer_authorization(records::JsonView transaction, const records::ChapterOffer& offer,
                                                const SettlementContext& context);

// The settle step on a rail of `token_address` on `chain_id` with `confirmations`, its
// calls made through `rpc`, one after another: "eth_chainId", "eth_getTransactionReceipt"
// (null: pending evidence), "eth_getTransactionByHash", "eth_blockNumber",
// "eth_getBlockByNumber".
[[nodiscard]] async::awaitable<Result<VerifiedPaymentEvidence>> verify_erc20_settlement(
    SettlementRpc rpc, std::string token_address, std::uint64_t chain_id, std::uint64_t confirmations,
    const records::ChapterOffer& offer, const SettlementContext& context, ByteView proof);

}  // namespace ruded::payment
