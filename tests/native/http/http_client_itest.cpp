/*
 * Drives the HTTP client against two test servers: an nginx with TLS and a file store, and one
 * that stalls, resets or cuts its answers on request. Small builders make the requests, and most
 * go through a helper that blocks on the fixture's runtime until the coroutine is done. A status
 * such as 401 or 599 counts as an answer, while refused or broken transfers come back as errors.
 * The servers are shared by the suite, so stored files outlast the test that wrote them, but each
 * test has its own runtime and clients.
 */
#include "native/http/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "native/async/deadline.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/bytes.hpp"
#include "support/async_run.hpp"
#include "support/http_servers.hpp"
#include "support/sandbox.hpp"

namespace ruded::http {
namespace {

namespace fs = std::filesystem;
using Nginx = testing::TestNginx;
using Misbehaving = testing::MisbehavingServer;

// A PUT to the nginx store is accepted with this token and answered with 401 without it.
constexpr std::string_view kToken = testing::kTestBearerToken;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // The server works inside the temporary directory, so the directory is created first and
    // deleted last.
    nginx_ = new Nginx(dir_->path());
    odd_ = new Misbehaving();
  }
  static void TearDownTestSuite() {
    delete odd_;
    delete nginx_;
    delete dir_;
  }

  [[nodiscard]] static HttpClient client(HttpClientOptions options = {}) {
    // Filling in the test CA here lets a test set other options and still reach nginx over TLS.
    // Passing nullopt for ca_file has the same effect as leaving it out.
    if (!options.ca_file) options.ca_file = nginx_->ca_file();
    auto made = HttpClient::create(std::move(options));
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  Result<HttpResponse> send(const HttpClient& c, HttpRequest request) {
    // failure is the function that turns a failed transfer into an error. Setting it here is why
    // the tests below can expect the Storage kind, even for requests refused before anything is
    // sent.
    request.failure = &NativeError::storage;
    return testing::run_sync(runtime_, c.send(std::move(request)));
  }

  // The default cap is 1 MiB, or 1,048,576 bytes. A test that reads back more has to pass its own
  // limit.
  static HttpRequest get(std::string url, std::uint64_t max = 1 << 20) {
    HttpRequest r;
    r.url = std::move(url);
    r.max_body_bytes = max;
    r.body_too_large = NativeError::storage("blob response exceeds its read limit");
    return r;
  }
  static HttpRequest head(std::string url) {
    HttpRequest r = get(std::move(url));
    r.method = HttpMethod::Head;
    return r;
  }
  static HttpRequest put(std::string url, Bytes body,
                         std::optional<crypto::SecureString> token = crypto::SecureString(kToken)) {
    HttpRequest r = get(std::move(url));
    r.method = HttpMethod::Put;
    // The request shares ownership of the body, so the bytes live as long as something still holds
    // the request's pointer. An empty body is still a non-null pointer and so differs from having
    // none.
    r.body = std::make_shared<const Bytes>(std::move(body));
    r.bearer_token = std::move(token);
    return r;
  }

  // GoogleTest builds a new fixture object for each test, so this runtime is fresh every time,
  // while the static pointers below keep the suite's servers.
  async::Runtime runtime_;
  static testing::TempDir* dir_;
  static Nginx* nginx_;
  static Misbehaving* odd_;
};

testing::TempDir* HttpClientTest::dir_ = nullptr;
Nginx* HttpClientTest::nginx_ = nullptr;
Misbehaving* HttpClientTest::odd_ = nullptr;

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  // i * 7 alone would repeat every 256 bytes. The slow second term shifts the pattern, so
  // misplaced blocks change the hash: byte 0 is 0, but byte 256 is 1792 + 1, whose low eight bits
  // are 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

TEST_F(HttpClientTest, PutsGetsAndHeadsOverTls) {
  const HttpClient c = client();
  // The extra 17 bytes keep the size from being a multiple of a usual buffer size, so the transfer
  // ends in a short piece.
  const Bytes blob = pattern(3 * 1024 * 1024 + 17);  // above curl's 1 MiB Expect threshold
  auto written = send(c, put(nginx_->url("/store/a/b/blob1"), blob));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(written->head.status, 201);
  EXPECT_EQ(testing::read_file(nginx_->stored("a/b/blob1")).size(), blob.size());

  // Streamed: hashed as it arrives, nothing collected.
  crypto::Sha256 hasher;
  std::size_t streamed = 0;
  // The cap equals the blob's size, which also shows that a body of exactly the limit is accepted.
  // The default cap would refuse this blob.
  HttpRequest streaming = get(nginx_->url("/store/a/b/blob1"), blob.size());
  // The chunk is a view, so it is used up inside the callback. Returning an empty Result tells the
  // client to go on.
  streaming.on_body = [&](ByteView chunk) -> Result<void> {
    hasher.update(chunk);
    streamed += chunk.size();
    return {};
  };
  auto read = send(c, std::move(streaming));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->head.status, 200);
  EXPECT_EQ(read->head.content_length, blob.size());
  EXPECT_TRUE(read->body.empty());
  EXPECT_EQ(streamed, blob.size());
  EXPECT_EQ(hasher.finish(), crypto::sha256(blob));

