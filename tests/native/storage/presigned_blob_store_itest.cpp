// The presigned store against a real presign broker: s3rver behind a gate that checks V4
// signatures, signed for by the AWS SDK (tests/native/storage/presign_broker.mjs).
#include "native/storage/presigned_blob_store.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/presign_broker.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::storage {
namespace presigned_blob_store_itest {

constexpr std::string_view kToken = "s3cret-broker-token";

// The brokers, the bucket directory and the runtime are shared by the whole suite. Blobs stored by
// one test therefore stay for the others, and the broker log can hold entries from earlier tests,
// so tests that count or compare log entries drain it first.
class PresignedBlobStoreTest : public ::testing::Test {
 protected:
  // The directory comes first because the broker's child process keeps its bucket there, and the
  // ports can be read as soon as the constructor returns because it waits for the line that names
  // them.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    broker_ = new test_servers::PresignBroker(dir_->path(), std::string(kToken));
    gate_port_ = broker_->gate_port();
    local_port_ = broker_->local_port();
    remote_port_ = broker_->remote_port();
    runtime_ = new async::Runtime();
  }
  // Reverse order of creation: the directory goes last, so it outlives the broker object whose
  // child process uses it.
  static void TearDownTestSuite() {
    delete runtime_;
    delete broker_;
    delete dir_;
  }

