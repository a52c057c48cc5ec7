// Anonymous free requests in bulk: none of them may grow the vault or cost a seal, or the
// catalogue route would in time answer 500 to every reader.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <future>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/records/vault_payload.hpp"
#include "service_fixture.hpp"
#include "support/async_run.hpp"

namespace ruded::author_service {
namespace {

using namespace testing;
using ruded::testing::run_sync;

// A batch of distinct free requests, answered one after the other; the count of 200s.
async::awaitable<int> send_batch(AuthorRouterPtr router, std::vector<AuthorRequest> requests) {
  int answered = 0;
  for (const auto& request : requests) answered += (co_await router->handle(request)).status == 200 ? 1 : 0;
  co_return answered;
}

TEST(FreeRailLoadTest, SixtyThousandDistinctFreeRequestsLeaveTheVaultAndTheCatalogueAsTheyWere) {
  constexpr int kRequests = 60'000;
  constexpr int kBatches = 8;
  async::Runtime runtime(async::RuntimeOptions{2, 4});
  ServiceWorld world;
  auto router = world.router();
  const std::size_t size_before = records::encode_publisher_vault_payload(world.current_vault().payload)->size();
  const Bytes catalog = body_of(run_sync(runtime, router->handle(ServiceWorld::get("/v1/catalog"))));

  std::vector<std::future<int>> batches;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<AuthorRequest> requests;
    for (int i = b; i < kRequests; i += kBatches) {
      auto request = world.access_request(world.free_offer);
      request.nonce = filled(0);
      const int n = i + 1;  // an all-zero nonce is refused
      std::memcpy(request.nonce.data(), &n, sizeof(n));
      request.payment_proof = *payment::free_payment_request(world.free_offer.payload,
                                                             {std::nullopt, request.reader_public_key, request.nonce});
      requests.push_back(ServiceWorld::post("/v1/access", request));
    }
    batches.push_back(
        boost::asio::co_spawn(runtime.executor(), send_batch(router, std::move(requests)), boost::asio::use_future));
  }
  int answered = 0;
  for (auto& batch : batches) answered += batch.get();
  EXPECT_EQ(answered, kRequests);

  EXPECT_EQ(records::encode_publisher_vault_payload(world.current_vault().payload)->size(), size_before);
  EXPECT_TRUE(world.file_ops.calls().empty());  // not one seal
  const AuthorResponse after = run_sync(runtime, router->handle(ServiceWorld::get("/v1/catalog")));
  EXPECT_EQ(after.status, 200U);
  EXPECT_EQ(body_of(after), catalog);
}

}  // namespace
}  // namespace ruded::author_service