  auto present = send(c, head(nginx_->url("/store/a/b/blob1")));
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->head.status, 200);
  // The answer to a HEAD declares the length of the stored file although no body follows.
  EXPECT_EQ(present->head.content_length, blob.size());
  auto absent = send(c, head(nginx_->url("/store/none")));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->head.status, 404);

  // An empty body is written as such.
  auto empty = send(c, put(nginx_->url("/store/empty"), {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->head.status, 201);
  auto empty_back = send(c, get(nginx_->url("/store/empty")));
  ASSERT_TRUE(empty_back.has_value());
  EXPECT_TRUE(empty_back->body.empty());
}

TEST_F(HttpClientTest, HandsBackRefusalsAndRedirectsAsStatuses) {
  const HttpClient c = client();
  struct Case {
    const char* name;
    HttpRequest request;
    std::uint16_t status;
  };
  // The client neither follows a redirect nor turns an error status into a failure: the 301 comes
  // back as it is, and so does 599, which has no registered meaning.
  Case cases[] = {
      {"PUT without a token", put(nginx_->url("/store/x"), to_bytes("x"), std::nullopt), 401},
      {"PUT with another token", put(nginx_->url("/store/x"), to_bytes("x"), crypto::SecureString("wrong")), 401},
      {"GET of a redirect", get(nginx_->url("/moved")), 301},
      {"HEAD of a redirect", head(nginx_->url("/moved")), 301},
      {"599", get(odd_->url("/status/599")), 599},
  };
  for (Case& test : cases) {
    // The request is moved out of its row, which is why the table is not const.
    auto answer = send(c, std::move(test.request));
    ASSERT_TRUE(answer.has_value()) << test.name << ": " << answer.error().display();
    EXPECT_EQ(answer->head.status, test.status) << test.name;
  }
  // Both refused PUTs named this file, so finding it would mean that a body was stored in spite of
  // the 401.
  EXPECT_FALSE(fs::exists(nginx_->stored("x")));
}

TEST_F(HttpClientTest, SendsNoHeaderOfItsOwn) {
  const HttpClient c = client();
  // This path answers with the headers it received, so searching the body shows what was really
  // sent.
  auto plain = send(c, get(odd_->url("/headers")));
  ASSERT_TRUE(plain.has_value());
  const std::string headers(as_text(plain->body));
  EXPECT_EQ(headers.find("User-Agent"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Accept"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Authorization"), std::string::npos) << headers;

  // Two MiB is enough for curl to add an Expect header by itself unless told otherwise. The same
  // size appears below as Content-Length 2097152.
  auto with_token = send(c, put(odd_->url("/headers"), pattern(2 * 1024 * 1024)));
  ASSERT_TRUE(with_token.has_value());
  const std::string put_headers(as_text(with_token->body));
  EXPECT_NE(put_headers.find("Authorization: Bearer " + std::string(kToken)), std::string::npos) << put_headers;
  EXPECT_EQ(put_headers.find("Expect"), std::string::npos) << put_headers;
  EXPECT_EQ(put_headers.find("Content-Type"), std::string::npos) << put_headers;
  EXPECT_NE(put_headers.find("Content-Length: 2097152"), std::string::npos) << put_headers;
}

TEST_F(HttpClientTest, CapsTheBody) {
  const HttpClient c = client();
  const std::string too_large = "storage error: blob response exceeds its read limit";
  struct Case {
    const char* path;
    std::uint64_t max;
    std::string want;  // "ok" or the error
  };
  // The limit is inclusive: 1000 bytes pass under a cap of 1000 and 1001 do not. The /absent
  // answers declare no length, so they can be refused only by counting. The last row shows that a
  // cap of 0 allows an empty body.
  const Case cases[] = {
      {"/length/1000", 1000, "ok"}, {"/length/1001", 1000, too_large},    // refused from the declared length
      {"/absent/1000", 1000, "ok"}, {"/absent/300000", 1000, too_large},  // refused by the running total
      {"/length/0", 0, "ok"},
  };
  for (const Case& test : cases) {
    std::size_t body_calls = 0;
    HttpRequest request = get(odd_->url(test.path), test.max);
    // Only this row installs a callback. A count of zero then proves that the refusal came from
    // the declared length, before any of the body was handed over.
    if (std::string_view(test.path) == "/length/1001") {
      request.on_body = [&](ByteView) -> Result<void> {
        ++body_calls;
        return {};
      };
    }
    auto answer = send(c, std::move(request));
    // Success and failure are both turned into text, so one comparison checks the outcome and the
    // exact message.
    EXPECT_EQ(answer ? std::string("ok") : answer.error().display(), test.want) << test.path;
    EXPECT_EQ(body_calls, 0U) << test.path;
    if (answer) {
      // In the accepted rows the body is exactly as long as the cap, so max also serves as the
      // expected size.
      EXPECT_EQ(answer->body.size(), test.max) << test.path;
    }
  }
}

TEST_F(HttpClientTest, ReportsBrokenTransfersWithoutTheQueryOrToken) {
  // The timeout is what ends /stall. It is kept short because that case has to wait it out.
  const HttpClient c = client({.timeout = std::chrono::milliseconds(1500), .ca_file = std::nullopt});
  const char* cases[] = {"/short/1000", "/stall", "/reset"};
  for (const char* path : cases) {
    // The query value and the bearer token act as markers: the error text must say something, but
    // contain neither of them.
    HttpRequest request = get(odd_->url(path) + "?X-Amz-Signature=feedface");
    request.bearer_token.emplace(kToken);
    auto answer = send(c, std::move(request));
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_EQ(answer.error().kind(), NativeError::Kind::Storage) << path;
    EXPECT_FALSE(answer.error().message().empty()) << path;
    EXPECT_EQ(answer.error().message().find("feedface"), std::string::npos) << answer.error().message();
    EXPECT_EQ(answer.error().message().find(kToken), std::string::npos) << answer.error().message();
  }
}

TEST_F(HttpClientTest, RefusesWhatItMustNotSend) {
  const HttpClient c = client();
  struct Case {
    const char* name;
    HttpRequest request;
  };
  // CR LF would end the Authorization line and start a header of the token's own making, so the
  // request has to fail instead of being sent.
  HttpRequest injected =
      put(odd_->url("/headers"), to_bytes("x"), crypto::SecureString(std::string(kToken) + "\r\nX-Evil: 1"));
  // DEL is a single control character without a line break, so looking for CR and LF alone would
  // let it through.
  HttpRequest deleted = put(odd_->url("/headers"), to_bytes("x"), crypto::SecureString(std::string(kToken) + "\x7f"));
  Case cases[] = {
      {"a token with CR LF", std::move(injected)},
      {"a token with DEL", std::move(deleted)},
      {"user info in the URL", get("http://reader:pw@" + odd_->url("/length/1").substr(7))},
      {"another scheme", get("ftp://127.0.0.1/file")},
      {"a file URL", get("file:///etc/passwd")},
      {"TLS without the test CA", get(nginx_->url("/store/a/b/blob1"))},
  };
  // The system's trust store does not know the test CA.
  auto untrusting = HttpClient::create();
  ASSERT_TRUE(untrusting.has_value());
  for (Case& test : cases) {
    // The name's prefix picks the client. The TLS case must fail while the certificate is checked,
    // so it does not matter whether the blob exists.
    const bool tls = std::string_view(test.name).starts_with("TLS");
    auto answer = send(tls ? *untrusting : c, std::move(test.request));
    ASSERT_FALSE(answer.has_value()) << test.name;
    EXPECT_EQ(answer.error().kind(), NativeError::Kind::Storage) << test.name;
  }
}

TEST_F(HttpClientTest, CancellingTheTaskEndsTheTransfer) {
  const HttpClient c = client();
  const auto started = std::chrono::steady_clock::now();
  // The coroutine reads its captures through this closure, which must stay alive until it ends. A
  // named local and a blocking run_sync take care of that.
  auto task = [&]() -> async::awaitable<bool> {
    // The deadline passes while the server is silent, and with_deadline then returns no value.
    auto result = co_await async::with_deadline(c.send(get(odd_->url("/stall"))), std::chrono::milliseconds(200));
    co_return result.has_value();
  };
  EXPECT_FALSE(testing::run_sync(runtime_, task()));
  // The bound is wide to allow for a slow machine, yet still shows that the call did not wait on
  // the silent server without end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // The pool still serves afterwards.
  auto after = send(c, get(odd_->url("/length/5")));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body.size(), 5U);
}

