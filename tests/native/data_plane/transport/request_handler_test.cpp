/*
 * Runs framed requests through handle_data_request on in-memory streams and compares the whole
 * written answer, byte for byte, with a frame built by the response encoder. The fixture puts one
 * blob in the store and authorizes its id under one content root, so a refused fetch differs from
 * a good one in a single detail. Later tests look behind the answer: they count store reads, plant
 * entries in the blob cache, close response admission and run the stream task against a short
 * deadline. Exchanges within a test share one context, so a blob cached by one request is there
 * for the next.
 */
#include "native/data_plane/transport/request_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>

#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/map_blob_store.hpp"
#include "native/data_plane/memory_stream.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "support/async_run.hpp"

namespace ruded::data_plane {
namespace request_handler_test {

using namespace boost::asio::experimental::awaitable_operators;
using testing::MapBlobStore;
using testing::memory_stream;
using testing::StreamLog;

Bytes32 filled(std::uint8_t value) {
  Bytes32 id{};
  id.fill(value);
  return id;
}

// The byte at i is i * 31 + seed, cut to 8 bits: with seed 3 the blob starts 3, 34, 65. As 31 is
// odd, the values repeat only after 256 bytes, so a chunk cut a few bytes off does not compare
// equal.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

// The cases below frame reversed ranges and zero ids this way too: they have to pass the encoder,
// so that it is the handler that refuses them.
Bytes request_frame(const Request& request) { return frame(encode_data_request(request).value()).value(); }

Bytes response_frame_of(const DataResponse& response) { return frame(encode_data_response(response).value()).value(); }

// Refusals are compared with this one frame, whatever their cause, so the answer must not tell the
// requester which check failed.
const Bytes kFailed = response_frame_of(DataResponse{records::DataError{std::string(kDataRequestFailed)}});

class RequestHandlerTest : public ::testing::Test {
 protected:
  RequestHandlerTest() {
    store_->add(blob_id_, blob_);
    context_ = data_plane_limits(store_);
    // The authorized set sits behind an asynchronous lock, so the entry is made in a coroutine,
    // run to its end before the first request.
    run([this]() -> async::awaitable<void> {
      auto authorized = co_await context_.authorized_blobs->lock();
      (*authorized)[root_].insert(blob_id_);
    }());
  }

  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }

  // The server's whole answer to these request bytes, and how it left the stream.
  std::shared_ptr<StreamLog> exchange(Bytes input) {
    // The log is shared with the stream, so it can still be read after the handler has taken the
    // stream.
    auto [stream, log] = memory_stream(std::move(input));
    run(handle_data_request(std::move(stream), context_));
    return log;
  }

  // A size of 0 stands for the blob's real size and a default root for root_, so a case names just
  // what it changes. The end is exclusive: fetch(0, 10) asks for bytes 0 to 9.
  Request fetch(std::uint64_t start, std::uint64_t end, std::uint64_t size = 0, Bytes32 root = {}) const {
    return Request{records::FetchChunk{
        root == Bytes32{} ? root_ : root, blob_id_, size == 0 ? blob_.size() : size, {7, {start, end}}}};
  }

  // Cuts the blob without a check: start must not exceed end, nor end the blob's size.
  Bytes chunk_of(std::uint64_t start, std::uint64_t end) const {
    return response_frame_of(DataResponse{records::ChunkBytes{
        Bytes(blob_.begin() + static_cast<std::ptrdiff_t>(start), blob_.begin() + static_cast<std::ptrdiff_t>(end))}});
  }

