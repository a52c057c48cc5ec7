/*
 * Checks the mirrored store against three scripted backends that write to one shared log, so a
 * test can compare both the result and the exact order of backend calls. A test sets the canned
 * answers, runs one mirror operation to completion on the fixture's runtime, then compares outcome
 * and log. Writes are expected to reach all three backends, reads to stop at the first success,
 * and presence checks to stop at the first backend that says no or fails. The log and the scripted
 * answers last for a whole test, so the table loops set them again before each case.
 */
#include "native/storage/mirrored_blob_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "support/async_run.hpp"

namespace ruded::storage {
namespace {

// A backend that answers as told and logs each call as "<name>.<op>".
class ScriptedStore final : public BlobStore {
 public:
  ScriptedStore(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

  std::optional<NativeError> put_failure;
  // The scripted limit is never applied to this answer: get_limited only logs the limit, which
  // lets a test see what the mirror passed on.
  Result<Bytes> read = fail(NativeError::storage("absent"));
  Result<bool> present = true;
  std::vector<SharedBlob> received;

  // Copies the view into a new buffer. If the mirror called this on its backends, each would
  // receive its own copy and the pointer comparisons in the write test would fail.
  async::awaitable<Result<void>> put(Bytes32 hash, ByteView bytes) override {
    co_return co_await put_bytes(hash, std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
  }
  async::awaitable<Result<void>> put_bytes(Bytes32, SharedBlob bytes) override {
    log_.push_back(name_ + ".put");
    received.push_back(std::move(bytes));
    // The call is logged and the buffer kept before the failure is returned, so a failed write
    // still shows up as attempted.
    if (put_failure) co_return fail(*put_failure);
    co_return Result<void>{};
  }
  async::awaitable<Result<Bytes>> get_limited(Bytes32, std::uint64_t max) override {
    log_.push_back(name_ + ".get " + std::to_string(max));
    co_return read;
  }
  async::awaitable<Result<bool>> contains(Bytes32) override {
    log_.push_back(name_ + ".contains");
    co_return present;
  }

 private:
  std::string name_;
  // Refers to the fixture's vector, which must outlive the store; sharing it is what puts the
  // calls of several backends into one ordered list.
  std::vector<std::string>& log_;
};

class MirroredBlobStoreTest : public ::testing::Test {
 protected:
  MirroredBlobStoreTest() {
    for (const char* name : {"a", "b", "c"}) stores_.push_back(std::make_shared<ScriptedStore>(name, log_));
    // The fixture keeps its own pointers to the backends, so tests can change their answers after
    // the mirror is built.
    mirror_ = *new_mirrored_blob_store({stores_[0], stores_[1], stores_[2]});
  }
  template <class T>
  T run(async::awaitable<T> task) {
    return testing::run_sync(runtime_, std::move(task));
  }
  template <class T>
  static std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : result.error().display();
  }

  async::Runtime runtime_;
  // Declared before stores_ and mirror_, so it is destroyed after the backends that refer to it.
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<ScriptedStore>> stores_;
  std::shared_ptr<MirroredBlobStore> mirror_;
  const Bytes bytes_ = to_bytes("page blob");
  // Must stay below bytes_: members are initialised in declaration order and the digest reads it.
  const Bytes32 hash_ = crypto::sha256(bytes_);
};

TEST_F(MirroredBlobStoreTest, NeedsTwoBackends) {
  const std::string want = "invalid protocol object: mirrored storage requires at least two backends";
  auto none = new_mirrored_blob_store({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), want);
  auto one = new_mirrored_blob_store({stores_[0]});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().display(), want);
  EXPECT_TRUE(new_mirrored_blob_store({stores_[0], stores_[1]}).has_value());
}

TEST_F(MirroredBlobStoreTest, WritesEveryBackendAndReportsTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<const char*> failures;  // per backend, nullptr for success
    std::string want;
  };
  const Case cases[] = {
      {"all succeed", {nullptr, nullptr, nullptr}, "ok"},
      {"second fails, third still written", {nullptr, "b down", nullptr}, "storage error: b down"},
      {"all fail: the first", {"a down", "b down", "c down"}, "storage error: a down"},
  };
  for (const Case& test : cases) {
    log_.clear();
    for (std::size_t i = 0; i < stores_.size(); ++i) {
      // Without this, received[0] below would still be the buffer of an earlier case.
      stores_[i]->received.clear();
      stores_[i]->put_failure = test.failures[i] ? std::optional(NativeError::storage(test.failures[i])) : std::nullopt;
    }
    EXPECT_EQ(outcome(run(mirror_->put(hash_, ByteView(bytes_)))), test.want) << test.name;
    EXPECT_EQ(log_, (std::vector<std::string>{"a.put", "b.put", "c.put"})) << test.name;
    // One buffer, shared by all.
    ASSERT_EQ(stores_[0]->received.size(), 1U);
    // Only the first backend's content is compared; equal pointers then cover the other two.
    EXPECT_EQ(*stores_[0]->received[0], bytes_);
    EXPECT_EQ(stores_[1]->received[0].get(), stores_[0]->received[0].get());
    EXPECT_EQ(stores_[2]->received[0].get(), stores_[0]->received[0].get());
  }
}

TEST_F(MirroredBlobStoreTest, ReadsFromTheFirstThatServes) {
  const Result<Bytes> absent = fail(NativeError::storage("absent"));
  struct Case {
    const char* name;
    std::vector<Result<Bytes>> reads;
    std::string want;
    std::vector<std::string> asked;
  };
  // The errors differ within the last case, so the expected text shows that the last one is
  // reported, where writes report the first.
  const Case cases[] = {
      {"first holds it", {bytes_, absent, absent}, "ok", {"a.get 100"}},
      {"second serves", {fail(NativeError::storage("a gone")), bytes_, absent}, "ok", {"a.get 100", "b.get 100"}},
      {"all fail: the last",
       {fail(NativeError::storage("a gone")), fail(NativeError::ciphertext_hash_mismatch()),
        fail(NativeError::storage("c gone"))},
       "storage error: c gone",
       {"a.get 100", "b.get 100", "c.get 100"}},
  };
  for (const Case& test : cases) {
    log_.clear();
    for (std::size_t i = 0; i < stores_.size(); ++i) stores_[i]->read = test.reads[i];
    auto read = run(mirror_->get_limited(hash_, 100));
    EXPECT_EQ(outcome(read), test.want) << test.name;
    if (read) {
      EXPECT_EQ(*read, bytes_) << test.name;
    }
    EXPECT_EQ(log_, test.asked) << test.name;
  }
  // The backends still hold the failing answers of the last case, so the mirror may go on past the
  // first; only the front entry, with the default limit, is compared.
  log_.clear();
  (void)run(mirror_->get(hash_));
  EXPECT_EQ(log_.front(), "a.get " + std::to_string(kDefaultBlobReadLimit));
}

TEST_F(MirroredBlobStoreTest, PresentOnlyWhenEveryBackendHoldsIt) {
  struct Case {
    const char* name;
    std::vector<Result<bool>> answers;
    std::string want;  // "true", "false" or the error
    std::vector<std::string> asked;
  };
  // One "false" settles the answer, so the second case asks only a although b and c would say
  // true. An error also ends the search, and is passed on instead of being turned into "false".
  const Case cases[] = {
      {"all hold it", {true, true, true}, "true", {"a.contains", "b.contains", "c.contains"}},
      {"first lacks it", {false, true, true}, "false", {"a.contains"}},
      {"second fails",
       {true, fail(NativeError::storage("b down")), true},
       "storage error: b down",
       {"a.contains", "b.contains"}},
      {"last lacks it", {true, true, false}, "false", {"a.contains", "b.contains", "c.contains"}},
  };
  for (const Case& test : cases) {
    log_.clear();
    for (std::size_t i = 0; i < stores_.size(); ++i) stores_[i]->present = test.answers[i];
    auto present = run(mirror_->contains(hash_));
    EXPECT_EQ(present ? std::string(*present ? "true" : "false") : present.error().display(), test.want) << test.name;
    EXPECT_EQ(log_, test.asked) << test.name;
  }
}

}  // namespace
}  // namespace ruded::storage