// A client's transfers run on the runtime of the task awaiting them: a client outlives the
// runtime of its first requests (even one that ends with a transfer under way) and serves
// the next one's, and two runtimes may use it at once.
TEST_F(HttpClientTest, AClientServesTheRuntimesOfItsTasks) {
  const HttpClient c = client();
  {
    async::Runtime first;
    auto got = testing::run_sync(first, c.send(get(odd_->url("/length/3"))));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->body.size(), 3U);
    boost::asio::co_spawn(
        first.executor(), [&c]() -> async::awaitable<void> { (void)co_await c.send(get(odd_->url("/stall"))); },
        boost::asio::detached);
    // The pause lets the stalled transfer get under way before the closing brace destroys its
    // runtime.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // This request runs on the fixture's runtime, after the client's first runtime is gone.
  auto again = send(c, get(odd_->url("/length/4")));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->body.size(), 4U);

  async::Runtime other;
  // launch::async forces a separate thread, so the two runtimes can have transfers on the same
  // client at the same time.
  auto elsewhere =
      std::async(std::launch::async, [&] { return testing::run_sync(other, c.send(get(odd_->url("/length/5")))); });
  auto here = send(c, get(odd_->url("/length/6")));
  auto there = elsewhere.get();
  ASSERT_TRUE(here.has_value() && there.has_value());
  EXPECT_EQ(here->body.size(), 6U);
  EXPECT_EQ(there->body.size(), 5U);
}

