// The author service's HTTP/1.1 server against real clients over its Unix socket: curl,
// Python's http.client (tests/native/author_service/unix_http_peer.py) and raw bytes
// through socat.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "native/async/runtime.hpp"
#include "native/author_service/author_http_server.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/local_blob_store.hpp"
#include "service_fixture.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"

namespace ruded::author_service {
namespace {

using namespace testing;
using ruded::testing::run_process;
using ruded::testing::run_sync;
using namespace std::chrono_literals;

// Initialised before main, because it is a namespace-scope constant built from a call, so
// test_dir() has to work that early.
const std::string kPeer = ruded::testing::test_dir() + "/native/author_service/unix_http_peer.py";

// A missing or unreadable file gives an empty string rather than an error, so a comparison with
// the expected bytes is what reports it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `count` header fields of 8 bytes each ("x000:v" and CR LF).
std::string short_fields(int count) {
  std::string fields;
  // The remainder keeps the number within three hex digits, and with it the field at 8 bytes. For
  // example, 2,500 fields run from x000 to x9c3 and make 20,000 bytes; past 4,096 fields the names
  // repeat.
  for (int i = 0; i < count; ++i) {
    char field[16];
    std::snprintf(field, sizeof field, "x%03x:v\r\n", i % 4096);
    fields += field;
  }
  return fields;
}

// A field of /proc/self/status in KiB ("VmHWM:").
double status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The rest of the line looks like "   5120 kB"; std::stod skips the leading blanks and stops
    // at the unit, giving 5120.
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  // Zero stands for "field not found", which is why the memory test asserts that its first reading
  // is above zero.
  return 0;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes are there for another process as soon as the function returns. An existing file is
  // replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own runtime, directories, world and running server. SetUp starts the server
// on the outer router, and the helpers reach it as separate processes through its socket. A test
// that needs another deadline or handler stops the server and calls start() again. Members are
// destroyed in reverse order, so the server goes first and the runtime that executes it goes last.
class AuthorHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [outer, slot] = new_author_router_slot(world_.router(false));
    outer_ = outer;
    slot_ = slot;
    start(router_handler(outer_));
  }
  // A test that has already stopped the server may reset server_ to skip this. One that leaves it
  // set gets a second stop() here, so stop() must accept a server that has already ended.
  void TearDown() override {
    if (server_) run_sync(runtime_, server_->stop());
  }

  // The runtime directory and identifier are the same at every call, so a second server takes the
  // same socket path and the running one must be stopped first. The failed assertion leaves only
  // this function: called from SetUp it keeps the test body from running, called from a test body
  // it does not end the test.
  void start(RequestHandler handler, std::chrono::seconds deadline = 60s) {
    AuthorHttpServerOptions options;
    options.runtime_dir = runtime_dir_.path();
    options.app_identifier = "app.ruded.test";
    options.connection_deadline = deadline;
    // StoppingClosesIdleConnectionsAndTheListener relies on this second: it expects a stop within
    // 900 ms, which shows that idle connections are not left to use up the grace.
    options.stop_grace = 1s;
    auto started = AuthorHttpServer::start(runtime_.executor(), std::move(handler), options);
    ASSERT_TRUE(started) << started.error().display();
    server_ = std::move(*started);
  }

  // Inside the fixture this name hides the system call, so the tests must write ::socket to make a
  // descriptor.
  [[nodiscard]] std::string socket() const { return server_->socket_path().string(); }

