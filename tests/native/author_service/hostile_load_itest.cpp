// The author service under hostile load: a thousand slow clients and a stream of malformed
// heads (hostile_load_peer.py) while a thousand autocannon connections fetch the catalogue
// and a blob and buy 200 chapters (autocannon_load.js). Every well-formed request is
// answered exactly, every sale is in the vault file read back, the slow clients are closed
// when their heads are not whole within the first-head bound, and memory and descriptors
// come back to where they were.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "native/async/runtime.hpp"
#include "native/author_service/author_http_server.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/local_blob_store.hpp"
#include "native/vault/author_vault_file.hpp"
#include "service_fixture.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"

namespace ruded::author_service {
namespace {

using namespace testing;
using namespace std::chrono_literals;

double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(HostileLoadTest, WellFormedRequestsAreAnsweredWhileSlowAndMalformedClientsAreBounded) {
  constexpr int kSlowClients = 1'000;
  constexpr int kConnections = 1'000;
  constexpr int kRounds = 2;
  constexpr int kSales = 200;  // each costs a vault seal, one after the other
  constexpr auto kDeadline = 60s;
  constexpr auto kHeadBound = 15s;

  async::Runtime runtime(async::RuntimeOptions{2, 4});
  ServiceWorld world;
  auto [outer, slot] = new_author_router_slot(world.router());
  ruded::testing::TempDir runtime_dir;
  AuthorHttpServerOptions options;
  options.runtime_dir = runtime_dir.path();
  options.app_identifier = "app.ruded.test";
  options.connection_deadline = kDeadline;
  // On a two-core machine one node thread sending a thousand clients' heads, beside a thousand
  // slow ones, can take longer than the service's few seconds: the bound here is longer, and
  // what is checked is that the slow clients are closed at it, long before the deadline.
  options.head_timeout = kHeadBound;
  options.keep_alive_idle = kHeadBound;
  auto server = AuthorHttpServer::start(runtime.executor(), router_handler(outer), options);
  ASSERT_TRUE(server) << server.error().display();
  const std::string socket = (*server)->socket_path().string();

  std::string blob(1 << 20, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + i / 7);
  const Bytes32 blob_hash = crypto::sha256(Bytes(blob.begin(), blob.end()));
  const auto blob_file = storage::blob_file_path(world.sandbox.path() / "blobs", blob_hash);
  std::filesystem::create_directories(blob_file.parent_path());
  std::ofstream(blob_file, std::ios::binary) << blob;
  const std::string catalog_hash =
      encoding::hex_encode(crypto::sha256(ruded::testing::canonical_bytes(world.catalog())));
  std::vector<std::string> load{"node",
                                ruded::testing::test_dir() + "/native/author_service/autocannon_load.js",
                                socket,
                                "/v1/blob/" + encoding::hex_encode(blob_hash),
                                encoding::hex_encode(blob_hash),
                                catalog_hash,
                                std::to_string(kConnections),
                                std::to_string(kRounds),
                                "240"};
  std::vector<Bytes32> sold;
  for (int i = 0; i < kSales; ++i) {
    const auto request = world.access_request(world.paid_offer, static_cast<std::uint8_t>(i + 1));
    sold.push_back(*records::request_hash(request));
    const Bytes bytes = ruded::testing::canonical_bytes(request);
    const auto file = world.sandbox.path() / ("request-" + std::to_string(i));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    load.push_back(file.string());
  }

  // One request first: the runtime opens its timer descriptor with the first deadline.
  const auto warm_up =
      ruded::testing::run_process({"curl", "-sS", "-o", "/dev/null", "--unix-socket", socket, "http://a/v1/catalog"});
  ASSERT_EQ(warm_up.exit_code, 0) << warm_up.err;
  for (int i = 0; i < 100 && (*server)->connection_count() != 0; ++i) std::this_thread::sleep_for(20ms);
  const std::size_t idle_descriptors = open_descriptors();
  const double idle_mib = status_mib("VmHWM:");

  nlohmann::json answers;
  nlohmann::json report;
  {
    ruded::testing::ChildProcess hostile({"/usr/bin/python3",
                                          ruded::testing::test_dir() + "/native/author_service/hostile_load_peer.py",
                                          socket, std::to_string(kSlowClients), "5"});
    ASSERT_EQ(hostile.read_line(60s), "ready");
    ruded::testing::ProcessOptions process;
#ifdef RUDED_TEST_ADDRESS_SANITIZER
    process.timeout = 420s;  // the sanitizer build serves the same load two to three times slower
#else
    process.timeout = 300s;
#endif
    const auto result = ruded::testing::run_process(load, process);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    answers = nlohmann::json::parse(result.out);
    report = nlohmann::json::parse(hostile.read_line(180s));
  }

  EXPECT_EQ(answers["wrong"].size(), 0U) << answers.dump();
  EXPECT_EQ(answers["errors"], 0) << answers.dump();
  EXPECT_EQ(answers["timeouts"], 0) << answers.dump();
  EXPECT_EQ(answers["unsent"], 0);
  EXPECT_EQ(answers["other"], kSales) << answers.dump();
  EXPECT_EQ(answers["blob"], kConnections * kRounds) << answers.dump();
  EXPECT_EQ(answers["catalog"], kConnections * kRounds) << answers.dump();
  ASSERT_EQ(report["kept"].size(), static_cast<std::size_t>(kSlowClients));
  // A head trickled a field at a time is not whole within the first-head bound: closed then,
  // long before the connection deadline.
  const double head_bound = std::chrono::duration<double>(kHeadBound).count();
  for (const auto& kept : report["kept"]) {
    EXPECT_GE(kept.get<double>(), head_bound - 0.5);
    EXPECT_LT(kept.get<double>(), head_bound + 15.0);
  }
  EXPECT_GT(report["malformed"].get<int>(), 0);

  // Every sale is in the vault file as written, read back.
  std::string sealed;
  {
    std::ifstream sealed_file(world.vault_path, std::ios::binary);
    sealed.assign(std::istreambuf_iterator<char>(sealed_file), std::istreambuf_iterator<char>());
  }
  auto reopened = vault::unlock_author_vault(Bytes(sealed.begin(), sealed.end()), kPassphrase, payment::free_rail());
  ASSERT_TRUE(reopened) << reopened.error().display();
  for (const Bytes32& hash : sold) EXPECT_TRUE(reopened->payload.issued_envelopes.contains(hash));

  for (int i = 0; i < 200 && (*server)->connection_count() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*server)->connection_count(), 0U);
  EXPECT_LE(open_descriptors(), idle_descriptors);

#ifndef RUDED_TEST_ADDRESS_SANITIZER
  // AddressSanitizer holds freed memory in quarantine and shadows what is live: the bound is
  // the normal build's, which runs this test too.
  EXPECT_LE(status_mib("VmHWM:") - idle_mib, 256.0);
#else
  (void)idle_mib;
#endif
  ruded::testing::run_sync(runtime, (*server)->stop());
}

}  // namespace
}  // namespace ruded::author_service