// A task sends its next request from where its last one finished. Requests refused at once
// (a scheme the client does not speak fails inside the step that adds it) come back one after
// another far more often than a handler takes them in one go, and each one is still answered,
// as are the real requests of a second task running beside them and the ones after them.
TEST_F(HttpClientTest, RequestsSentFromWhereTheLastFinishedAreEachAnswered) {
  const HttpClient c = client();
  auto refused_in_a_row = [&]() -> async::awaitable<int> {
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
      auto result = co_await c.send(get("ftp://127.0.0.1:9/x"));
      if (!result) ++refused;
      // This holds for i = 0, 50, 100 and 150, which mixes four real transfers in among the 200
      // refusals.
      if (i % 50 == 0) {
        auto real = co_await c.send(get(odd_->url("/length/7")));
        // -1 cannot be a count of refusals, so a failed real request is told apart from a refusal
        // that went missing.
        if (!real || real->body.size() != 7U) co_return -1;
      }
    }
    co_return refused;
  };
  // The second task blocks on its own thread but uses the same runtime and client, so its
  // transfers run among the refusals.
  auto beside = std::async(std::launch::async, [&] {
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
      auto got = testing::run_sync(runtime_, c.send(get(odd_->url("/length/2"))));
      if (got && got->body.size() == 2U) ++answered;
    }
    return answered;
  });
  // A request that was never answered would leave the coroutine waiting for good, so returning at
  // all is part of the check.
  EXPECT_EQ(testing::run_sync(runtime_, refused_in_a_row()), 200);
  EXPECT_EQ(beside.get(), 20);
  auto after = send(c, get(odd_->url("/length/3")));
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(after->body.size(), 3U);
}

}  // namespace
}  // namespace ruded::http

namespace ruded::http {
namespace {

// The updater's settings: a watchdog for a silent server (no overall deadline), and the
// body in fixed blocks with the short last one after the end.
TEST_F(HttpClientTest, IdleWatchdogAndBodyBlocks) {
  const HttpClient idle = client({.timeout = std::chrono::milliseconds(0),
                                  .ca_file = std::nullopt,
                                  .idle_timeout = std::chrono::milliseconds(2000)});
  const auto started = std::chrono::steady_clock::now();
  const auto stalled = send(idle, get(odd_->url("/stall")));
  ASSERT_FALSE(stalled);
  // The idle time of 2000 ms appears in the message as whole seconds.
  EXPECT_EQ(stalled.error().display(), "storage error: no data received for 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  std::vector<std::size_t> blocks;
  HttpRequest request = get(odd_->url("/length/300000"));
  // Blocks are filled before they are handed over, however the data arrives. Four blocks of 65,536
  // make 262,144, which leaves 37,856 of the 300,000 bytes for the last one.
  request.body_block_bytes = 65'536;
  request.on_body = [&blocks](ByteView block) -> Result<void> {
    blocks.push_back(block.size());
    return {};
  };
  // The client whose watchdog has just fired is used again, so one stalled transfer must not spoil
  // the next.
  ASSERT_TRUE(send(idle, std::move(request)));
  EXPECT_EQ(blocks, (std::vector<std::size_t>{65'536, 65'536, 65'536, 65'536, 37'856}));

  const HttpClient https_only =
      client({.timeout = kDefaultRequestTimeout, .ca_file = std::nullopt, .https_only = true});
  // The server would answer this plain HTTP request, so the failure comes from the https_only
  // setting.
  EXPECT_FALSE(send(https_only, get(odd_->url("/length/10"))));
}

}  // namespace
}  // namespace ruded::http
