// The data plane over real QUIC on loopback: our endpoint serving, our requester asking.
#include "native/data_plane/transport/quic_endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/map_blob_store.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_protocol_router.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/request_handler.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::data_plane {
namespace quic_endpoint_itest {

using boost::asio::ip::udp;

// Equal fill means equal identity. Connections made with secret_of(9) therefore count as one
// endpoint at the server, and secret_of(10) is another.
crypto::SecretKey32 secret_of(std::uint8_t fill) {
  Bytes32 bytes{};
  bytes.fill(fill);
  return crypto::SecretKey32(bytes);
}

Bytes32 filled(std::uint8_t value) {
  Bytes32 id{};
  id.fill(value);
  return id;
}

Bytes request_frame(const Request& request) { return frame(encode_data_request(request).value()).value(); }
Bytes response_frame_of(const DataResponse& response) { return frame(encode_data_response(response).value()).value(); }

// Writes one request frame on a new stream, finishes it, and reads the answer to its end.
async::awaitable<Result<Bytes>> exchange(QuicRequesterConnection& connection, Bytes request) {
  // A failure to open, write or read comes back as the error. An empty result is no error: it
  // means that the server ended the stream without sending an answer, which is how a refused
  // stream looks from here.
  auto stream = co_await connection.open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  if (auto ok = co_await stream->send->write(std::make_shared<const Bytes>(std::move(request))); !ok) {
    co_return std::unexpected(ok.error());
  }
  // Not waiting for the acknowledgement: the server stops our sending half (STOP_SENDING) once
  // it has read its frame, which may be before our FIN arrives.
  stream->send->finish_now();
  Bytes answer;
  std::array<std::uint8_t, 65'536> buffer{};
  for (;;) {
    // Answers may be larger than the buffer, so pieces are appended until a read returns 0, the
    // end of the stream.
    auto n = co_await stream->recv->read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return answer;
}

// Binds a real endpoint on loopback for both address families and serves one blob through the data
// protocol router. Tests connect to it as requesters and compare answers, or watch the permits in
// context_.
class QuicEndpointTest : public ::testing::Test {
 protected:
  explicit QuicEndpointTest(std::size_t retry_after = 64) {
    store_->add(blob_id_, blob_);
    QuicEndpointOptions options;
    options.retry_after_pending_handshakes = retry_after;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. server_at finds
    // the chosen one.
    options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    options.ipv6 = udp::endpoint(boost::asio::ip::make_address("::1"), 0);
    auto endpoint = QuicEndpoint::bind(runtime_.executor(), secret_of(7), options);
    // EXPECT rather than ASSERT, because fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(endpoint) << (endpoint ? "" : endpoint.error().display());
    endpoint_ = *endpoint;
    // The coroutine reads this through the lambda object, which lives until the end of the full
    // expression. run blocks until the coroutine is done, so the lambda outlives it; starting it
    // without waiting would leave a dangling capture.
    run([this]() -> async::awaitable<void> {
      auto authorized = co_await context_.authorized_blobs->lock();
      (*authorized)[root_].insert(blob_id_);
    }());
    // Comes last, so the blob is stored and authorized under the root before the first request can
    // be served.
    router_ = register_data_protocol(runtime_.executor(), endpoint_, context_, timeouts_);
  }
  ~QuicEndpointTest() override {
    // The router is shut down before the endpoint it was registered on is closed. Both happen
    // while the runtime is still running and the members still exist.
    EXPECT_TRUE(run(router_->shutdown()));
    run(endpoint_->close());
  }

  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }

  // Returns the bound address of the wanted family, or an empty endpoint if that family was not
  // bound.
  udp::endpoint server_at(bool v6) const {
    for (const auto& at : endpoint_->local_endpoints()) {
      if (at.address().is_v6() == v6) return at;
    }
    return {};
  }

  // Declared first and so destroyed last, after the endpoint and router that were given its
  // executor.
  async::Runtime runtime_;
  std::shared_ptr<testing::MapBlobStore> store_ = std::make_shared<testing::MapBlobStore>();
  DataServerContext context_ = data_plane_limits(store_);
  // Three whole MiB and 17 bytes more, so the blob does not end on a MiB boundary. It must stay
  // above blob_id_, whose initializer hashes it.
  Bytes blob_ = Bytes(3 * 1024 * 1024 + 17, 0x42);
  Bytes32 blob_id_ = crypto::sha256(blob_);
  Bytes32 root_ = filled(0xaa);
  std::shared_ptr<QuicEndpoint> endpoint_;
  ServeTimeouts timeouts_{std::chrono::seconds(3), std::chrono::seconds(3)};
  std::shared_ptr<DataProtocolRouter> router_;
};

TEST_F(QuicEndpointTest, ServesProbesAndChunksOverBothFamilies) {
  for (bool v6 : {false, true}) {
    auto connection = run(connect_requester(secret_of(9), server_at(v6), endpoint_->endpoint_id()));
    ASSERT_TRUE(connection) << connection.error().display();
    auto probe = run(exchange(**connection, request_frame(Request{records::ProbeKey{filled(1), filled(2)}})));
    ASSERT_TRUE(probe) << probe.error().display();
    EXPECT_EQ(*probe, response_frame_of(DataResponse{records::KeyCapability{false}}));
    // Asks for chunk 1, which covers the bytes from 1 MiB up to but not including 2 MiB. The
    // expected answer is cut from the blob with the same offset and a length of 1 MiB.
    const records::FetchChunk fetch{root_, blob_id_, blob_.size(), {1, {1'048'576, 2'097'152}}};
    auto chunk = run(exchange(**connection, request_frame(Request{fetch})));
    ASSERT_TRUE(chunk) << chunk.error().display();
    EXPECT_EQ(*chunk, chunk_response_frame(ByteView(blob_).subspan(1'048'576, 1'048'576)));
  }
}

TEST_F(QuicEndpointTest, TheRequesterRefusesAServerWithAnotherKey) {
  // The server proves the key made from secret_of(7), not the ID asked for here, so the requester
  // gives up the connection.
  auto connection = run(connect_requester(secret_of(9), server_at(false), filled(3)));
  EXPECT_FALSE(connection);
}

TEST_F(QuicEndpointTest, AClientWithoutCertificateFailsTheHandshake) {
  QuicRequesterOptions options;
  options.present_certificate = false;
  auto connection = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id(), options));
  ASSERT_FALSE(connection);
  // CRYPTO_ERROR with alert 116, certificate_required.
  EXPECT_EQ(connection.error().display(), "network error: the handshake failed (0x174)");
}

