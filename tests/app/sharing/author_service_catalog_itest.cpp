// The catalogue a prepared author service serves, read back by an independent CBOR decoder
// (python3-cbor2): the publisher manifest names the summary's onion address and the chapters
// and offers follow the summary's links.
#include <gtest/gtest.h>

#include <variant>

#include "app/sharing/author_service_preparation.hpp"
#include "app/state/author_network_state.hpp"
#include "native/async/runtime.hpp"
#include "native/clock/unix_clock.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"
#include "support/published_state.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;

// The decoder prints one fact per line: onion address, sequence, one line for each chapter with
// its id in hex and its title, then the counts of offers and delegations. The expected text below
// must be built in the same order.
constexpr std::string_view kDecode = R"(
import sys, cbor2
catalog = cbor2.loads(sys.stdin.buffer.read())
print(catalog["publisher"]["payload"]["author_onion"])
print(catalog["publisher"]["payload"]["sequence"])
for chapter in catalog["chapters"]:
    print(bytes(chapter["payload"]["chapter_id"]).hex(), chapter["payload"]["title"])
print(len(catalog["offers"]), len(catalog["delegations"]))
)";

class AuthorServiceCatalogTest : public ruded::testing::SandboxedTest {};

TEST_F(AuthorServiceCatalogTest, TheServedCatalogueNamesTheSummarysOnionAddress) {
  async::Runtime runtime;
  AuthorNetworkState network;
  const fs::path data = data_home() / "app.ruded.author";
  fs::create_directories(data);
  const std::uint64_t now = ruded::clock::current_unix_seconds().value();
  // Three chapters over two comics, so that the order of chapters within the catalogue has to be
  // matched across comics as well.
  std::vector<ruded::testing::PublishedComicSpec> comics{{0xa1, {"Departure", "Harbour"}, 1}, {0xb2, {"Lighthouse"}, 2}};
  auto state = ruded::testing::run_sync(
      runtime, ruded::testing::build_published_state(network, data, "correct horse battery", std::move(comics), true, now));
  ASSERT_TRUE(state) << state.error();
  app::contract::ServicePaymentInput payment;
  payment.rail = "free";
  // The passphrase must be the one the state was built with, since preparation opens the vault
  // made there.
  auto prepared = ruded::testing::run_sync(
      runtime, prepare_author_service(data, crypto::SecureString("correct horse battery"), "Harbour Press", payment));
  ASSERT_TRUE(prepared) << prepared.error();

  author_service::AuthorRequest request;
  request.target = "/v1/catalog";
  auto response = ruded::testing::run_sync(runtime, prepared->router->handle(request));
  ASSERT_EQ(response.status, 200u);
  // std::get throws unless the response holds shared bytes, so a catalogue sent in another form
  // fails the test.
  const auto& body = std::get<author_service::SharedBytes>(response.body);

  ruded::testing::ProcessOptions options;
  options.input = std::string(as_text(*body));
  const auto decoded = ruded::testing::run_process({"/usr/bin/python3", "-c", std::string(kDecode)}, options);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  // The 1 is the sequence of a first publisher manifest; nothing had been prepared in this
  // directory before.
  std::string expected = prepared->summary.onion_address + "\n1\n";
  for (const auto& link : prepared->summary.chapter_links) expected += link.chapter_id + " " + link.title + "\n";
  // Three offers, one for each chapter, and the single delegation asked for by the true passed to
  // build_published_state.
  expected += "3 1\n";
  EXPECT_EQ(decoded.out, expected);
}

}  // namespace
}  // namespace ruded::app
