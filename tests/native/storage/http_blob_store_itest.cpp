/*
 * Runs HttpBlobStore against a live nginx and a server that misbehaves on request, comparing
 * results mostly as display texts. The suite starts both servers once and shares them, while each
 * test makes its own stores and drives their coroutines through run(). Requests sent below
 * /record/ can be read back with seen(), which proves what went out; files behind nginx can be
 * read or altered directly, which proves what was kept. The last test stands outside the fixture
 * and stops its own nginx midway to see how a mirror of three backends copes.
 */
#include "native/storage/http_blob_store.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/local_blob_store.hpp"
#include "native/storage/mirrored_blob_store.hpp"
#include "support/async_run.hpp"
#include "support/http_servers.hpp"
#include "support/sandbox.hpp"

namespace ruded::storage {
namespace {

namespace fs = std::filesystem;

const std::string kToken(testing::kTestBearerToken);
const std::string kMismatch = "ciphertext hash does not match its blob id";
const std::string kTooLarge = "storage error: blob response exceeds its read limit";

// The same size and seed give the same bytes, and two different seeds differ at every position.
// The i / 4099 term shifts a pattern that would otherwise repeat every 256 bytes: with seed 3,
// bytes 0 and 256 are both 3, but byte 4099 is 43 rather than 42.
Bytes blob_bytes(std::size_t size, std::uint8_t seed = 3) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 4099);
  return bytes;
}

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

class HttpBlobStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // nginx works in the temporary directory, so the directory is made first and, in teardown,
    // deleted last.
    dir_ = new testing::TempDir();
    nginx_ = new testing::TestNginx(dir_->path());
    odd_ = new testing::MisbehavingServer();
  }
  static void TearDownTestSuite() {
    delete odd_;
    delete nginx_;
    delete dir_;
  }

  // A store on `base`, trusting the test CA.
  static std::shared_ptr<HttpBlobStore> store(const std::string& base, std::optional<std::string_view> token = kToken,
                                              std::chrono::milliseconds timeout = http::kDefaultRequestTimeout) {
    auto parsed = boost::urls::parse_absolute_uri(base);
    EXPECT_TRUE(parsed.has_value()) << base;
    std::optional<crypto::SecureString> secret;
    // With nullopt the secret stays empty, and the store then sends its writes without an
    // Authorization header.
    if (token) secret.emplace(*token);
    // The CA file comes from nginx_, so even a store on odd_ needs the suite to be set up first.
    auto made = HttpBlobStore::create(*parsed, std::move(secret), {.timeout = timeout, .ca_file = nginx_->ca_file()});
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  static std::string stored_name(const Bytes32& hash) { return "blob/" + encoding::hex_encode(hash); }

  template <class T>
  T run(async::awaitable<T> task) {
    return testing::run_sync(runtime_, std::move(task));
  }
  // Hashes the bytes itself, so the id fits them, and hands put_bytes a shared copy. Tests of a
  // wrong id call put with their own hash instead.
  Result<void> put(BlobStore& s, const Bytes& bytes) {
    return run(s.put_bytes(crypto::sha256(bytes), std::make_shared<const Bytes>(bytes)));
  }
  // The requests the Python server's recording path saw since the last call, read without
  // a store (its digest check would refuse the answer).
  std::string seen() {
    auto client = http::HttpClient::create();
    EXPECT_TRUE(client.has_value());
    http::HttpRequest request;
    request.url = odd_->url("/seen");
    request.max_body_bytes = 1 << 20;
    auto answer = run(client->send(std::move(request)));
    EXPECT_TRUE(answer.has_value());
    // EXPECT does not stop the test, so a failed request ends in an empty string here instead of
    // reading a missing answer.
    return answer ? std::string(as_text(answer->body)) : std::string();
  }

  async::Runtime runtime_;
  static testing::TempDir* dir_;
  static testing::TestNginx* nginx_;
  static testing::MisbehavingServer* odd_;
};

testing::TempDir* HttpBlobStoreTest::dir_ = nullptr;
testing::TestNginx* HttpBlobStoreTest::nginx_ = nullptr;
testing::MisbehavingServer* HttpBlobStoreTest::odd_ = nullptr;

TEST_F(HttpBlobStoreTest, WritesReadsAndFindsBlobsUnderTheBase) {
  auto hosted = store(nginx_->url("/store/"));
  const Bytes bytes = blob_bytes(2 * 1024 * 1024 + 5);
  const Bytes32 hash = crypto::sha256(bytes);
  ASSERT_EQ(outcome(run(hosted->put(hash, ByteView(bytes)))), "ok");
  EXPECT_EQ(testing::read_file(nginx_->stored(stored_name(hash))).size(), bytes.size());

  auto exact = run(hosted->get_limited(hash, bytes.size()));
  ASSERT_TRUE(exact.has_value()) << exact.error().display();
  EXPECT_EQ(*exact, bytes);
  // The limit is inclusive: 2,097,157 lets this blob through and 2,097,156 refuses it.
  EXPECT_EQ(outcome(run(hosted->get_limited(hash, bytes.size() - 1))), kTooLarge);
  auto present = run(hosted->contains(hash));
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(*present);
  auto absent = run(hosted->contains(crypto::sha256(to_bytes("absent"))));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);
  // The same 404 is an answer for contains but an error for get.
  EXPECT_EQ(outcome(run(hosted->get(crypto::sha256(to_bytes("absent"))))), "storage error: GET returned 404 Not Found");

  // The empty blob: an empty body each way.
  const Bytes empty;
  ASSERT_EQ(outcome(put(*hosted, empty)), "ok");
  auto back = run(hosted->get_limited(crypto::sha256(empty), 0));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(back->empty());

  // Altered at the service: refused with status 200.
  testing::write_file(nginx_->stored(stored_name(hash)), std::string(bytes.size(), 'x'));
  // The replacement has the same length, so only the digest can tell it from the stored blob.
  EXPECT_EQ(outcome(run(hosted->get(hash))), kMismatch);
}