TEST_F(QuicEndpointTest, BadFramesGetTheErrorResponse) {
  auto connection = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id()));
  ASSERT_TRUE(connection);
  const Bytes failed = response_frame_of(DataResponse{records::DataError{std::string(kDataRequestFailed)}});
  Bytes trailing = request_frame(Request{records::ProbeKey{filled(1), filled(2)}});
  // The prefix is raised by one to match the extra byte, so the frame is complete and the fault
  // lies in its payload: one byte follows the request.
  trailing[3] += 1;
  trailing.push_back(0);
  Bytes truncated = request_frame(Request{records::ProbeKey{filled(1), filled(2)}});
  // The prefix still promises the full length, so the stream ends one byte too early.
  truncated.pop_back();
  // The first input declares a length of 0, and the second 0x00010001 = 65,537 bytes. All four go
  // over one connection, so each answer also shows that the previous bad frame did not end it.
  for (const Bytes& input : {Bytes{0, 0, 0, 0}, Bytes{0, 1, 0, 1}, trailing, truncated}) {
    auto answer = run(exchange(**connection, input));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, failed);
  }
}

TEST_F(QuicEndpointTest, TheSixtyFifthStreamEndsWithoutAResponse) {
  auto connection = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id()));
  ASSERT_TRUE(connection);
  // 64 exchanges that never complete their request hold the connection's 64 slots.
  std::vector<DataStream> stalled;
  for (int i = 0; i < 64; ++i) {
    auto stream = run((*connection)->open_stream());
    ASSERT_TRUE(stream);
    // Two of the four prefix bytes and no finish: the server goes on waiting.
    ASSERT_TRUE(run(stream->send->write(std::make_shared<const Bytes>(Bytes{0, 0}))));
    // Kept in the vector so that the streams stay open, and their slots taken, until the test
    // ends.
    stalled.push_back(std::move(*stream));
  }
  // Let the server take them in before the 65th arrives.
  for (int i = 0; i < 200 && context_.stream_admission->available() != kMaxServedStreams - 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The polling above lasts about one second at most, well inside the server's three-second
  // timeouts, so the slots are still held when the next stream comes.
  ASSERT_EQ(context_.stream_admission->available(), kMaxServedStreams - 64);
  auto refused = run(exchange(**connection, request_frame(Request{records::ProbeKey{filled(1), filled(2)}})));
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_TRUE(refused->empty());
}

