// The data plane's QUIC endpoint asked by a requester on another stack: quinn with rustls
// (quinn_requester/, built by the quinn_requester.build fixture), whose frames are written
// from the wire layout and checked against the protocol's worked examples. Its client
// certificates are made by openssl.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/map_blob_store.hpp"
#include "native/data_plane/transport/data_protocol_router.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/quic_endpoint.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::data_plane {
namespace quinn_requester_itest {

using boost::asio::ip::udp;

crypto::SecretKey32 secret_of(std::uint8_t fill) {
  Bytes32 bytes{};
  bytes.fill(fill);
  return crypto::SecretKey32(bytes);
}

std::string requester() { return ruded::testing::binary_dir() + "/quinn-requester/target/debug/quinn-requester"; }

class QuinnRequesterTest : public ::testing::Test {
 protected:
  QuinnRequesterTest() {
    const Bytes abc{'a', 'b', 'c'};
    store_->add(crypto::sha256(abc), abc);
    QuicEndpointOptions options;
    options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    options.ipv6.reset();
    endpoint_ = QuicEndpoint::bind(runtime_.executor(), secret_of(7), options).value();
    ruded::testing::run_sync(runtime_, [this]() -> async::awaitable<void> {
      auto authorized = co_await context_.authorized_blobs->lock();
      Bytes32 root{};
      root.fill(0xaa);
      (*authorized)[root].insert(crypto::sha256(Bytes{'a', 'b', 'c'}));
    }());
    router_ = register_data_protocol(runtime_.executor(), endpoint_, context_);
  }
  ~QuinnRequesterTest() override {
    EXPECT_TRUE(ruded::testing::run_sync(runtime_, router_->shutdown()));
    ruded::testing::run_sync(runtime_, endpoint_->close());
  }

  // An openssl key (and its self-signed certificate) of the given type in the test's directory.
  std::string make_key(const std::string& name, const std::vector<std::string>& algorithm) {
    const std::string key = dir_ + "/" + name + "-key.pem";
    std::vector<std::string> argv{"openssl", "genpkey"};
    argv.insert(argv.end(), algorithm.begin(), algorithm.end());
    argv.insert(argv.end(), {"-out", key});
    EXPECT_EQ(ruded::testing::run_process(argv).exit_code, 0);
    return key;
  }
  std::string make_certificate(const std::string& name, const std::string& key) {
    const std::string cert = dir_ + "/" + name + "-cert.pem";
    const auto made = ruded::testing::run_process(
        {"openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=reader", "-days", "2", "-out", cert});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return cert;
  }

  ruded::testing::ProcessResult ask(const std::string& command, std::vector<std::string> identity,
                                    const Bytes32& server_key) {
    EXPECT_TRUE(std::filesystem::exists(requester()))
        << requester() << " is missing: it is built by the test quinn_requester.build";
    std::vector<std::string> argv{requester(), "127.0.0.1:" + std::to_string(endpoint_->local_endpoints()[0].port()),
                                  encoding::hex_encode(server_key), command};
    argv.insert(argv.end(), identity.begin(), identity.end());
    ruded::testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    return ruded::testing::run_process(argv, options);
  }

  async::Runtime runtime_;
  std::shared_ptr<testing::MapBlobStore> store_ = std::make_shared<testing::MapBlobStore>();
  DataServerContext context_ = data_plane_limits(store_);
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<DataProtocolRouter> router_;
  // A directory of this test's own: the keys are written under fixed names, and the tests
  // of this binary, of the sanitizer build and of another checkout may run at once.
  ruded::testing::TempDir temp_;
  std::string dir_ = temp_.path().string();
};

TEST_F(QuinnRequesterTest, FetchesAKeyProbeAndAChunkFrameForFrame) {
  const std::string key = make_key("reader", {"-algorithm", "ed25519"});
  const auto result = ask("fetch", {make_certificate("reader", key), key}, endpoint_->endpoint_id());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "probe ok\nchunk ok\n") << result.err;
}

// Refused by the server without a client certificate (certificate_required), with the
// certificate of another key than the one that signs the handshake (decrypt_error) and with
// a P-256 key, which the server's certificate request does not allow, so that none is sent
// (certificate_required); refused by the requester when the server's key is not the one it
// asked for.
TEST_F(QuinnRequesterTest, IsRefusedWithoutACertificateWithAnotherKeyAndByTheWrongServer) {
  const std::string key = make_key("reader", {"-algorithm", "ed25519"});
  const std::string cert = make_certificate("reader", key);
  const std::string other_key = make_key("other", {"-algorithm", "ed25519"});
  const std::string p256_key = make_key("p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  const std::string p256_cert = make_certificate("p256", p256_key);
  Bytes32 wrong_server = endpoint_->endpoint_id();
  wrong_server[0] ^= 1;
  struct Case {
    std::string name;
    std::vector<std::string> identity;
    Bytes32 server_key;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no certificate", {}, endpoint_->endpoint_id(), "refused: closed by the server, code 0x174\n"},
      {"another key", {cert, other_key}, endpoint_->endpoint_id(), "refused: closed by the server, code 0x133\n"},
      {"a P-256 key", {p256_cert, p256_key}, endpoint_->endpoint_id(), "refused: closed by the server, code 0x174\n"},
      {"the wrong server", {cert, key}, wrong_server, "refused: the cryptographic handshake failed: error 42"},
  };
  for (const Case& c : cases) {
    const auto result = ask("probe", c.identity, c.server_key);
    EXPECT_EQ(result.exit_code, 0) << c.name << ": " << result.err;
    EXPECT_TRUE(result.out.starts_with(c.refusal)) << c.name << ": " << result.out << result.err;
  }
  // The same requester with its own key is answered.
  const auto answered = ask("probe", {cert, key}, endpoint_->endpoint_id());
  EXPECT_EQ(answered.out, "answered\n") << answered.err;
}

}  // namespace quinn_requester_itest
}  // namespace ruded::data_plane