  ruded::testing::ProcessResult curl(std::vector<std::string> args) {
    // With --unix-socket the host name in a URL is never looked up; it only ends up in the Host
    // field. -sS drops the progress meter but keeps error messages, which the assertions print.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "--unix-socket", socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }
  // Raw bytes in, everything the server sent back out, until it closed or 5 s passed.
  ruded::testing::ProcessResult raw(const std::string& bytes) {
    ruded::testing::ProcessOptions options;
    options.input = bytes;
    // An outer bound on the whole process, well above the 5 s that socat waits for the other
    // direction once its input has ended.
    options.timeout = 30s;
    return run_process({"socat", "-t", "5", "-", "UNIX-CONNECT:" + socket()}, options);
  }
  nlohmann::json peer(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", kPeer};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Empty output is parsed as null, so a script that died without printing is reported by the
    // exit code expectation above and not first by a parse exception.
    return nlohmann::json::parse(result.out.empty() ? "null" : result.out);
  }
  // Writes straight into the world's blob directory under the SHA-256 of the bytes. The hex form
  // of the returned hash is the last part of the blob's URL.
  Bytes32 put_blob(const std::string& bytes) {
    const Bytes data(bytes.begin(), bytes.end());
    const Bytes32 hash = crypto::sha256(data);
    write_file(storage::blob_file_path(world_.sandbox.path() / "blobs", hash), bytes);
    return hash;
  }

  // Declared first so that it is destroyed last: the server's coroutines run on its executor.
  async::Runtime runtime_{async::RuntimeOptions{2, 4}};
  ruded::testing::TempDir runtime_dir_;
  ServiceWorld world_;
  std::shared_ptr<const OuterAuthorRouter> outer_;
  AuthorRouterSlot slot_;
  std::unique_ptr<AuthorHttpServer> server_;
};

TEST_F(AuthorHttpServerTest, ListensInAPrivateDirectoryOfTheRuntimeDirectory) {
  const auto directory = runtime_dir_.path() / "app.ruded.test" / "author-service";
  EXPECT_EQ(server_->socket_path(), directory / "http.sock");
  struct stat status {};
  // lstat does not follow links, so a link at this path would be seen as a link with its own mode.
  // The mask keeps the permission bits and drops the file type.
  ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700U);
  ASSERT_EQ(::lstat(server_->socket_path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  run_sync(runtime_, server_->stop());
  EXPECT_FALSE(std::filesystem::exists(directory / "http.sock"));
  // The server is already stopped, and an empty pointer makes TearDown skip its own stop.
  server_.reset();
}

// Calls prepare_socket_path directly on a directory of its own, so the fixture's running server is
// not touched. The steps build on one another: each changes the same directory or the same options
// that the next one starts from.
TEST_F(AuthorHttpServerTest, PreparesTheSocketPathOrSaysWhyNot) {
  ruded::testing::TempDir base;
  AuthorHttpServerOptions options;
  options.runtime_dir = base.path();
  options.app_identifier = "app.ruded.test";
  const auto directory = base.path() / "app.ruded.test" / "author-service";

  // A stale socket of an earlier run is removed.
  auto prepared = prepare_socket_path(options);
  ASSERT_TRUE(prepared) << prepared.error().display();
  // Binding creates the socket's file, and closing the descriptor does not remove it. That leaves
  // just what a process that ended without cleaning up would leave.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, prepared->c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(*prepared));
  EXPECT_TRUE(prepare_socket_path(options));
  EXPECT_FALSE(std::filesystem::exists(*prepared));

  // Anything else at the socket's name stays, and so does a directory open to others.
  write_file(*prepared, "not a socket");
  // A regular file is not a leftover socket, so the call must fail instead of deleting it.
  EXPECT_FALSE(prepare_socket_path(options));
  std::filesystem::remove(*prepared);
  ::chmod(directory.c_str(), 0755);
  auto open_directory = prepare_socket_path(options);
  ASSERT_FALSE(open_directory);
  EXPECT_NE(open_directory.error().display().find("is open to other users"), std::string::npos);
  ::chmod(directory.c_str(), 0700);

  // A link in place of the directory is refused.
  ruded::testing::TempDir elsewhere;
  // The real directory has to go before a link can take its name. The link leads to an existing
  // temporary directory, so the refusal cannot come from a dangling target.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directory_symlink(elsewhere.path(), directory);
  EXPECT_FALSE(prepare_socket_path(options));

  // Over 107 bytes, and a name that is no single path component.
  options.runtime_dir = base.path() / std::string(90, 'r');
  // Created beforehand so that a missing runtime directory is not the reason for the failure.
  std::filesystem::create_directories(*options.runtime_dir);
  EXPECT_FALSE(prepare_socket_path(options));
  options.runtime_dir = base.path();
  options.app_identifier = "../escape";
  EXPECT_FALSE(prepare_socket_path(options));

  // Without a runtime directory: a new private temporary directory.
  options.runtime_dir.reset();
  auto temporary = prepare_socket_path(options);
  ASSERT_TRUE(temporary);
  struct stat status {};
  ASSERT_EQ(::lstat(temporary->parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700U);
  // No TempDir object owns this directory, so the test removes it itself.
  std::filesystem::remove_all(temporary->parent_path());
}

TEST_F(AuthorHttpServerTest, CurlGetsTheCatalogueWithItsHeadersAndHeadKeepsTheLength) {
  const auto out = world_.sandbox.path() / "catalog.cbor";
  // The headers go to standard output and the body to a file, so the binary catalogue never mixes
  // with the text searched below.
  auto got = curl({"-D", "-", "-o", out.string(), "http://author.onion/v1/catalog"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  const Bytes expected = ruded::testing::canonical_bytes(world_.catalog());
  EXPECT_EQ(read_file(out), std::string(expected.begin(), expected.end()));
  EXPECT_NE(got.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  // The leading CR LF ties the match to the start of a line, so the text cannot match inside
  // another field.
  EXPECT_NE(got.out.find("\r\ncontent-type: application/cbor\r\n"), std::string::npos);
  EXPECT_NE(got.out.find("\r\ncontent-length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(got.out.find("\r\ndate: "), std::string::npos);
  // Leaving out the first letter catches both "Server:" and "server:".
  EXPECT_EQ(got.out.find("erver:"), std::string::npos);

  // A HEAD answer carries no body, yet its length must be the one a GET would give.
  auto head = curl({"-I", "http://author.onion/v1/catalog"});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  EXPECT_NE(head.out.find("content-length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);

  auto missing = curl({"-i", "http://author.onion/v1/nothing"});
  EXPECT_NE(missing.out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  EXPECT_NE(missing.out.find("content-length: 0\r\n"), std::string::npos);
  EXPECT_EQ(missing.out.find("content-type"), std::string::npos);
  auto wrong_method = curl({"-i", "http://author.onion/v1/access"});
  EXPECT_NE(wrong_method.out.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos);
  EXPECT_NE(wrong_method.out.find("allow: POST\r\n"), std::string::npos);
}

// The body is filler that no route accepts as a request, so the status tells who answered: 400
// means the route received the whole body and refused it, 413 that the size was refused. Both
// sizes run with and without the 100-continue exchange.
TEST_F(AuthorHttpServerTest, ABodyOfTheLimitReachesTheRouteAndOneByteMoreIs413) {
  struct Case {
    std::size_t size;
    bool expect_continue;
    std::string status;
  };
  const Case cases[] = {
      {kAuthorRequestBodyLimit, false, "400"},
      {kAuthorRequestBodyLimit + 1, false, "413"},
      {kAuthorRequestBodyLimit, true, "400"},
      {kAuthorRequestBodyLimit + 1, true, "413"},
  };
  const auto body = world_.sandbox.path() / "body.bin";
  for (const auto& c : cases) {
    write_file(body, std::string(c.size, 'x'));
    std::vector<std::string> args{"-o",
                                  "/dev/null",
                                  "-w",
                                  "%{http_code}",
                                  "--data-binary",
                                  "@" + body.string(),
                                  "-H",
                                  c.expect_continue ? "Expect: 100-continue" : "Expect:",
                                  "http://author.onion/v1/access"};
    auto posted = curl(args);
    EXPECT_EQ(posted.out, c.status) << c.size << " " << posted.err;
  }
}

TEST_F(AuthorHttpServerTest, PythonKeepsOneConnectionForSeveralRequests) {
  const std::string blob = "ZAR\x01\x01 some page bytes";
  const Bytes32 hash = put_blob(blob);
  const std::string blob_path = "/v1/blob/" + encoding::hex_encode(hash);
  // The third target differs from the first only by its query and must give the same bytes. The
  // last one is no valid hash: its 400 is an ordinary answer, after which the connection must
  // still be usable.
  const auto answers = peer({"keepalive", socket(), "/v1/catalog", blob_path, "/v1/catalog?again", "/v1/blob/zz"});
  ASSERT_EQ(answers.size(), 4U);
  const Bytes catalog = ruded::testing::canonical_bytes(world_.catalog());
  EXPECT_EQ(answers[0]["status"], 200);
  EXPECT_EQ(answers[0]["sha256"], encoding::hex_encode(crypto::sha256(catalog)));
  EXPECT_EQ(answers[1]["status"], 200);
  EXPECT_EQ(answers[1]["body"], encoding::hex_encode(Bytes(blob.begin(), blob.end())));
  EXPECT_EQ(answers[2]["sha256"], answers[0]["sha256"]);
  EXPECT_EQ(answers[3]["status"], 400);
  for (const auto& answer : answers) EXPECT_TRUE(answer["same_connection"].get<bool>());
}

TEST_F(AuthorHttpServerTest, AFreeAccessRequestIsAnsweredOverTheSocket) {
  const auto request = world_.access_request(world_.free_offer);
  const auto body = world_.sandbox.path() / "request.cbor";
  const Bytes bytes = ruded::testing::canonical_bytes(request);
  write_file(body, std::string(bytes.begin(), bytes.end()));
  const auto answer = peer({"post", socket(), "/v1/access", body.string()});
  ASSERT_EQ(answer["status"], 200);
  const Bytes envelope = *encoding::hex_decode(answer["body"].get<std::string>());
  // The peer prints the body as hex, so it is decoded back to the signed CBOR. The hash inside
  // ties the grant to this very request, not just to any request for the same offer.
  auto grant = records::from_canonical_cbor<records::SignedAccessGrant>(envelope);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->payload.access_request_hash, *records::request_hash(request));
}

TEST_F(AuthorHttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // The three requests have different outcomes, 400, 404 and 405, so the order of the answers can
  // be read from where each status first appears.
  const std::string get = "GET /v1/blob/zz HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string missing = "GET /v1/nothing HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string close = "GET /v1/access HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // The fourth request comes after the one that asks to close, so a further status line would mean
  // the server went on reading past it.
  auto answered = raw(get + missing + close + get);
  ASSERT_EQ(answered.exit_code, 0) << answered.err;
  const auto first = answered.out.find("HTTP/1.1 400");
  const auto second = answered.out.find("HTTP/1.1 404");
  const auto third = answered.out.find("HTTP/1.1 405");
  ASSERT_NE(first, std::string::npos) << answered.out;
  ASSERT_NE(second, std::string::npos) << answered.out;
  ASSERT_NE(third, std::string::npos) << answered.out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(answered.out.find("HTTP/1.1", third + 1), std::string::npos);  // closed after "close"
}

TEST_F(AuthorHttpServerTest, MalformedHeadsAreAnsweredOrClosedNeverHung) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string status;      // the answer's status line start; empty: closed without one
    bool may_close = false;  // the client may fail to send the rest once the server closed
    bool closes = true;      // the answer ends the connection
  };
  // Ends without the blank line, so that each case can add its own framing fields before closing
  // the head.
  const std::string post = "POST /v1/access HTTP/1.1\r\nHost: a\r\n";
  // The cases mix framing, target, version and size errors. The oversized chunk announces 20001 in
  // hex, which is the 131,073 bytes that follow it. The head of short fields is 20,000 bytes in
  // which no single field is long, so only a limit on the total can refuse it. The last case is
  // well framed: its 400 comes from the route, and the connection stays open.
  const Case cases[] = {
      {"no colon", "GET /v1/catalog HTTP/1.1\r\nHost a\r\n\r\n", "HTTP/1.1 400"},
      {"two Content-Lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400"},
      {"Content-Length and Transfer-Encoding",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding then Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400"},
      {"a coding under chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 501"},
      {"a coding under chunked in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", "HTTP/1.1 501"},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"chunked in HTTP/1.0",
       "POST /v1/access HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"a target without its leading slash", "GET v1/catalog HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"an authority-form target", "GET author.onion:80 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"a 20 KiB head of short fields", "GET /v1/catalog HTTP/1.1\r\nHost: a\r\n" + short_fields(2'500) + "\r\n",
       "HTTP/1.1 431"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"chunked body over the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n20001\r\n" + std::string(0x20001, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413", true},
      {"a 20 KiB header", "GET /v1/catalog HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20'480, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/2.0", "GET /v1/catalog HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "HTTP/1.1 400"},
      {"a head cut short", "GET /v1/catalog HTTP/1.1\r\nHost:", ""},
      {"chunked request accepted", post + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", "HTTP/1.1 400",
       false, false},
  };
  // A well-formed request follows each answered case: a refused request closes the
  // connection, so it is never answered.
  const std::string follow = "GET /v1/catalog HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // The head cut short must be sent alone. The follow-up request would complete it, since its
    // first line would become the value of the open Host field.
    auto answered = raw(c.status.empty() ? c.bytes : c.bytes + follow);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    // When the server closes while the client is still sending a large body, the answer can be
    // lost on the client's side, so an empty result is accepted for a case marked may_close.
    if (c.status.empty() || (c.may_close && answered.out.empty())) {
      EXPECT_EQ(answered.out, "") << c.what;
    } else {
      EXPECT_TRUE(answered.out.starts_with(c.status)) << c.what << ": " << answered.out.substr(0, 80);
      EXPECT_NE(answered.out.find("content-length: 0\r\n"), std::string::npos) << c.what;
      if (c.closes) {
        EXPECT_NE(answered.out.find("connection: close\r\n"), std::string::npos) << c.what;
        // The search starts at 1 to step over the first status line; another one would mean the
        // follow-up request was answered.
        EXPECT_EQ(answered.out.find("HTTP/1.1", 1), std::string::npos) << c.what << ": answered after the refusal";
      }
    }
  }
}

// Framings a server must accept: an absolute-form target is served as its path, a later
// HTTP/1.x minor version as 1.1, and an HTTP/1.0 peer that asks to keep the connection is
// told that it is kept (or, without asking, that it closes).
TEST_F(AuthorHttpServerTest, AbsoluteTargetsLaterMinorVersionsAndHttp10KeepAliveAreServed) {
  const Bytes catalog = ruded::testing::canonical_bytes(world_.catalog());
  const std::string length = "content-length: " + std::to_string(catalog.size()) + "\r\n";
  // Sent after every case as a probe. If the first answer kept the connection, this request is
  // served too and closes it, making two answers; if the first answer closed it, there is only
  // one.
  const std::string close_get = "GET /v1/catalog HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int answers;             // responses before the connection closes
    std::string connection;  // the first answer's Connection field, empty: none
  };
  const Case cases[] = {
      {"absolute-form", "GET http://author.onion/v1/catalog HTTP/1.1\r\nHost: author.onion\r\n\r\n" + close_get, 2,
       ""},
      {"absolute-form with a port and a query",
       "GET HTTP://author.onion:80/v1/catalog?x=1 HTTP/1.1\r\nHost: author.onion\r\n\r\n" + close_get, 2, ""},
      {"HTTP/1.2", "GET /v1/catalog HTTP/1.2\r\nHost: a\r\n\r\n" + close_get, 2, ""},
      {"HTTP/1.9 closing", "GET /v1/catalog HTTP/1.9\r\nHost: a\r\nConnection: close\r\n\r\n" + close_get, 1,
       "close"},
      {"HTTP/1.0 keep-alive", "GET /v1/catalog HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + close_get, 2,
       "keep-alive"},
      {"HTTP/1.0", "GET /v1/catalog HTTP/1.0\r\n\r\n" + close_get, 1, "close"},
  };
  for (const auto& c : cases) {
    auto answered = raw(c.bytes);
    ASSERT_EQ(answered.exit_code, 0) << answered.err;
    EXPECT_TRUE(answered.out.starts_with("HTTP/1.1 200 OK\r\n")) << c.what << ": " << answered.out.substr(0, 80);
    EXPECT_NE(answered.out.find(length), std::string::npos) << c.what;
    // The two extra characters keep the CR LF of the last field, so a Connection field in last
    // place still matches the search below, which includes its line end.
    const std::string first_head = answered.out.substr(0, answered.out.find("\r\n\r\n") + 2);
    if (c.connection.empty()) {
      // Persistence is the default in HTTP/1.1, so a kept connection is expected to carry no
      // Connection field at all.
      EXPECT_EQ(first_head.find("connection:"), std::string::npos) << c.what << ": " << first_head;
    } else {
      EXPECT_NE(first_head.find("connection: " + c.connection + "\r\n"), std::string::npos) << c.what << ": " << first_head;
    }
    int answers = 0;
    for (std::size_t at = answered.out.find("HTTP/1.1 200"); at != std::string::npos;
         at = answered.out.find("HTTP/1.1 200", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << c.what;
  }
}

// A head of short fields sent 4 KiB at a time, each write ending on a field, is
// counted whole: 431 after 16 KiB, however it is split, and the server holds no more of it
// than its read buffer (a head kept field by field would grow the server by about ten times
// what the peer sent).
TEST_F(AuthorHttpServerTest, ALongHeadPacedOnFieldBoundariesIs431AndCostsNoMemory) {
  // Warm: the first connection makes the runtime's descriptors and buffers.
  ASSERT_EQ(curl({"-o", "/dev/null", "http://author.onion/v1/catalog"}).exit_code, 0);
  {
    // The peak resident size restarts from now.
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 to clear_refs resets the process's peak resident size on Linux. The enclosing
    // block closes the stream, so the reset has taken effect before the first reading.
    clear << "5";
  }
  // The server runs inside this test process and the peer in another, so the peak measured here
  // includes the server's buffers but not the peer's.
  const double before = status_kib("VmHWM:");
  ASSERT_GT(before, 0);
  // The peer is told to offer 3 MiB, three times the 1,024 KiB of growth allowed below, so a
  // server that kept all of it would be noticed.
  const auto answer = peer({"long-head", socket(), std::to_string(3 << 20)});
  EXPECT_EQ(answer["status_line"], "HTTP/1.1 431 Request Header Fields Too Large");
  // Having sent less than the whole shows that the peer was cut off and not read to the end.
  EXPECT_LT(answer["sent"].get<int>(), 3 << 20);
#ifndef RUDED_TEST_ADDRESS_SANITIZER
  // AddressSanitizer keeps freed memory in quarantine; the normal build runs this test too.
  EXPECT_LT(status_kib("VmHWM:") - before, 1024.0);
#endif
}

TEST_F(AuthorHttpServerTest, AConnectionEndsAtItsDeadlineHoweverSlowlyItSends) {
  run_sync(runtime_, server_->stop());
  start(router_handler(outer_), 2s);
  const auto result = peer({"slowloris", socket(), "0.2"});
  const double closed_after = result["closed_after"].get<double>();
  // The lower bound shows that the connection was not dropped early, the upper one that slow
  // sending did not extend the 2 s deadline. Both leave room for a loaded machine.
  EXPECT_GE(closed_after, 1.5);
  EXPECT_LT(closed_after, 6.0);
  // The peer can see the close before the server has taken the connection off its count, so the
  // count gets up to 2 s to reach zero.
  for (int i = 0; i < 100 && server_->connection_count() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connection_count(), 0U);
}

// Many peers trickling a head byte by byte keep a read completing at almost any moment, so
// the deadline often arrives while one is on its way; every connection must still end then.
TEST_F(AuthorHttpServerTest, TricklingPeersAreAllClosedAtTheDeadline) {
  run_sync(runtime_, server_->stop());
  start(router_handler(outer_), 1s);
  constexpr int kPeers = 200;
  // There is no blank line at the end, so the head stays incomplete and every later byte only
  // lengthens the last field.
  const std::string head = "GET /v1/catalog HTTP/1.1\r\nHost: a\r\nX-Slow: ";
  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    // Non-blocking, so one peer with a full buffer cannot hold up the loop that serves all 200.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
  }
  // One header byte per peer per millisecond: the 16 KiB head limit would end them after ~15 s.
  const auto began = std::chrono::steady_clock::now();
  // A negative value means still open. A peer that is never closed keeps -1 and so fails the lower
  // bound at the end.
  std::vector<double> closed_after(kPeers, -1.0);
  int open = kPeers;
  // The time limit ends the loop even if some connections never close; the checks below then name
  // those peers.
  while (open > 0 && std::chrono::steady_clock::now() - began < 30s) {
    for (int i = 0; i < kPeers; ++i) {
      if (closed_after[i] >= 0) continue;
      char answer[256];
      const ssize_t got = ::recv(fds[i], answer, sizeof(answer), MSG_DONTWAIT);
      // End of stream, an answer or a real error each count as the end. Only when there is nothing
      // to read yet is one more header byte sent, and a failed send counts too. MSG_NOSIGNAL turns
      // a closed peer into an error return instead of a SIGPIPE.
      const bool ended =
          got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || ::send(fds[i], "s", 1, MSG_NOSIGNAL) < 0;
      if (ended) {
        closed_after[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        --open;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  for (const int fd : fds) ::close(fd);
  for (int i = 0; i < kPeers; ++i) {
    // The clock started after the last peer had connected, while the first ones were already using
    // up their 1 s deadline, so the lower bound is only half of it.
    EXPECT_GE(closed_after[i], 0.5) << "peer " << i;
    EXPECT_LT(closed_after[i], 5.0) << "peer " << i;
  }
}

TEST_F(AuthorHttpServerTest, ABlobThatShrankAfterItsCheckAbortsTheConnectionAndOneThatGrewIsCut) {
  const std::string blob(200'000, 'p');
  const Bytes32 hash = put_blob(blob);
  const auto path = storage::blob_file_path(world_.sandbox.path() / "blobs", hash);
  run_sync(runtime_, server_->stop());
  // Atomic because the test thread sets it while the handler reads it on the runtime's threads.
  std::atomic<int> change{0};
  // A lambda cannot capture a member by its name, so a local copy of the shared pointer is
  // captured and keeps the router alive with the handler.
  auto outer = outer_;
  start([outer, path, &change](const AuthorRequest& request) -> async::awaitable<AuthorResponse> {
    // The file is changed after the router has made its response and before the server gets it to
    // send. This puts the change between the check of the blob and the sending of its body.
    AuthorResponse response = co_await outer->handle(request);
    if (change.load() < 0) std::filesystem::resize_file(path, 1'000);
    if (change.load() > 0) std::ofstream(path, std::ios::app) << "grown";
    co_return response;
  });
  const std::string url = "http://author.onion/v1/blob/" + encoding::hex_encode(hash);
  const auto out = world_.sandbox.path() / "blob.bin";

  change = 1;
  auto grown = curl({"-o", out.string(), url});
  EXPECT_EQ(grown.exit_code, 0) << grown.err;
  // The file is now 200,005 bytes long, but the answer must be the 200,000 that were checked,
  // without the appended word.
  EXPECT_EQ(read_file(out), blob);

  // Cuts off the appended bytes, so the content matches its hash again and the second request
  // passes the router's check.
  std::filesystem::resize_file(path, blob.size());
  change = -1;
  auto shrunk = curl({"-o", out.string(), url});
  // The length announced is 200,000 bytes but only 1,000 are left to send. Closing early is the
  // one way to tell the client, and curl reports it as a partial transfer.
  EXPECT_EQ(shrunk.exit_code, 18) << shrunk.err;  // partial file
}

// sendfile(2) cannot be told MSG_NOSIGNAL: a reader that leaves in the middle of a blob
// must cost its own connection only, even where nothing has set SIGPIPE aside (its default
// action ends the process).
TEST_F(AuthorHttpServerTest, AReaderLeavingInTheMiddleOfABlobCostsOnlyItsConnection) {
  const std::string blob(16 << 20, 'q');  // far more than the socket holds
  const Bytes32 hash = put_blob(blob);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  struct sigaction before {};
  // The previous action is saved and put back near the end of the test, after the transfer that
  // shows the server still works.
  ASSERT_EQ(::sigaction(SIGPIPE, &by_default, &before), 0);
  for (int reader = 0; reader < 4; ++reader) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const std::string request = "GET /v1/blob/" + encoding::hex_encode(hash) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char first[4096];
    // Getting some bytes proves that the answer has begun, so the close that follows falls in the
    // middle of the transfer.
    ASSERT_GT(::read(fd, first, sizeof first), 0);
    ::close(fd);  // with most of the body unsent
  }
  // The server has met every one of them gone (and lives) before anything else runs here.
  for (int i = 0; i < 500 && server_->connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->connection_count(), 0u);
  auto whole = curl({"-o", (world_.sandbox.path() / "blob.bin").string(),
                     "http://author.onion/v1/blob/" + encoding::hex_encode(hash)});
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(read_file(world_.sandbox.path() / "blob.bin").size(), blob.size());
}

TEST_F(AuthorHttpServerTest, APeerOfAnotherUserIsClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  // The modes are opened on every level so that the file system lets the other user connect:
  // search permission on the directories and write permission on the socket. An empty answer then
  // comes from the server's own check of the peer.
  const auto directory = server_->socket_path().parent_path();
  ::chmod(runtime_dir_.path().c_str(), 0711);
  ::chmod(directory.parent_path().c_str(), 0711);
  ::chmod(directory.c_str(), 0711);
  ::chmod(server_->socket_path().c_str(), 0666);
  const auto result = peer({"foreign-uid", socket(), "65534"});
  EXPECT_EQ(result["answer"], "");
  // The same opened socket still serves the test's own user, so the server has not simply stopped
  // answering.
  const auto own = curl({"-o", "/dev/null", "-w", "%{http_code}", "http://author.onion/v1/catalog"});
  EXPECT_EQ(own.out, "200");
}

TEST_F(AuthorHttpServerTest, StoppingClosesIdleConnectionsAndTheListener) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // connect() returns once the connection is queued, which may be before the server has accepted
  // it. Without this wait the stop could run with no idle connection to close.
  for (int i = 0; i < 100 && server_->connection_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  const auto started = std::chrono::steady_clock::now();
  run_sync(runtime_, server_->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);  // well inside the grace
  char byte = 0;
  // Zero is an orderly end of stream, so the server closed the connection and did not just forget
  // it.
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  const int late = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(late, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), -1);
  ::close(late);
  server_.reset();
}

// Takes the slot by value, so the coroutine's frame holds its own copy for as long as it is
// suspended.
async::awaitable<AuthorRouterSlot::ReplaceGuard> replace_copy(AuthorRouterSlot slot) {
  co_return co_await slot.replace();
}

TEST_F(AuthorHttpServerTest, AFailedRefreshStopsTheServerThroughTheSlot) {
  AuthorHttpServer* server = server_.get();
  // The hook holds a plain pointer and does not keep the server alive. This test never resets
  // server_, so the object is still there when the hook runs.
  slot_.set_stop_hook([server] { server->stop_soon(); });
  auto guard = run_sync(runtime_, replace_copy(slot_));
  guard.stop_service();
  guard.release();
  // The stop is only requested through the hook and nothing here waits for it, so the test watches
  // up to 2 s for the socket file to disappear.
  for (int i = 0; i < 200 && std::filesystem::exists(server_->socket_path()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(server_->socket_path()));
  auto refused = curl({"http://author.onion/v1/catalog"});
  EXPECT_NE(refused.exit_code, 0);
}

}  // namespace
}  // namespace ruded::author_service
