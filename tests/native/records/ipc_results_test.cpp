// The JSON written to the pages: command results, as exact texts.
#include <gtest/gtest.h>

#include <string>

#include "native/records/ipc/results.hpp"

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


  EXPECT_EQ(to_json_text(PublishChapterResult{"c", "m", "h1", "h2", 3, 9, false}),
            R"({"chapterId":"c","comicId":"m","manifestHash":"h1","comicManifestHash":"h2","pageCount":3,)"
            R"("encryptedVariants":9,"giftAvailable":false})");
}

}  // namespace
}  // namespace ruded::records::ipc
