// The JSON the sharing writes to the pages: the application status, with and without a
// sharing service, and the sharing status the event carries, as exact texts.
#include "app/sharing/sharing_contract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ruded::app::contract {
namespace {

using records::to_json_text;
using app::contract::DiscoveryInput;

// Both records are filled by position, so a field moved in the struct would put values under other
// keys. The outer record has "SEI" as token symbol and native symbol alike; only the Base entry,
// with USDC and ETH, would show those two swapped.
PaymentConfig payment_config() {
  return {"mainnet", "Sei", "1329", "", "SEI", 18, "SEI", "https://rpc", "12",
          {{"base", "Base", "8453", "0xusdc", "USDC", 6, "ETH", "https://base", "12"}}};
}

// Compares whole texts, so key order, the absence of spaces and the written form of each value all
// count. An empty optional comes out as null and its key stays in the text, as for authorOnion and
// sharing.
TEST(StatusJsonTest, AppStatusWithAndWithoutASharingService) {
  AppStatus status{false, "/data", true, std::nullopt, std::nullopt, 0, 0, std::nullopt, payment_config(), 1};
  const std::string config =
      R"({"environment":"mainnet","networkLabel":"Sei","chainId":"1329","tokenAddress":"","tokenSymbol":"SEI",)"
      R"("assetDecimals":18,"nativeSymbol":"SEI","rpcUrl":"https://rpc","confirmations":"12",)"
      R"("legacyWalletNetworks":[{"id":"base","networkLabel":"Base","chainId":"8453","tokenAddress":"0xusdc",)"
      R"("tokenSymbol":"USDC","assetDecimals":6,"nativeSymbol":"ETH","rpcUrl":"https://base","confirmations":"12"}]})";
  EXPECT_EQ(to_json_text(status),
            R"({"publisherExists":false,"dataDirectory":"/data","torEnabled":true,"authorOnion":null,)"
            R"("authorLastError":null,"authorRendezvousRequests":0,"authorStreamRequests":0,"sharing":null,)"
            R"("paymentConfig":)" +
                config + R"(,"protocolVersion":1})");

  // Fields not set here show their defaults in the expected text: state "connecting", discovery
  // "disabled", counts of 0, empty strings and empty arrays.
  AuthorServiceStatus sharing;
  sharing.started_at = 1700000000;
  sharing.transport = "Connecting to Tor";
  sharing.service = {"p", "0xw", "ruded://p", {}, "x.onion", 0};
  sharing.display_name = "Mai";
  sharing.payment.rail = "free";
  sharing.revision = 4;
  EXPECT_EQ(to_json_text(sharing),
            R"({"state":"connecting","startedAt":1700000000,"lastVerifiedAt":null,"lastError":null,)"
            R"("requestError":null,"transport":"Connecting to Tor","rendezvousRequests":0,"streamRequests":0,)"
            R"("discovery":"disabled","discoveryError":null,"service":{"publisherId":"p",)"
            R"("paymentWalletAddress":"0xw","publisherLink":"ruded://p","chapterLinks":[],"onionAddress":"x.onion",)"
            R"("chapterCount":0},"displayName":"Mai","payment":{"rail":"free","rpcUrl":"","chainId":"",)"
            R"("tokenAddress":"","amountMinor":"","confirmations":"","accessProducts":[],"bundleAmountMinor":"",)"
            R"("subscriptionAmountMinor":"","subscriptionDurationSecs":"","comicOffers":[]},"revision":4,)"
            R"("discoveryInput":null})");
  sharing.state = SharingState::Verified;
  sharing.last_verified_at = 1700000100;
  sharing.discovery = DiscoveryState::Listed;
  sharing.discovery_input = DiscoveryInput{"https://index", {"manga"}};
  const std::string verified = to_json_text(sharing);
  // The 70 characters end right after the last digit of lastVerifiedAt. A state name or time of
  // another length needs another count here.
  EXPECT_EQ(verified.substr(0, 70), R"({"state":"verified","startedAt":1700000000,"lastVerifiedAt":1700000100)");
  EXPECT_NE(verified.find(R"("discovery":"listed")"), std::string::npos);
  // The first closing brace ends discoveryInput and the second ends the status, so this also pins
  // discoveryInput as the last key.
  EXPECT_NE(verified.find(R"("discoveryInput":{"indexUrl":"https://index","tags":["manga"]}})"), std::string::npos);
  EXPECT_EQ(to_json_text(std::optional<AuthorServiceStatus>{}), "null");
}

}  // namespace
}  // namespace ruded::app::contract
