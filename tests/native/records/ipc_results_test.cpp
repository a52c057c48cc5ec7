// The JSON written to the pages: command results and the status records, as exact texts.
#include <gtest/gtest.h>

#include <string>

#include "native/records/ipc/results.hpp"
#include "native/records/ipc/service_status.hpp"

namespace ruded::records::ipc {
namespace {

TEST(CommandResultJsonTest, AbsentValuesAreNullAndListsEmpty) {
  AuthorComicSummary comic{"ab", "Title", "", "en", true, std::nullopt, {}};
  EXPECT_EQ(to_json_text(comic),
            R"({"comicId":"ab","title":"Title","summary":"","contentLanguage":"en","publisherIsAuthor":true,)"
            R"("authorName":null,"chapters":[]})");
  comic.author_name = "Mai";
  comic.chapters.push_back({"cd", "One", "free", "SEI", "0"});
  EXPECT_EQ(to_json_text(std::vector<AuthorComicSummary>{comic}),
            R"([{"comicId":"ab","title":"Title","summary":"","contentLanguage":"en","publisherIsAuthor":true,)"
            R"("authorName":"Mai","chapters":[{"chapterId":"cd","title":"One","rail":"free","paymentAsset":"SEI",)"
            R"("amountMinor":"0"}]}])");
  EXPECT_EQ(to_json_text(std::vector<AuthorComicSummary>{}), "[]");
  EXPECT_EQ(to_json_text(std::optional<AuthorGiftOperationView>{}), "null");

  const AuthorGiftOperationView gift{std::nullopt, "i", "p", "c", 0, 255, 0, 3, "pending"};
  EXPECT_EQ(to_json_text(gift),
            R"({"operationId":null,"intentId":"i","publisherId":"p","chapterId":"c","selectedTotal":0,)"
            R"("confirmedTotal":255,"committedRecipients":0,"pendingDelta":3,"status":"pending"})");


  EXPECT_EQ(to_json_text(DataPlaneStopResult{true, std::nullopt}), R"({"stopped":true,"warning":null})");
  EXPECT_EQ(to_json_text(PublishChapterResult{"c", "m", "h1", "h2", 3, 9, false}),
            R"({"chapterId":"c","comicId":"m","manifestHash":"h1","comicManifestHash":"h2","pageCount":3,)"
            R"("encryptedVariants":9,"giftAvailable":false})");
}

PaymentConfig payment_config() {
  return {"mainnet", "Sei", "1329", "", "SEI", 18, "SEI", "https://rpc", "12",
          {{"base", "Base", "8453", "0xusdc", "USDC", 6, "ETH", "https://base", "12"}}};
}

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
  EXPECT_EQ(verified.substr(0, 70), R"({"state":"verified","startedAt":1700000000,"lastVerifiedAt":1700000100)");
  EXPECT_NE(verified.find(R"("discovery":"listed")"), std::string::npos);
  EXPECT_NE(verified.find(R"("discoveryInput":{"indexUrl":"https://index","tags":["manga"]}})"), std::string::npos);
  EXPECT_EQ(to_json_text(std::optional<AuthorServiceStatus>{}), "null");
}

}  // namespace
}  // namespace ruded::records::ipc
