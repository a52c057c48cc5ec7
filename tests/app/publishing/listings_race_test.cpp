// The dashboard's listings read while chapters are being published: each sees a story either
// without its new chapter's commit or with all of it, never a story without its chapter.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/publishing/publication_listings.hpp"
#include "publication_fixture.hpp"

namespace ruded::app {
namespace {

class ListingsRaceTest : public testing::PublicationTest {};

TEST_F(ListingsRaceTest, SummariesDuringPublicationsSeeWholeStories) {
  constexpr int kStories = 3;
  std::vector<std::string> tokens;
  for (int i = 0; i < kStories; ++i) tokens.push_back(stage(page_bytes(300, static_cast<std::uint8_t>(40 + i))));
  // Published from another thread, one chapter of a new story per token in turn.
  auto done = std::async(std::launch::async, [&]() -> std::string {
    for (int i = 0; i < kStories; ++i) {
      auto published = publish(request({tokens[i]}, "Story " + std::to_string(i)));
      if (!published) return published.error();
    }
    return "";
  });
  std::size_t seen = 0;
  for (int round = 0; round < 400 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++round) {
    auto summaries = run(author_comic_summaries(author_network_, data(), testing::kPublisherSecret));
    ASSERT_TRUE(summaries) << summaries.error();
    ASSERT_GE(summaries->size(), seen);  // a story once listed stays listed
    seen = summaries->size();
    for (const auto& summary : *summaries) {
      ASSERT_EQ(summary.chapters.size(), 1u) << summary.title;
      EXPECT_EQ(summary.chapters[0].title, "Arrival");
    }
  }
  EXPECT_EQ(done.get(), "");
  auto after = run(author_comic_summaries(author_network_, data(), testing::kPublisherSecret));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), static_cast<std::size_t>(kStories));
}

}  // namespace
}  // namespace ruded::app