// Bytes the server never reads (after a request frame, or on a refused stream) are dropped
// with their connection credit given back: more of them than the connection's window, on
// one connection, and its later exchanges are still answered.
TEST_F(QuicEndpointTest, UnreadBytesOfAnsweredAndRefusedStreamsGiveTheirCreditBack) {
  auto connection = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id()));
  ASSERT_TRUE(connection);
  const Bytes probe = request_frame(Request{records::ProbeKey{filled(1), filled(2)}});
  Bytes padded = probe;
  // Each padded request fills a whole stream window, although the server needs only the short
  // frame at its start.
  padded.resize(kStreamReceiveWindow, 0x42);  // the frame, then bytes nobody reads
  const Bytes capability = response_frame_of(DataResponse{records::KeyCapability{false}});
  // 64 exchanges that stall after a length prefix hold the connection's slots for a while.
  std::vector<DataStream> stalled;
  for (int i = 0; i < 64; ++i) {
    auto stream = run((*connection)->open_stream());
    ASSERT_TRUE(stream);
    // The prefix 0, 0, 1, 0 promises 256 bytes and none follow.
    ASSERT_TRUE(run(stream->send->write(std::make_shared<const Bytes>(Bytes{0, 0, 1, 0}))));
    stalled.push_back(std::move(*stream));
  }
  for (int i = 0; i < 200 && context_.stream_admission->available() != kMaxServedStreams - 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Each loop sends twice the connection's window in total. If the unread bytes kept their credit,
  // the sender would run out about halfway and its writes would stall.
  constexpr std::uint64_t kRounds = 2 * kConnectionReceiveWindow / kStreamReceiveWindow;
  for (std::uint64_t i = 0; i < kRounds; ++i) {  // refused: the connection's 64 slots are taken
    auto refused = run(exchange(**connection, padded));
    ASSERT_TRUE(refused) << i << ": " << refused.error().display();
    EXPECT_TRUE(refused->empty());
  }
  // Gives up the stalled streams. The second loop expects answers, so the test first waits until
  // their permits are back; a stream sent earlier could still be refused.
  stalled.clear();
  for (int i = 0; i < 200 && context_.stream_admission->available() != kMaxServedStreams; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::uint64_t i = 0; i < kRounds; ++i) {  // answered, the bytes after the frame unread
    auto answer = run(exchange(**connection, padded));
    ASSERT_TRUE(answer) << i << ": " << answer.error().display();
    EXPECT_EQ(*answer, capability);
  }
}

// The eight have each completed a request, so none of them gives way to the ninth.
TEST_F(QuicEndpointTest, ANinthConnectionOfOneEndpointIsClosedUnserved) {
  std::vector<std::shared_ptr<QuicRequesterConnection>> served;
  for (int i = 0; i < 8; ++i) {
    auto connection = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id()));
    ASSERT_TRUE(connection);
    // The vector keeps the connections open; their places must stay taken while the ninth tries.
    served.push_back(*connection);
    // The completed exchange is what protects the connection from being displaced.
    auto answer = run(exchange(**connection, request_frame(Request{records::ProbeKey{filled(1), filled(2)}})));
    ASSERT_TRUE(answer) << answer.error().display();
  }
  for (int i = 0; i < 200 && context_.connection_admission->available() != kMaxServedConnections - 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto ninth = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id()));
  // Both outcomes are allowed: the handshake may already be complete for the client when the
  // server closes the connection. In that case the exchange on it must fail.
  if (ninth) {
    auto answer = run(exchange(**ninth, request_frame(Request{records::ProbeKey{filled(1), filled(2)}})));
    EXPECT_FALSE(answer);
  }
  // Another endpoint is served meanwhile.
  auto other = run(connect_requester(secret_of(10), server_at(false), endpoint_->endpoint_id()));
  ASSERT_TRUE(other);
  auto answer = run(exchange(**other, request_frame(Request{records::ProbeKey{filled(1), filled(2)}})));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, response_frame_of(DataResponse{records::KeyCapability{false}}));
}