TEST_F(HttpBlobStoreTest, RefusesWrongBytesBeforeSending) {
  auto recording = store(odd_->url("/record/"));
  const Bytes bytes = to_bytes("page");
  (void)seen();
  EXPECT_EQ(outcome(run(recording->put(crypto::sha256(to_bytes("other")), ByteView(bytes)))), kMismatch);
  // The seen() above discarded what other tests had sent, so an empty record means that the
  // refused put sent no request at all.
  EXPECT_EQ(seen(), "");
}

// Sends four requests in a fixed order (PUT with token, PUT without, GET, HEAD) and reads them
// from one recording. Blocks 0 to 3 below follow that order, so adding or moving a request shifts
// them.
TEST_F(HttpBlobStoreTest, SendsTheTokenWithWritesOnly) {
  const Bytes bytes = to_bytes("token test");
  const Bytes32 hash = crypto::sha256(bytes);
  (void)seen();
  auto with_token = store(odd_->url("/record/"));
  auto without = store(odd_->url("/record/"), std::nullopt);
  ASSERT_EQ(outcome(put(*with_token, bytes)), "ok");
  ASSERT_EQ(outcome(put(*without, bytes)), "ok");
  (void)run(with_token->get(hash));
  (void)run(with_token->contains(hash));

  const std::string record = seen();
  // Request n's method and header lines.
  const auto block = [&](std::size_t n) {
    std::size_t at = 0;
    // Finds the marker n + 1 times, each search starting one past the last hit so that the same
    // marker is not found again. Too few markers give an empty string.
    for (std::size_t i = 0; i <= n; ++i) {
      at = record.find("=== ", i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return std::string();
    }
    // Skips the four characters of the marker and ends before the next one. For the last block
    // find gives npos, and substr cuts the huge count that results to the end of the text.
    return record.substr(at + 4, record.find("=== ", at + 1) - at - 4);
  };
  const std::string bearer = "Authorization: Bearer " + kToken;
  EXPECT_TRUE(block(0).starts_with("PUT")) << record;
  EXPECT_NE(block(0).find(bearer), std::string::npos) << record;
  EXPECT_EQ(block(1).find("Authorization"), std::string::npos) << record;
  EXPECT_TRUE(block(2).starts_with("GET")) << record;
  EXPECT_EQ(block(2).find("Authorization"), std::string::npos) << record;
  EXPECT_TRUE(block(3).starts_with("HEAD")) << record;
  EXPECT_EQ(block(3).find("Authorization"), std::string::npos) << record;

  // nginx's map: a PUT without the bearer is refused.
  EXPECT_EQ(outcome(put(*store(nginx_->url("/store/"), std::nullopt), bytes)),
            "storage error: PUT returned 401 Unauthorized");
  EXPECT_EQ(outcome(put(*store(nginx_->url("/store/"), "wrong"), bytes)),
            "storage error: PUT returned 401 Unauthorized");
}

TEST_F(HttpBlobStoreTest, AnswersStatusesAsTheirTexts) {
  const Bytes bytes = to_bytes("status test");
  const Bytes32 hash = crypto::sha256(bytes);
  struct Case {
    std::string base;
    std::string put;
    std::string get;
    std::string contains;  // "true", "false" or the error
  };
  // Redirects are reported, not followed. The 204 row shows how the calls differ: put is ok and
  // contains is true, but get receives an empty body whose digest is not that of "status test". A
  // 404 is an error for put and get and a plain false for contains.
  const Case cases[] = {
      {nginx_->url("/moved/"), "storage error: PUT returned 301 Moved Permanently",
       "storage error: GET returned 301 Moved Permanently", "storage error: HEAD returned 301 Moved Permanently"},
      {odd_->url("/status/302/"), "storage error: PUT returned 302 Found", "storage error: GET returned 302 Found",
       "storage error: HEAD returned 302 Found"},
      {odd_->url("/status/599/"), "storage error: PUT returned 599 <unknown status code>",
       "storage error: GET returned 599 <unknown status code>",
       "storage error: HEAD returned 599 <unknown status code>"},
      {odd_->url("/status/403/"), "storage error: PUT returned 403 Forbidden",
       "storage error: GET returned 403 Forbidden", "storage error: HEAD returned 403 Forbidden"},
      {odd_->url("/status/204/"), "ok", kMismatch, "true"},
      {odd_->url("/status/404/"), "storage error: PUT returned 404 Not Found",
       "storage error: GET returned 404 Not Found", "false"},
  };
  for (const Case& test : cases) {
    auto s = store(test.base);
    EXPECT_EQ(outcome(put(*s, bytes)), test.put) << test.base;
    EXPECT_EQ(outcome(run(s->get(hash))), test.get) << test.base;
    auto present = run(s->contains(hash));
    EXPECT_EQ(present ? std::string(*present ? "true" : "false") : present.error().display(), test.contains)
        << test.base;
  }
}

TEST_F(HttpBlobStoreTest, BoundsWhatItReads) {
  // No served body is expected to have this digest, so a read that completes ends in kMismatch,
  // which tells it apart from one cut off by the limit.
  const Bytes32 hash = crypto::sha256(to_bytes("whatever"));
  struct Case {
    const char* path;
    std::uint64_t max;
    std::string want;
  };
  const Case cases[] = {
      {"/length/1001/", 1000, kTooLarge},    // the declared length alone
      {"/absent/300000/", 1000, kTooLarge},  // the running total
      {"/length/1000/", 1000, kMismatch},    // within the limit: read, then checked
      {"/absent/1000/", 1000, kMismatch},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(outcome(run(store(odd_->url(test.path))->get_limited(hash, test.max))), test.want) << test.path;
  }
  // Lying lengths, a stall past the deadline, a reset: storage errors with the client's text.
  for (const char* path : {"/short/1000/", "/stall/", "/reset/"}) {
    // The deadline of 1.5 seconds keeps the stalled path from holding the test for the default
    // timeout.
    auto read = run(store(odd_->url(path), kToken, std::chrono::milliseconds(1500))->get(hash));
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().kind(), NativeError::Kind::Storage) << path;
    // The kind alone would not do, because the limit error carries the storage prefix too.
    EXPECT_NE(read.error().display(), kTooLarge) << path;
  }
}