  // A store over the broker on 127.0.0.1 (or on 127.0.0.2, which counts as remote) with
  // `query` kept in its URL.
  static std::shared_ptr<PresignedBlobStore> store(std::string_view query,
                                                   std::optional<std::string_view> token = kToken,
                                                   bool remote = false) {
    // An empty query leaves out the question mark too, so store("") ends in "/presign" while
    // store("case=expired") ends in "/presign?case=expired".
    const std::string url = std::string("http://127.0.0.") + (remote ? "2:" + remote_port_ : "1:" + local_port_) +
                            "/presign" + (query.empty() ? "" : "?" + std::string(query));
    auto parsed = boost::urls::parse_absolute_uri(url);
    EXPECT_TRUE(parsed.has_value());
    std::optional<crypto::SecureString> secret;
    // Without a token the secret stays unset, which the store treats as "send no Authorization
    // header".
    if (token) secret.emplace(*token);
    auto made = PresignedBlobStore::create(boost::urls::url(*parsed), std::move(secret));
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  template <class T>
  static T run(async::awaitable<T> task) {
    return testing::run_sync(*runtime_, std::move(task));
  }

  // The outcome of one operation as one text: "ok", "true", "false" or the error's display.
  static std::string outcome(const std::shared_ptr<PresignedBlobStore>& s, std::string_view op, ByteView blob) {
    // The digest is taken from the blob itself, so a put through this helper always names its
    // bytes correctly. Tests that need a digest and bytes that disagree call the store directly.
    const Bytes32 hash = crypto::sha256(blob);
    if (op == "put") {
      auto done = run(s->put(hash, blob));
      return done ? "ok" : done.error().display();
    }
    if (op == "get") {
      auto got = run(s->get(hash));
      if (!got) return got.error().display();
      // A read that succeeds with the wrong content gets a text of its own, so it cannot pass for
      // "ok".
      return *got == Bytes(blob.begin(), blob.end()) ? "ok" : "other bytes";
    }
    // Whatever is neither "put" nor "get" ends up here, so a misspelt operation would run as a
    // presence check.
    auto found = run(s->contains(hash));
    if (!found) return found.error().display();
    return *found ? "true" : "false";
  }

  // What the brokers saw since the last call.
  static nlohmann::json broker_log() {
    // Uses a plain client instead of a store. Fetching the log is not expected to add an entry:
    // one test drains it, makes calls that must stay local, and then expects it empty.
    auto client = http::HttpClient::create();
    http::HttpRequest request;
    request.url = "http://127.0.0.1:" + local_port_ + "/log";
    // Caps the log answer at 1,048,576 bytes.
    request.max_body_bytes = 1 << 20;
    auto answer = run(client->send(std::move(request)));
    EXPECT_TRUE(answer.has_value());
    return nlohmann::json::parse(as_text(answer->body));
  }

  // Static because the suite hooks are static and GoogleTest builds a new fixture object for each
  // test.
  static inline testing::TempDir* dir_ = nullptr;
  static inline test_servers::PresignBroker* broker_ = nullptr;
  static inline async::Runtime* runtime_ = nullptr;
  static inline std::string gate_port_;
  static inline std::string local_port_;
  static inline std::string remote_port_;
};

TEST_F(PresignedBlobStoreTest, WritesReadsAndFindsBlobsThroughRealV4Urls) {
  // The encoded slash must reach the broker as written; a store that decoded the query and wrote
  // it out again could turn %2F into a plain slash and fail the comparisons below.
  const auto s = store("tenant=a%2Fb");
  const std::string blob = "an encrypted page";
  const std::string hex = encoding::hex_encode(crypto::sha256(as_bytes(blob)));
  (void)broker_log();
  // Holds only while no other test stores this same text, since the bucket is shared.
  EXPECT_EQ(outcome(s, "contains", as_bytes(blob)), "false");
  EXPECT_EQ(outcome(s, "put", as_bytes(blob)), "ok");
  EXPECT_EQ(outcome(s, "contains", as_bytes(blob)), "true");
  EXPECT_EQ(outcome(s, "get", as_bytes(blob)), "ok");
  // An empty blob is a valid one: it is stored under the digest of zero bytes and read back like
  // the rest.
  EXPECT_EQ(outcome(s, "put", ByteView{}), "ok");
  EXPECT_EQ(outcome(s, "get", ByteView{}), "ok");

  // The kept query first, then hash and method; the token only to the broker.
  const auto log = broker_log();
  // Six operations give six entries, so each one asked the broker for a fresh URL. Entries 0, 1
  // and 3 are the first presence check, the first write and the first read; entry 2 is the second
  // presence check.
  ASSERT_EQ(log.size(), 6U);
  EXPECT_EQ(log[0]["query"], "tenant=a%2Fb&hash=" + hex + "&method=HEAD");
  EXPECT_EQ(log[1]["query"], "tenant=a%2Fb&hash=" + hex + "&method=PUT");
  EXPECT_EQ(log[3]["query"], "tenant=a%2Fb&hash=" + hex + "&method=GET");
  for (const auto& entry : log) EXPECT_EQ(entry["authorization"], "Bearer " + std::string(kToken));

  // The limit is inclusive. The text has 17 bytes, so a limit of 17 returns it and 16 is refused.
  auto limited = run(s->get_limited(crypto::sha256(as_bytes(blob)), blob.size()));
  EXPECT_TRUE(limited.has_value());
  auto refused = run(s->get_limited(crypto::sha256(as_bytes(blob)), blob.size() - 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "storage error: blob response exceeds its read limit");
}

TEST_F(PresignedBlobStoreTest, AnswersEachBrokerAndStorageOutcome) {
  const std::string blob = "a page for the table";
  // Stored up front so that the rows expecting a successful read find it.
  ASSERT_EQ(outcome(store(""), "put", as_bytes(blob)), "ok");
  struct Case {
    std::string_view query;
    std::string_view op;
    std::string_view expected;
  };
  // Each operation takes two requests, and the error text tells which one failed: "presign broker
  // returned" with a status belongs to the first, while a text starting with PUT, GET or HEAD
  // belongs to the request made to the presigned URL. The broker's answer may hold up to 8192
  // bytes: the rows with 8192 pass and those with 8193 are refused, chunked or not. For a presence
  // check, 404 means "false" and 204 "true", whereas 301 and 403 are errors.
  const std::vector<Case> cases = {
      {"case=signed&newline=1", "get", "ok"},
      {"case=pad&bytes=8192", "get", "ok"},
      {"case=pad&bytes=8192&chunked=1", "get", "ok"},
      {"case=pad&bytes=8193", "get", "storage error: presigned URL response exceeds its limit"},
      {"case=pad&bytes=8193&chunked=1", "get", "storage error: presigned URL response exceeds its limit"},
      {"case=expired", "put", "storage error: PUT returned 403 Forbidden"},
      {"case=expired", "get", "storage error: GET returned 403 Forbidden"},
      {"case=expired", "contains", "storage error: HEAD returned 403 Forbidden"},
      {"case=tampered", "put", "storage error: PUT returned 403 Forbidden"},
      {"case=tampered", "get", "storage error: GET returned 403 Forbidden"},
      {"case=tampered", "contains", "storage error: HEAD returned 403 Forbidden"},
      {"case=status&code=503", "get", "storage error: presign broker returned 503 Service Unavailable"},
      {"case=status&code=599", "contains", "storage error: presign broker returned 599 <unknown status code>"},
      {"case=status&code=302", "get", "storage error: presign broker returned an invalid URL"},
      {"case=nonutf8", "get", "storage error: presigned URL response is not UTF-8"},
      {"case=text&value=/blob/x", "get", "storage error: presign broker returned an invalid URL"},
      {"case=text&value=http://example.com/x", "put", "storage error: presign broker returned a non-HTTPS URL"},
      {"case=target&code=204", "put", "ok"},
      // Written on a 2xx only: a redirect stored nothing.
      {"case=target&code=307", "put", "storage error: PUT returned 307 Temporary Redirect"},
      {"case=target&code=403", "put", "storage error: PUT returned 403 Forbidden"},
      {"case=target&code=404", "contains", "false"},
      {"case=target&code=204", "contains", "true"},
      {"case=target&code=301", "contains", "storage error: HEAD returned 301 Moved Permanently"},
      {"case=target&code=500", "get", "storage error: GET returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // The query is part of the store's URL, so each row needs a store of its own.
    const std::string got = outcome(store(c.query), c.op, as_bytes(blob));
    EXPECT_EQ(got, c.expected) << c.query << " " << c.op;
    // No error holds a URL, its query or the token.
    EXPECT_EQ(got.find(kToken), std::string::npos);
    EXPECT_EQ(got.find("127.0.0"), std::string::npos);
    EXPECT_EQ(got.find("X-Amz"), std::string::npos);
  }
  for (const auto& entry : broker_log()) {
    // These entries are requests made to a URL the broker handed out; the null shows that the
    // token was not sent along.
    if (entry["path"] == "/target") {
      EXPECT_TRUE(entry["authorization"].is_null());
    }
  }
}

TEST_F(PresignedBlobStoreTest, RefusesABrokerAnswerAimedAtThisMachineUnlessTheBrokerIsHere) {
  const std::string blob = "a page behind a remote broker";
  (void)broker_log();
  // The broker at 127.0.0.2 counts as remote: its URL for the gate at 127.0.0.1 is refused
  // before anything is sent there.
  for (const std::string_view op : {"put", "get", "contains"}) {
    EXPECT_EQ(outcome(store("", kToken, true), op, as_bytes(blob)),
              "storage error: presign broker returned a non-HTTPS URL")
        << op;
  }
  for (const auto& entry : broker_log()) EXPECT_EQ(entry["path"], "/presign");
  // The same blob goes through when the broker is the local one, so the refusals above depend on
  // where the broker is and not on the blob.
  EXPECT_EQ(outcome(store(""), "put", as_bytes(blob)), "ok");
}

TEST_F(PresignedBlobStoreTest, SendsNothingForAWrongDigestOrABadToken) {
  const std::string blob = "a page";
  (void)broker_log();
  const auto s = store("open=1");
  // The digest belongs to a different text. The mismatch has to be found before the broker is
  // asked, because the log is expected to be empty further down.
  auto mismatch = run(s->put(crypto::sha256(as_bytes("another page")), as_bytes(blob)));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(), "ciphertext hash does not match its blob id");
  // The second token needs its explicit length of 3, or the view would end at the zero byte and
  // hold just "a". Tab and DEL are refused as well as newline and zero.
  const std::vector<std::string_view> tokens = {"a\nInjected: 1", std::string_view("a\0b", 3), "tab\tbed", "del\x7f"};
  for (const std::string_view token : tokens) {
    // Creating the store with such a token succeeds, as store() itself expects; the refusal comes
    // when an operation runs.
    EXPECT_EQ(outcome(store("", token), "get", as_bytes(blob)),
              "storage error: bearer token contains a control character");
  }
  EXPECT_TRUE(broker_log().empty());

  // Without a token the broker request carries no Authorization header.
  EXPECT_EQ(outcome(store("open=1", std::nullopt), "put", as_bytes(blob)), "ok");
  const auto log = broker_log();
  // One entry for one put: the broker request is listed, the upload to storage is not.
  ASSERT_EQ(log.size(), 1U);
  EXPECT_TRUE(log[0]["authorization"].is_null());
  // Without "open=1" the broker insists on a token, so its 401 comes back as the error.
  EXPECT_EQ(outcome(store("", std::nullopt), "get", as_bytes(blob)),
            "storage error: presign broker returned 401 Unauthorized");
}

TEST_F(PresignedBlobStoreTest, RefusesStoredBytesThatHashToAnotherValue) {
  const auto s = store("");
  const Bytes32 hash = crypto::sha256(as_bytes("the page the name promises"));
  // Obtains a PUT URL for the digest without going through put, whose own digest check would
  // refuse the bytes sent below. Those bytes stay in the shared bucket under this name, so no
  // other test should use the same text.
  auto url = run(s->request_presigned_url(hash, http::HttpMethod::Put));
  ASSERT_TRUE(url.has_value()) << url.error().display();
  auto client = http::HttpClient::create();
  http::HttpRequest request;
  request.method = http::HttpMethod::Put;
  request.url = *url;
  const std::string other = "some other page";
  request.body = std::make_shared<const Bytes>(other.begin(), other.end());
  auto written = run(client->send(std::move(request)));
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->head.status, 200);

  // A presence check only learns that something is stored under the name. The wrong content is
  // noticed by get, which hashes what it received.
  EXPECT_EQ(outcome(s, "contains", as_bytes("the page the name promises")), "true");
  auto got = run(s->get(hash));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "ciphertext hash does not match its blob id");
}

}  // namespace presigned_blob_store_itest
}  // namespace ruded::storage