// Eight connections that never completed a request: the ninth takes the place of the
// oldest, which is closed, and is answered.
TEST_F(QuicEndpointTest, ANinthConnectionOfOneEndpointTakesThePlaceOfTheOldestIdleOne) {
  std::vector<std::shared_ptr<QuicRequesterConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    auto connection = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id()));
    ASSERT_TRUE(connection);
    idle.push_back(*connection);
    // Waits for each admission before connecting again, so the order in the vector is also the
    // order of age.
    for (int w = 0; w < 200 && context_.connection_admission->available() != kMaxServedConnections - (i + 1); ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  auto ninth = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id()));
  ASSERT_TRUE(ninth) << ninth.error().display();
  auto answer = run(exchange(**ninth, request_frame(Request{records::ProbeKey{filled(1), filled(2)}})));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, response_frame_of(DataResponse{records::KeyCapability{false}}));
  EXPECT_FALSE(run(idle.front()->open_stream()));  // closed by the server
  // The second oldest is still served, so only one connection had to go.
  auto second = run(exchange(*idle[1], request_frame(Request{records::ProbeKey{filled(1), filled(2)}})));
  EXPECT_TRUE(second) << second.error().display();
  EXPECT_EQ(context_.peer_connections->gave_way(), 1U);
}

}  // namespace quic_endpoint_itest
}  // namespace ruded::data_plane

namespace ruded::data_plane {
namespace quic_endpoint_itest {

// Every handshake pending: each client is sent a Retry first and still gets through.
class QuicRetryTest : public QuicEndpointTest {
 protected:
  // With a threshold of 0 pending handshakes the first client already gets a Retry, so no load has
  // to be produced.
  QuicRetryTest() : QuicEndpointTest(0) {}
};

TEST_F(QuicRetryTest, AClientThatWasSentARetryIsServed) {
  auto connection = run(connect_requester(secret_of(9), server_at(false), endpoint_->endpoint_id()));
  ASSERT_TRUE(connection) << connection.error().display();
  // The handshake alone is not enough; the answered probe shows that the connection works after
  // the Retry.
  auto answer = run(exchange(**connection, request_frame(Request{records::ProbeKey{filled(1), filled(2)}})));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, response_frame_of(DataResponse{records::KeyCapability{false}}));
}

// Debian's ngtcp2 client offers h3 only: refused before anything else with alert 120
// (no_application_protocol), CRYPTO_ERROR 0x178, with or without a certificate.
TEST_F(QuicEndpointTest, AClientOfferingAnotherProtocolIsRefusedWithNoApplicationProtocol) {
  // Its own directory: the files have fixed names and another run may be under way.
  const ruded::testing::TempDir temp;
  const std::string dir = temp.path().string();
  const std::string key = dir + "/gtls-client-key.pem";
  const std::string cert = dir + "/gtls-client-cert.pem";
  const std::string template_file = dir + "/gtls-client.tmpl";
  {
    std::FILE* f = std::fopen(template_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("cn = client\nexpiration_days = 2\nsigning_key\n", f);
    // Closing flushes the template to disk, which must happen before certtool reads it.
    std::fclose(f);
  }
  ASSERT_EQ(
      ruded::testing::run_process({"certtool", "--generate-privkey", "--key-type=ed25519", "--outfile", key}).exit_code,
      0);
  ASSERT_EQ(ruded::testing::run_process({"certtool", "--generate-self-signed", "--load-privkey", key, "--template",
                                         template_file, "--outfile", cert})
                .exit_code,
            0);
  const std::string port = std::to_string(server_at(false).port());
  for (bool with_certificate : {false, true}) {
    // The client's own limits of 3 seconds lie well below the 20 seconds given to the process, so
    // it normally ends by itself.
    std::vector<std::string> argv = {"gtlsclient", "--handshake-timeout=3s", "--timeout=3s",
                                     "--exit-on-first-stream-close"};
    if (with_certificate) {
      argv.push_back("--key=" + key);
      argv.push_back("--cert=" + cert);
    }
    argv.insert(argv.end(), {"127.0.0.1", port});
    ruded::testing::ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    auto result = ruded::testing::run_process(argv, options);
    // The error code is searched for in both outputs, so it does not matter which one the client
    // prints it to.
    const std::string output = result.out + result.err;
    // Alert 120 is 0x78, and 0x100 + 0x78 = 0x178. The exit code is not looked at; only this
    // number shows why the connection was refused.
    EXPECT_NE(output.find("0x178"), std::string::npos) << with_certificate << "\n" << output.substr(0, 4000);
  }
}

}  // namespace quic_endpoint_itest
}  // namespace ruded::data_plane