// The publication's mirror over the local store, the hosted store and a third backend: the
// service going away midway fails the writes after it, keeps the copies made, and reads
// still come from the local copy.
TEST(MirroredHostedStorageTest, SurvivesTheServiceStoppingMidway) {
  async::Runtime runtime;
  testing::TempDir dir;
  // The test stops this server, so it needs one of its own; the suite's shared nginx has to stay
  // up for other tests.
  testing::TestNginx nginx(dir.path() / "nginx");
  const std::string base_text = nginx.url("/store/");
  auto base = boost::urls::parse_absolute_uri(base_text);
  ASSERT_TRUE(base.has_value());
  auto hosted = HttpBlobStore::create(*base, crypto::SecureString(kToken), {.ca_file = nginx.ca_file()});
  ASSERT_TRUE(hosted.has_value());
  auto local = std::make_shared<LocalBlobStore>(dir.path() / "blobs");
  auto backup_root = dir.path() / "backup";
  auto backup = std::make_shared<LocalBlobStore>(backup_root);
  // The order matters: reads start with local, and the hosted store sits between two local ones,
  // so its failure shows whether the later copy is still made.
  auto mirror = new_mirrored_blob_store({local, *hosted, backup});
  ASSERT_TRUE(mirror.has_value());
  const auto run = [&](auto task) { return testing::run_sync(runtime, std::move(task)); };

  const Bytes first = blob_bytes(100'000, 1);
  const Bytes second = blob_bytes(100'000, 2);
  const Bytes32 first_hash = crypto::sha256(first);
  const Bytes32 second_hash = crypto::sha256(second);
  ASSERT_EQ(outcome(run((*mirror)->put(first_hash, ByteView(first)))), "ok");
  EXPECT_TRUE(fs::exists(nginx.stored("blob/" + encoding::hex_encode(first_hash))));
  auto present = run((*mirror)->contains(first_hash));
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(*present);

  nginx.stop();
  auto written = run((*mirror)->put(second_hash, ByteView(second)));
  // Two of the three copies succeed, yet the put as a whole fails.
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), NativeError::Kind::Storage);
  // The copies before and after the failing one are kept.
  EXPECT_TRUE(fs::exists(blob_file_path(dir.path() / "blobs", second_hash)));
  EXPECT_TRUE(fs::exists(blob_file_path(backup_root, second_hash)));
  auto read = run((*mirror)->get(second_hash));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, second);
  // Presence asks the hosted copy too, and fails with it.
  auto asked = run((*mirror)->contains(first_hash));
  // first_hash was stored in the hosted copy before the stop, so the error comes from asking the
  // service and not from a missing blob.
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().kind(), NativeError::Kind::Storage);
  // Without its local copy, a blob is read from the next backend that can serve it.
  fs::remove(blob_file_path(dir.path() / "blobs", second_hash));
  // local no longer has the file and the hosted store is down, so the bytes can only come from
  // backup.
  auto fallback = run((*mirror)->get(second_hash));
  ASSERT_TRUE(fallback.has_value()) << fallback.error().display();
  EXPECT_EQ(*fallback, second);
}

}  // namespace
}  // namespace ruded::storage