  async::Runtime runtime_;
  std::shared_ptr<MapBlobStore> store_ = std::make_shared<MapBlobStore>();
  // Ten bytes more than a mebibyte, so the range 10 to 1,048,586 is exactly one mebibyte and ends
  // with the blob, while 0 to 1,048,577 still lies inside it and is refused for its length alone.
  Bytes blob_ = pattern(1'048'576 + 10, 3);
  // Computed from blob_, so it has to be declared after it.
  Bytes32 blob_id_ = crypto::sha256(blob_);
  Bytes32 root_ = filled(0xaa);
  DataServerContext context_;
};

TEST_F(RequestHandlerTest, AnswersEachRequestWithOneFrameAndFinishes) {
  const std::uint64_t size = blob_.size();
  struct Case {
    const char* name;
    Bytes input;
    Bytes want;
  };
  // The length prefix is four bytes, highest first, so index 3 is its lowest byte. Raising it
  // along with the extra byte keeps the frame itself valid and leaves one byte after the record.
  // The truncated frame keeps its prefix and ends one byte early.
  Bytes trailing = request_frame(fetch(0, 10));
  trailing[3] += 1;
  trailing.push_back(0);
  Bytes truncated = request_frame(fetch(0, 10));
  truncated.pop_back();
  const Case cases[] = {
      {"probe", request_frame(Request{records::ProbeKey{filled(1), filled(2)}}),
       response_frame_of(DataResponse{records::KeyCapability{false}})},
      {"probe of chapter zero", request_frame(Request{records::ProbeKey{Bytes32{}, filled(2)}}), kFailed},
      {"probe of commitment zero", request_frame(Request{records::ProbeKey{filled(1), Bytes32{}}}), kFailed},
      {"first bytes", request_frame(fetch(0, 10)), chunk_of(0, 10)},
      {"a whole mebibyte", request_frame(fetch(10, 1'048'586)), chunk_of(10, 1'048'586)},
      {"one byte over a mebibyte", request_frame(fetch(0, 1'048'577)), kFailed},
      {"up to the end", request_frame(fetch(size - 5, size)), chunk_of(size - 5, size)},
      {"past the end", request_frame(fetch(size - 5, size + 1)), kFailed},
      {"empty range", request_frame(fetch(5, 5)), kFailed},
      {"reversed range", request_frame(fetch(6, 5)), kFailed},
      {"declared size larger than the blob", request_frame(fetch(0, 10, size + 1)), kFailed},
      {"declared size 0", request_frame(fetch(0, 10, 0xffff'ffff'ffff'ffff)), kFailed},
      {"declared size over 64 MiB", request_frame(fetch(0, 10, 67'108'865)), kFailed},
      {"another content root", request_frame(fetch(0, 10, size, filled(0xbb))), kFailed},
      {"frame length 0", Bytes{0, 0, 0, 0}, kFailed},
      {"frame length 65,537", Bytes{0, 1, 0, 1}, kFailed},
      {"truncated frame", truncated, kFailed},
      {"trailing byte", trailing, kFailed},
      {"nothing at all", Bytes{}, kFailed},
  };
  for (const Case& c : cases) {
    auto log = exchange(c.input);
    // Equality with the whole log also proves that nothing follows the first frame. Refusals, too,
    // end the stream in the regular way and not by a reset.
    EXPECT_EQ(log->written, c.want) << c.name;
    EXPECT_TRUE(log->finished) << c.name;
    EXPECT_FALSE(log->reset) << c.name;
  }
}

TEST_F(RequestHandlerTest, TheChunkIndexDoesNotMatter) {
  auto request = std::get<records::FetchChunk>(fetch(0, 10));
  request.request.index = 0xffff'ffff;
  EXPECT_EQ(exchange(request_frame(Request{request}))->written, chunk_of(0, 10));
}

TEST_F(RequestHandlerTest, ConcurrentRequestsShareOneStoreRead) {
  // The delay holds the first read open, so the second request comes while the blob is not cached
  // yet; without sharing, two reads would be counted.
  store_->read_delay = std::chrono::milliseconds(100);
  auto [first, first_log] = memory_stream(request_frame(fetch(0, 10)));
  auto [second, second_log] = memory_stream(request_frame(fetch(10, 20)));
  run(handle_data_request(std::move(first), context_) && handle_data_request(std::move(second), context_));
  EXPECT_EQ(store_->reads.load(), 1);
  EXPECT_EQ(first_log->written, chunk_of(0, 10));
  EXPECT_EQ(second_log->written, chunk_of(10, 20));
  // Cached now: the store is not read again.
  EXPECT_EQ(exchange(request_frame(fetch(20, 30)))->written, chunk_of(20, 30));
  EXPECT_EQ(store_->reads.load(), 1);
}

TEST_F(RequestHandlerTest, ABlobThatDoesNotHashToItsIdIsRefusedAndReadAgain) {
  Bytes corrupt = blob_;
  // One flipped bit keeps the length right, so the hash alone can give the blob away.
  corrupt[100] ^= 1;
  store_->add(blob_id_, corrupt);
  EXPECT_EQ(exchange(request_frame(fetch(0, 10)))->written, kFailed);
  EXPECT_EQ(exchange(request_frame(fetch(0, 10)))->written, kFailed);
  // One read per request: the corrupt bytes were not cached, so the good blob stored next is found
  // at once.
  EXPECT_EQ(store_->reads.load(), 2);
  store_->add(blob_id_, blob_);
  EXPECT_EQ(exchange(request_frame(fetch(0, 10)))->written, chunk_of(0, 10));
}

// The id right after this one, as a 256-bit big-endian number.
Bytes32 next_id(Bytes32 id) {
  // Adds one from the last byte on and carries while a byte wraps to 0: an id ending in 01 ff
  // becomes one ending in 02 00.
  for (std::size_t i = id.size(); i-- > 0;) {
    if (++id[i] != 0) break;
  }
  return id;
}

TEST_F(RequestHandlerTest, TheCacheEvictsSmallestIdsFirstButNeverTheNewBlob) {
  // Three blobs of 64 MiB make 192 MiB, of which the cache is expected to keep two. The new blob
  // has the smallest id of the three, so plain smallest-first eviction would drop it; the next
  // one, first, has to go instead.
  const Bytes big(67'108'864, 0x5a);
  const Bytes32 new_id = crypto::sha256(big);
  const Bytes32 first = next_id(new_id);
  const Bytes32 second = next_id(first);
  // Planted in the cache directly, since these bytes do not hash to the two ids and would be
  // refused if loaded from the store.
  run([&]() -> async::awaitable<void> {
    auto cache = co_await context_.blob_cache->lock();
    (*cache)[first] = std::make_shared<const Bytes>(big);
    (*cache)[second] = std::make_shared<const Bytes>(big);
  }());
  store_->add(new_id, big);
  ASSERT_TRUE(run(load_verified_blob(context_, new_id, big.size())));
  run([&]() -> async::awaitable<void> {
    auto cache = co_await context_.blob_cache->lock();
    EXPECT_EQ(cache->size(), 2U);
    EXPECT_TRUE(cache->contains(new_id));
    EXPECT_FALSE(cache->contains(first));
    EXPECT_TRUE(cache->contains(second));
  }());
}

TEST_F(RequestHandlerTest, ClosedResponseAdmissionAnswersWithTheError) {
  context_.response_admission->close();
  EXPECT_EQ(exchange(request_frame(Request{records::ProbeKey{filled(1), filled(2)}}))->written, kFailed);
}

TEST_F(RequestHandlerTest, AnExchangeOverItsDeadlineIsDroppedWithoutAnswer) {
  Bytes partial = request_frame(fetch(0, 10));
  // Ten bytes are less than the frame, and the stream stays open, so the handler waits for the
  // rest until the deadline ends the exchange.
  partial.resize(10);
  auto [stream, log] = memory_stream(partial, /*ends=*/false);
  StreamPermits permits;
  permits.server = context_.stream_admission->try_acquire(1).value();
  run(run_data_stream_task(context_, std::move(stream), std::move(permits),
                           ServeTimeouts{std::chrono::seconds(30), std::chrono::milliseconds(50)}));
  // Unlike a refusal, a timed-out exchange gets no error frame: both directions are abandoned, and
  // the permit passed to the task is back in the pool.
  EXPECT_TRUE(log->written.empty());
  EXPECT_TRUE(log->reset);
  EXPECT_TRUE(log->stopped);
  EXPECT_EQ(context_.stream_admission->available(), kMaxServedStreams);
  // The next stream is served.
  EXPECT_EQ(exchange(request_frame(fetch(0, 10)))->written, chunk_of(0, 10));
}

}  // namespace request_handler_test
}  // namespace ruded::data_plane
