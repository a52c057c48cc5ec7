/*
 * Answers one data request per stream: a framed request is read and checked, then answered from
 * the key capability or from a slice of a blob, and the reply is framed, written and finished.
 * Blobs come from a shared cache or, on a miss, from a BlobLoad that concurrent requests for the
 * same blob and size join. The shared tables sit behind asynchronous locks, each released before
 * the next one is taken; only a load's own gate stays held while the store is read. Response
 * permits are acquired before any blob permits.
 */
#include "native/data_plane/transport/request_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>
#include <string>
#include <variant>

#include "native/crypto/sha256.hpp"
#include "native/data_plane/content_descriptor.hpp"
#include "native/data_plane/transport/data_protocol.hpp"

namespace ruded::data_plane {

namespace {

Result<void> fail_network(std::string message) { return std::unexpected(NativeError::network(std::move(message))); }

async::awaitable<Result<void>> read_exact(RecvStream& recv, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The span is never empty here, so a result of 0 can only mean the end of the stream. For 10
    // bytes arriving as 4 and 6, done goes 0, 4, 10.
    auto got = co_await recv.read_some(out.subspan(done));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return fail_network("stream ended before the request was complete");
    done += *got;
  }
  co_return Result<void>{};
}

async::awaitable<Result<Request>> read_request(RecvStream& recv) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  if (auto ok = co_await read_exact(recv, header); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::uint32_t length = frame_length(header);
  // Checked before the allocation below, so the peer's announced length alone cannot size the
  // buffer.
  if (auto ok = check_request_frame_length(length); !ok) co_return std::unexpected(std::move(ok.error()));
  Bytes payload(length);
  if (auto ok = co_await read_exact(recv, payload); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return decode_data_request(payload);
}

// A request's hold on a BlobLoad. Leaving it (any way, cancellation too) decrements the
// waiters; the last one out schedules the removal of the idle entry, which spares an entry
// that was replaced or joined meanwhile.
class BlobLoadGuard {
 public:
  BlobLoadGuard(boost::asio::any_io_executor executor, DataServerContext context, std::shared_ptr<BlobLoad> load,
                BlobLoadKey key)
      : executor_(std::move(executor)), context_(std::move(context)), load_(std::move(load)), key_(key) {}
  // A copy would give the same waiter back twice.
  BlobLoadGuard(const BlobLoadGuard&) = delete;
  BlobLoadGuard& operator=(const BlobLoadGuard&) = delete;
  ~BlobLoadGuard() {
    // fetch_sub returns the count before the decrement, so 1 marks the last waiter: with two, the
    // first sees 2 and leaves, the second sees 1. The removal must await the table lock, which a
    // destructor cannot do, so it is spawned with its own copies.
    if (load_->waiters.fetch_sub(1) != 1) return;
    boost::asio::co_spawn(executor_, remove_if_idle(context_, load_, key_), boost::asio::detached);
  }
  [[nodiscard]] BlobLoad& load() const { return *load_; }

 private:
  static async::awaitable<void> remove_if_idle(DataServerContext context, std::shared_ptr<BlobLoad> load,
                                               BlobLoadKey key) {
    auto loads = co_await context.blob_loads->lock();
    auto it = loads->find(key);
    // Waiters are added under this same lock, so none can join between the test and the erase.
    if (it != loads->end() && it->second == load && load->waiters.load() == 0) loads->erase(it);
  }

  boost::asio::any_io_executor executor_;
  DataServerContext context_;
  std::shared_ptr<BlobLoad> load_;
  BlobLoadKey key_;
};

// Under the blob_cache lock: drop the smallest blob IDs, never the one just inserted, until
// the cache holds at most kBlobCacheBytes.
void evict(std::map<Bytes32, storage::SharedBlob>& cache, const Bytes32& inserted) {
  for (;;) {
    std::uint64_t total = 0;
    for (const auto& [id, bytes] : cache) {
      const std::uint64_t size = bytes->size();
      // Saturates instead of wrapping, as a wrapped total would look small and end the eviction
      // early.
      total = size > ~std::uint64_t{0} - total ? ~std::uint64_t{0} : total + size;
    }
    if (total <= kBlobCacheBytes) return;
    auto victim = cache.begin();
    // Keys are unique, so stepping over the inserted ID once is enough. If 100,000,000 bytes were
    // just inserted beside a blob of 50,000,000, the other one goes; a lone inserted blob stays
    // whatever its size.
    if (victim != cache.end() && victim->first == inserted) ++victim;
    if (victim == cache.end()) return;
    cache.erase(victim);
  }
}

async::awaitable<Result<storage::SharedBlob>> initialise(const DataServerContext& context, const Bytes32& blob_id,
                                                         std::uint64_t size_bytes) {
  auto permits = co_await context.blob_admission->acquire(kBlobLoadPermits);
  if (!permits) co_return std::unexpected(NativeError::network("server blob admission is closed"));
  auto bytes = co_await context.blob_store->get_limited(blob_id, size_bytes);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The size must match exactly, since answer() checks ranges against the declared size before the
  // blob is loaded.
  if (bytes->size() != size_bytes) co_return fail_protocol("stored blob size does not match its descriptor");
  if (crypto::sha256(*bytes) != blob_id) co_return std::unexpected(NativeError::ciphertext_hash_mismatch());
  co_return std::make_shared<const Bytes>(std::move(*bytes));
}

// A chunk answer stays a view into the cached blob until its frame is built.
struct ChunkSlice {
  storage::SharedBlob blob;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
using Answer = std::variant<DataResponse, ChunkSlice>;

async::awaitable<Result<Answer>> answer(const Request& request, const DataServerContext& context) {
  if (const auto* probe = std::get_if<records::ProbeKey>(&request)) {
    if (auto ok = check_nonzero_id(probe->chapter_id, "chapter ID"); !ok) co_return std::unexpected(ok.error());
    if (auto ok = check_nonzero_id(probe->key_commitment, "chapter key commitment"); !ok) {
      co_return std::unexpected(ok.error());
    }
    auto available = co_await context.key_capability->probe_key(probe->chapter_id, probe->key_commitment);
    if (!available) co_return std::unexpected(std::move(available.error()));
    co_return Answer{DataResponse{records::KeyCapability{*available}}};
  }
  // FetchChunk is taken to be the only other alternative; std::get throws if a new request type
  // reaches this line.
  const auto& fetch = std::get<records::FetchChunk>(request);
  if (auto ok = check_content_root(fetch.content_root); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_nonzero_id(fetch.blob_id, "blob ID"); !ok) co_return std::unexpected(ok.error());
  if (fetch.size_bytes < 1 || fetch.size_bytes > kMaxContentSize) {
    co_return fail_protocol("content size is outside the supported range");
  }
  {
    // The scope ends before the load, so other requests can consult the table while the store is
    // read.
    auto authorized = co_await context.authorized_blobs->lock();
    auto root = authorized->find(fetch.content_root);
    if (root == authorized->end() || !root->second.contains(fetch.blob_id)) {
      co_return std::unexpected(NativeError::network("blob is not authorised for this content root"));
    }
  }
  const auto& range = fetch.request.range;
  // Tested against the declared size first, so an impossible range costs no load.
  if (range.end > fetch.size_bytes) co_return fail_protocol("chunk range is outside the requested content");
  auto blob = co_await load_verified_blob(context, fetch.blob_id, fetch.size_bytes);
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  // start must not pass end, because response_frame subtracts them unsigned: start 5 and end 3
  // would wrap to a huge length. Equal bounds pass this check and select an empty chunk.
  if (range.start > range.end || range.end > (*blob)->size()) {
    co_return fail_protocol("chunk range is outside the blob");
  }
  co_return Answer{ChunkSlice{std::move(*blob), range.start, range.end}};
}

// The response frame, or nullopt when the response cannot be encoded; an empty frame when it
// is too large to frame (the stream is then finished without one).
std::optional<Bytes> response_frame(const Result<Answer>& answered) {
  if (answered) {
    if (const auto* slice = std::get_if<ChunkSlice>(&*answered)) {
      return chunk_response_frame(ByteView(*slice->blob).subspan(slice->start, slice->end - slice->start));
    }
  }
  const DataResponse reply =
      answered ? std::get<DataResponse>(*answered) : DataResponse{records::DataError{std::string(kDataRequestFailed)}};
  auto payload = encode_data_response(reply);
  if (!payload) return std::nullopt;
  auto framed = frame(*payload);
  return framed ? std::move(*framed) : Bytes{};
}

}  // namespace

// Answers every probe with a successful false, so the peer receives a KeyCapability rather than an
// error.
async::awaitable<Result<bool>> NoKeyCapability::probe_key(Bytes32, Bytes32) { co_return false; }

Result<void> check_content_root(const Bytes32& root) {
  if (is_all_zero(root)) return fail_protocol("content root must not be zero");
  return {};
}

Result<void> check_nonzero_id(const Bytes32& id, std::string_view label) { return check_identifier(id, label); }

async::awaitable<Result<storage::SharedBlob>> load_verified_blob(DataServerContext context, Bytes32 blob_id,
                                                                 std::uint64_t size_bytes) {
  if (size_bytes == 0 || size_bytes > kMaxContentSize) {
    co_return fail_protocol("declared blob size is outside the content size limit");
  }
  {
    auto cache = co_await context.blob_cache->lock();
    if (auto hit = cache->find(blob_id); hit != cache->end()) {
      // The cache is keyed by blob ID alone, so a hit with another size is refused instead of
      // loaded again.
      if (hit->second->size() != size_bytes) co_return std::unexpected(NativeError::ciphertext_hash_mismatch());
      co_return hit->second;
    }
  }
  const BlobLoadKey key{blob_id, size_bytes};
  std::shared_ptr<BlobLoad> load;
  {
    auto loads = co_await context.blob_loads->lock();
    auto& slot = (*loads)[key];
    if (!slot) slot = std::make_shared<BlobLoad>();
    load = slot;
    // Counted under the table lock, so a pending remove_if_idle sees the newcomer. The guard below
    // gives this count back.
    load->waiters.fetch_add(1);
  }
  const BlobLoadGuard guard(co_await boost::asio::this_coro::executor, context, load, key);
  storage::SharedBlob bytes = load->value();
  if (!bytes) {
    auto gate = co_await load->gate.lock();
    // Looked up again because another request may have set the value while this one waited at the
    // gate. Of three simultaneous requests one loads and two find the result here; if the load
    // fails, the next one through the gate tries for itself.
    bytes = load->value();
    if (!bytes) {
      auto loaded = co_await initialise(context, blob_id, size_bytes);
      if (!loaded) co_return std::unexpected(std::move(loaded.error()));  // the gate reopens unset
      load->set(*loaded);
      bytes = load->value();
    }
  }
  {
    auto cache = co_await context.blob_cache->lock();
    (*cache)[blob_id] = bytes;
    // Requests that joined one load store the same shared bytes, so repeats add no memory.
    // Eviction drops only the cache's reference; answers still holding the blob keep it.
    evict(*cache, blob_id);
  }
  co_return bytes;
}

async::awaitable<Result<Request>> read_data_request(RecvStream& recv) { return read_request(recv); }

async::awaitable<void> answer_data_request(DataStream stream, Result<Request> request, DataServerContext context) {
  async::AsyncSemaphore::Permit budget;  // held until the response is written and acknowledged
  Result<Answer> answered = fail_protocol("no request");
  if (!request) {
    answered = std::unexpected(std::move(request.error()));
  } else if (auto permits = chunk_range_budget(*request); !permits) {
    answered = std::unexpected(std::move(permits.error()));  // refused before admission
  } else if (auto held = co_await context.response_admission->acquire(*permits); !held) {
    answered = std::unexpected(NativeError::network("server response admission is closed"));
  } else {
    // Moved out because held ends with this if chain, while the budget must last through the
    // write.
    budget = std::move(*held);
    answered = co_await answer(*request, context);
  }
  auto framed = response_frame(answered);
  answered = fail_protocol("answered");  // the cached blob is no longer needed here
  if (!framed) co_return;                // dropped unfinished: the peer sees a reset
  if (!framed->empty()) {
    auto shared = std::make_shared<const Bytes>(std::move(*framed));
    // A failed write still finishes the stream; neither failure is reported.
    (void)co_await stream.send->write(std::move(shared));
  }
  (void)co_await stream.send->finish();
}

async::awaitable<void> handle_data_request(DataStream stream, DataServerContext context) {
  // The request is read in full before the stream is moved, since recv is borrowed from it.
  auto request = co_await read_data_request(*stream.recv);
  co_await answer_data_request(std::move(stream), std::move(request), std::move(context));
}

}  // namespace ruded::data_plane
