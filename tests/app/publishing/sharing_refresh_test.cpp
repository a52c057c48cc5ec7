// A publication while sharing runs, with a catalogue request arriving during the commit: the
// request waits on the router slot, then the refreshed router answers it with the new
// catalogue, or, when the refresh fails and sharing stops, it is cancelled; it never hangs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "app/state/author_service_session.hpp"
#include "native/author_service/author_router.hpp"
#include "native/records/canonical.hpp"
#include "native/records/catalog.hpp"
#include "publication_fixture.hpp"
#include "support/running_service.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedFileOps;

class SharingRefreshTest : public testing::PublicationTest {
 protected:
  app::commands::PublishChapter::Args free_request(const std::string& token, std::string title) {
    auto r = request({token}, std::move(title));
    r.payment = testing::free_payment_input();
    return r;
  }
};

TEST_F(SharingRefreshTest, ARequestWaitingOnTheSlotDuringTheCommitIsAnsweredOrCancelled) {
  ASSERT_TRUE(publish(free_request(stage(page_bytes(200, 50)), "Night Harbour")));
  struct Case {
    std::string display_name;  // blank: the refresh fails and sharing stops
    bool answered;
  };
  // Failing first: once a refresh has written a publisher manifest, a blank name no longer fails.
  const Case cases[] = {{" ", false}, {"Test Publisher", true}};
  int story = 0;
  for (const Case& c : cases) {
    auto session = testing::fake_running_service(runtime_.executor(), nullptr, {}, c.display_name);
    **author_network_.service_session.try_lock() = session;
    const author_service::AuthorRequest catalog{
        .method = author_service::Method::Get, .target = "/v1/catalog", .body = {}};
    std::optional<std::future<author_service::AuthorResponse>> answer;
    bool waited = false;
    ScriptedFileOps state_ops;
    state_ops.set_fault([&](const ScriptedFileOps::Call& call, int) {
      // The comic manifest's rename: the commit holds the slot.
      if (call.op == "rename" && call.to.parent_path().filename() == "comic-manifests" && !answer) {
        answer = boost::asio::co_spawn(runtime_.executor(),
                                       author_service::forward_to_current_router(session->router_slot, catalog),
                                       boost::asio::use_future);
        waited = answer->wait_for(100ms) == std::future_status::timeout;
      }
      return 0;
    });
    auto published = publish(
        free_request(stage(page_bytes(210, static_cast<std::uint8_t>(51 + story))), "Story " + std::to_string(story)),
        files::system_file_ops(), state_ops);
    ++story;
    ASSERT_TRUE(answer);
    EXPECT_TRUE(waited);
    ASSERT_EQ(answer->wait_for(10s), std::future_status::ready) << c.display_name;
    if (c.answered) {
      ASSERT_TRUE(published) << published.error();
      const auto response = answer->get();
      ASSERT_EQ(response.status, 200u);
      const auto& body = std::get<author_service::SharedBytes>(response.body);
      auto served = records::from_canonical_cbor<records::PublisherCatalog>(*body);
      ASSERT_TRUE(served) << served.error().display();
      EXPECT_EQ(served->chapters.size(), 3u);  // the new chapter is in the answer
      EXPECT_FALSE(session->router_slot.stopped());
    } else {
      ASSERT_FALSE(published);
      EXPECT_TRUE(published.error().starts_with(kSharingStoppedAfterPublication)) << published.error();
      try {
        (void)answer->get();
        ADD_FAILURE() << "a request to stopped sharing was answered";
      } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
      }
      EXPECT_TRUE(session->router_slot.stopped());
      EXPECT_FALSE(**author_network_.service_session.try_lock());
    }
  }
}

}  // namespace
}  // namespace ruded::app
