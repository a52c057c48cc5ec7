#include "native/data_plane/dht/dht_client.hpp"

#include <ifaddrs.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <unordered_map>

#include "native/crypto/random.hpp"

namespace ruded::data_plane::dht {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::size_t kMaxLookupQueries = 256;
constexpr std::size_t kMaxCandidates = 128;
constexpr std::size_t kLookupStart = 16;
constexpr std::size_t kMaxVotes = 64;
constexpr std::size_t kFailuresBeforeEviction = 2;
// Bootstrap: buckets refreshed at most (2^32 times 8 nodes is beyond any DHT; a node that
// answers with an ID near ours cannot make us refresh all 160), and lookups at once.
constexpr std::size_t kMaxRefreshedBuckets = 32;
constexpr std::size_t kConcurrentRefreshes = 8;

std::uint64_t system_unix_micros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// Leading bits `a` and `b` share; 160 when equal.
std::size_t shared_prefix(const NodeId& a, const NodeId& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(a[i] ^ b[i]);
    if (x != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
  }
  return a.size() * 8;
}

// `random` moved into the bucket of the IDs that share exactly `prefix` leading bits with `own`.
NodeId in_bucket(const NodeId& own, NodeId random, std::size_t prefix) {
  for (std::size_t bit = 0; bit <= prefix && bit < own.size() * 8; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80U >> (bit % 8));
    const bool set = ((own[bit / 8] & mask) != 0) != (bit == prefix);
    random[bit / 8] = static_cast<std::uint8_t>(set ? random[bit / 8] | mask : random[bit / 8] & ~mask);
  }
  return random;
}

// The `width` bits of `id` that follow its first `from` bits, as a number.
std::size_t bits_after(const NodeId& id, std::size_t from, std::size_t width) {
  std::size_t value = 0;
  for (std::size_t bit = from; bit < from + width; ++bit) {
    const bool set = bit < id.size() * 8 && (id[bit / 8] & (0x80U >> (bit % 8))) != 0;
    value = value << 1U | (set ? 1U : 0U);
  }
  return value;
}

// k-buckets by shared prefix with our own ID; a node that fails twice in a row leaves. As in
// libtorrent's extended table, the four farthest buckets hold 128, 64, 32 and 16 nodes: they
// cover most of the ID space, so lookups start nearer. A full bucket keeps its nodes spread
// over its range, as libtorrent's does: the range is cut into as many parts as the bucket has
// places, and a node of a part that no member covers takes the place of one of a part that
// several share; otherwise it takes no one new. A bucket filled by a few lookups would
// otherwise hold only the nodes near their targets, and every later lookup of a target
// elsewhere in its range would start far from it.
class RoutingTable {
 public:
  static std::size_t bucket_capacity(std::size_t prefix) {
    return prefix < 4 ? (std::size_t{128} >> prefix) : kBucketSize;
  }

  explicit RoutingTable(const NodeId& own) : own_(own), buckets_(own.size() * 8 + 1) {}

  void seen(const NodeInfo& node) {
    if (node.id == own_) return;
    const std::size_t prefix = shared_prefix(own_, node.id);
    auto& bucket = buckets_[prefix];
    for (auto& entry : bucket) {
      if (entry.node.id == node.id) {
        entry.node.endpoint = node.endpoint;
        entry.failures = 0;
        return;
      }
    }
    const std::size_t capacity = bucket_capacity(prefix);
    if (bucket.size() < capacity) {
      bucket.push_back({node, 0});
      return;
    }
    // The part of the bucket's range: the bits after the first one that differs from ours.
    const auto width = static_cast<std::size_t>(std::countr_zero(capacity));
    const auto part = [&](const NodeId& id) { return bits_after(id, prefix + 1, width); };
    std::vector<std::size_t> members(capacity, 0);
    for (const auto& entry : bucket) ++members[part(entry.node.id)];
    if (members[part(node.id)] != 0) return;
    // Of the most shared part, the member that failed last time it was asked, if one did.
    const auto crowded = static_cast<std::size_t>(std::ranges::max_element(members) - members.begin());
    auto replaced = bucket.end();
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
      if (part(it->node.id) == crowded && (replaced == bucket.end() || it->failures > replaced->failures))
        replaced = it;
    }
    *replaced = {node, 0};
  }

  void failed(const udp::endpoint& endpoint) {
    for (auto& bucket : buckets_) {
      for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->node.endpoint == endpoint && ++it->failures >= kFailuresBeforeEviction) {
          bucket.erase(it);
          return;
        }
      }
    }
  }

  [[nodiscard]] std::vector<NodeInfo> closest(const NodeId& target, std::size_t count) const {
    std::vector<NodeInfo> all;
    for (const auto& bucket : buckets_) {
      for (const auto& entry : bucket) all.push_back(entry.node);
    }
    std::ranges::sort(all, {}, [&](const NodeInfo& n) { return distance(n.id, target); });
    if (all.size() > count) all.resize(count);
    return all;
  }

  [[nodiscard]] std::size_t size() const {
    std::size_t total = 0;
    for (const auto& bucket : buckets_) total += bucket.size();
    return total;
  }

 private:
  struct Entry {
    NodeInfo node;
    std::size_t failures = 0;
  };
  NodeId own_;
  std::vector<std::vector<Entry>> buckets_;
};

// What one lookup asks each node: BEP 5 find_node/get_peers or BEP 44 get.
struct LookupKind {
  std::string method;
  std::string target_key;
  std::optional<Bytes32> item_key;  // get: the public key the item must be signed by
};

struct TokenCacheEntry {
  std::chrono::steady_clock::time_point fetched;
  std::vector<LookupNode> nodes;
};

// One query's end, for the task that waits on several.
struct Completion {
  std::size_t index = 0;
  Result<KrpcMessage> reply = fail_protocol("");
};

// A set of completions and the timer their waiter sleeps on; everything on the strand.
struct CompletionQueue {
  explicit CompletionQueue(const Strand& strand) : wake(strand, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer wake;
  std::deque<Completion> done;

  void push(Completion completion) {
    done.push_back(std::move(completion));
    wake.cancel();
  }
  // Waits until a completion is there; rethrows the waiter's own cancellation.
  asio::awaitable<Completion> next() {
    while (done.empty()) {
      wake.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    Completion completion = std::move(done.front());
    done.pop_front();
    co_return completion;
  }
};

// An announcement is accepted by a plain response. Nodes that do not know the query
// (libtorrent) answer it as a find_node for its info_hash, with nodes: that is no acceptance.
bool accepted_announcement(const Result<KrpcMessage>& reply) {
  return reply && reply->kind == KrpcMessage::Kind::Response && reply->body.find("nodes") == nullptr &&
         reply->body.find("nodes6") == nullptr;
}

BValue decode_or_empty(std::string_view encoded) {
  auto value = decode_bencode(as_bytes(encoded));
  return value ? std::move(*value) : BValue(BDict{});
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor executor, DhtClientOptions options, const NodeId& id)
      : strand_(asio::make_strand(executor)),
        options_(std::move(options)),
        id_(id),
        table_(id),
        bootstrap_done_(strand_, std::chrono::steady_clock::time_point::max()) {
    if (!options_.unix_micros) options_.unix_micros = system_unix_micros;
  }

  Result<void> bind() {
    for (const auto& endpoint : {options_.ipv4, options_.ipv6}) {
      if (!endpoint) continue;
      auto socket = std::make_unique<udp::socket>(strand_);
      boost::system::error_code ec;
      socket->open(endpoint->protocol(), ec);
      if (!ec && endpoint->address().is_v6()) socket->set_option(ip::v6_only(true), ec);
      if (!ec) socket->bind(*endpoint, ec);
      if (ec) return fail(NativeError::network("DHT socket cannot be bound: " + ec.message()));
      (endpoint->address().is_v4() ? v4_ : v6_) = std::move(socket);
    }
    if (!v4_ && !v6_) return fail(NativeError::network("DHT client has no socket to bind"));
    return {};
  }

  void start() {
    for (auto* socket : {v4_.get(), v6_.get()}) {
      if (socket == nullptr) continue;
      asio::co_spawn(strand_, receive_loop(shared_from_this(), socket), asio::detached);
    }
    asio::co_spawn(strand_, run_bootstrap(shared_from_this()), asio::detached);
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      boost::system::error_code ignored;
      for (auto* socket : {self->v4_.get(), self->v6_.get()}) {
        if (socket != nullptr) socket->close(ignored);
      }
      for (auto& [transaction, pending] : self->pending_) pending->timer.cancel();
      self->bootstrap_done_.cancel();
    });
  }

  [[nodiscard]] const NodeId& id() const { return id_; }
  [[nodiscard]] const Strand& strand() const { return strand_; }

  [[nodiscard]] std::size_t queries_sent() const { return queries_sent_.load(std::memory_order_relaxed); }

  std::vector<udp::endpoint> local_endpoints() const {
    std::vector<udp::endpoint> out;
    for (const auto* socket : {v4_.get(), v6_.get()}) {
      boost::system::error_code ec;
      if (socket != nullptr) {
        auto endpoint = socket->local_endpoint(ec);
        if (!ec) out.push_back(endpoint);
      }
    }
    return out;
  }

  // Everything below runs on the strand.

  asio::awaitable<void> wait_bootstrapped() {
    while (!bootstrapped_ && !closed_) {
      boost::system::error_code ignored;
      co_await bootstrap_done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  // One query and its answer (a response or an error reply) from the node it went to.
  asio::awaitable<Result<KrpcMessage>> query(udp::endpoint to, std::string method, BDict arguments) {
    if (closed_) co_return fail(NativeError::network("DHT client is closed"));
    udp::socket* socket = to.address().is_v4() ? v4_.get() : v6_.get();
    if (socket == nullptr) co_return fail(NativeError::network("DHT client has no socket for that address family"));
    std::string transaction(4, '\0');
    do {
      auto drawn = crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(transaction.data()), 4));
      if (!drawn) co_return fail(std::move(drawn.error()));
    } while (pending_.contains(transaction));
    arguments.insert_or_assign("id", node_id_bytes(id_));
    const std::string datagram = encode_query(transaction, method, std::move(arguments), true);
    auto pending = std::make_shared<Pending>(to, strand_);
    pending_.emplace(transaction, pending);
    struct Forget {
      Core& core;
      const std::string& transaction;
      ~Forget() { core.pending_.erase(transaction); }
    } forget{*this, transaction};
    pending->timer.expires_after(kQueryTimeout);
    queries_sent_.fetch_add(1, std::memory_order_relaxed);
    auto [send_error, sent] =
        co_await socket->async_send_to(asio::buffer(datagram), to, asio::as_tuple(asio::use_awaitable));
    if (send_error) co_return fail(NativeError::network("DHT query could not be sent: " + send_error.message()));
    if (!pending->reply) {
      boost::system::error_code ignored;
      co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!pending->reply) {
      table_.failed(to);
      co_return fail(NativeError::network("DHT node did not answer"));
    }
    co_return std::move(*pending->reply);
  }

  // Several queries at once; their results in the order given.
  asio::awaitable<std::vector<Result<KrpcMessage>>> query_all(
      std::vector<std::tuple<udp::endpoint, std::string, BDict>> queries) {
    auto completions = std::make_shared<CompletionQueue>(strand_);
    for (std::size_t i = 0; i < queries.size(); ++i) spawn_query(completions, i, std::move(queries[i]));
    std::vector<Result<KrpcMessage>> results(queries.size(), fail_protocol(""));
    for (std::size_t i = 0; i < queries.size(); ++i) {
      auto completion = co_await completions->next();
      results[completion.index] = std::move(completion.reply);
    }
    co_return results;
  }

  void spawn_query(const std::shared_ptr<CompletionQueue>& completions, std::size_t index,
                   std::tuple<udp::endpoint, std::string, BDict> query_parts) {
    auto task = [self = shared_from_this(), completions, index,
                 parts = std::move(query_parts)]() mutable -> asio::awaitable<void> {
      auto reply =
          co_await self->query(std::get<0>(parts), std::move(std::get<1>(parts)), std::move(std::get<2>(parts)));
      Completion completion{index, std::move(reply)};
      completions->push(std::move(completion));
    };
    asio::co_spawn(strand_, std::move(task), asio::detached);
  }

  asio::awaitable<Result<LookupResult>> iterate(NodeId target, LookupKind kind) {
    struct Candidate {
      std::optional<NodeId> id;
      udp::endpoint endpoint;
      enum class State : std::uint8_t { Fresh, Flight, Answered, Failed } state = State::Fresh;
      std::size_t round = 1;
      std::string token;
    };
    std::vector<Candidate> candidates;
    // Every address and ID the lookup has heard of, forgotten ones included. Replies name up
    // to about 150 nodes each: a scan of the list per named node would let a few lying nodes
    // make one lookup cost seconds. Ordered sets, since the peers choose the IDs.
    std::set<udp::endpoint> endpoints_heard;
    std::set<NodeId> ids_heard;
    const auto known = [&](const udp::endpoint& endpoint, const NodeId* id) {
      return endpoints_heard.contains(endpoint) || (id != nullptr && ids_heard.contains(*id));
    };
    const auto add = [&](std::optional<NodeId> id, const udp::endpoint& endpoint, std::size_t round) {
      endpoints_heard.insert(endpoint);
      if (id) ids_heard.insert(*id);
      candidates.push_back({id, endpoint, Candidate::State::Fresh, round, {}});
    };
    for (const auto& node : table_.closest(target, kLookupStart)) add(node.id, node.endpoint, 1);
    if (candidates.empty()) {
      for (const auto& endpoint : bootstrap_endpoints_) {
        if (!known(endpoint, nullptr)) add(std::nullopt, endpoint, 1);
      }
    }
    // The nodes still in play, nearest first; nodes whose ID is not known yet (bootstrap
    // routers) last. Failed and forgotten nodes stay in the list but not in the order, which
    // so holds at most the candidate limit, the queries and one reply's nodes.
    const auto order = [&] {
      std::vector<std::size_t> indices;
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].state != Candidate::State::Failed) indices.push_back(i);
      }
      std::ranges::stable_sort(indices, [&](std::size_t a, std::size_t b) {
        const auto& x = candidates[a].id;
        const auto& y = candidates[b].id;
        if (!x || !y) return x.has_value() && !y.has_value();
        return distance(*x, target) < distance(*y, target);
      });
      return indices;
    };

    LookupResult result;
    auto completions = std::make_shared<CompletionQueue>(strand_);
    std::size_t in_flight = 0;
    for (;;) {
      // The window: the 8 nearest that have not failed. Query its fresh members; done
      // when every member has answered.
      std::size_t window = 0;
      for (const std::size_t i : order()) {
        auto& candidate = candidates[i];
        if (candidate.state == Candidate::State::Failed) continue;
        if (window++ >= kBucketSize) break;
        if (candidate.state != Candidate::State::Fresh || in_flight >= kLookupParallelism ||
            result.queries >= kMaxLookupQueries) {
          continue;
        }
        BDict arguments;
        arguments.emplace(kind.target_key, node_id_bytes(target));
        // BEP 32: with both families open, ask for the nodes of both.
        if (v4_ && v6_) arguments.emplace("want", BList{BValue("n4"), BValue("n6")});
        candidate.state = Candidate::State::Flight;
        ++in_flight;
        ++result.queries;
        spawn_query(completions, i, {candidate.endpoint, kind.method, std::move(arguments)});
      }
      if (in_flight == 0) break;
      auto completion = co_await completions->next();
      --in_flight;
      auto& candidate = candidates[completion.index];
      candidate.state = Candidate::State::Failed;
      if (!completion.reply || completion.reply->kind != KrpcMessage::Kind::Response) continue;
      auto reply = read_node_reply(completion.reply->body);
      if (!reply || (candidate.id && *candidate.id != reply->id) || reply->id == id_) continue;
      candidate.id = reply->id;
      ids_heard.insert(reply->id);
      candidate.state = Candidate::State::Answered;
      if (reply->token) candidate.token = *reply->token;
      if (kind.item_key) read_item(completion.reply->body, *kind.item_key, result);
      // Read before the list grows: a push may move its elements, `candidate` among them.
      const std::size_t next_round = candidate.round + 1;
      for (const auto& named : reply->nodes) {
        if (named.id == id_ || known(named.endpoint, &named.id) || !acceptable(named.endpoint)) continue;
        if (named.endpoint.address().is_v4() ? !v4_ : !v6_) continue;
        add(named.id, named.endpoint, next_round);
      }
      if (candidates.size() > kMaxCandidates) {
        // Forget the nodes not yet asked beyond the nearest kMaxCandidates still in play. They
        // stay in the list, marked failed, so that the indices of queries in flight hold and
        // a later reply cannot bring them back; those forgotten before are not counted again.
        std::size_t kept = 0;
        for (const std::size_t i : order()) {
          auto& other = candidates[i];
          if (other.state == Candidate::State::Failed) continue;
          if (++kept > kMaxCandidates && other.state == Candidate::State::Fresh) other.state = Candidate::State::Failed;
        }
      }
    }
    for (const std::size_t i : order()) {
      const auto& candidate = candidates[i];
      if (candidate.state != Candidate::State::Answered) continue;
      if (result.closest.size() == kBucketSize) break;
      result.closest.push_back({NodeInfo{*candidate.id, candidate.endpoint}, candidate.token, candidate.round});
      result.rounds = std::max(result.rounds, candidate.round);
    }
    if (result.closest.empty()) co_return fail(NativeError::network("no DHT node answered the lookup"));
    co_return result;
  }

  asio::awaitable<Result<LookupResult>> lookup(NodeId target) {
    LookupKind kind{"get_peers", "info_hash", std::nullopt};
    auto result = co_await iterate(target, std::move(kind));
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(tokens_, [&](const auto& entry) { return now - entry.second.fetched >= kTokenLifetime; });
    if (result) tokens_.insert_or_assign(target, TokenCacheEntry{now, result->closest});
    co_return result;
  }

  asio::awaitable<Result<void>> announce_signed_peer(NodeId target,
                                                     std::shared_ptr<const crypto::Ed25519SigningKey> signer) {
    if (!signer) co_return fail(NativeError::network("no key to sign the announcement"));
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<LookupNode> nodes;
      const auto cached = tokens_.find(target);
      const bool from_cache =
          cached != tokens_.end() && std::chrono::steady_clock::now() - cached->second.fetched < kTokenLifetime;
      if (from_cache) {
        nodes = cached->second.nodes;
      } else {
        auto found = co_await lookup(target);
        if (!found) co_return fail(std::move(found.error()));
        nodes = found->closest;
      }
      const std::uint64_t t = options_.unix_micros();
      const auto signature = signer->sign(signed_peer_message(target, t));
      std::vector<std::tuple<udp::endpoint, std::string, BDict>> queries;
      for (const auto& node : nodes) {
        if (node.token.empty()) continue;
        queries.emplace_back(node.node.endpoint, "announce_signed_peer",
                             signed_peer_arguments(id_, target, node.token, signer->public_key(), t, signature));
      }
      const auto replies = co_await query_all(std::move(queries));
      if (std::ranges::any_of(replies, accepted_announcement)) co_return Result<void>{};
      tokens_.erase(target);
      if (!from_cache) break;  // a fresh lookup's nodes refused: asking again would not help
    }
    co_return fail(NativeError::network("no DHT node accepted the signed-peer announcement"));
  }

  asio::awaitable<Result<void>> put_address_record(AddressRecord record,
                                                   std::shared_ptr<const crypto::Ed25519SigningKey> signer) {
    if (!signer) co_return fail(NativeError::network("no key to sign the address record"));
    const Bytes32 key = signer->public_key();
    LookupKind kind{"get", "target", key};
    auto found = co_await iterate(mutable_item_target(key), std::move(kind));
    if (!found) co_return fail(std::move(found.error()));
    std::int64_t last = std::max(last_seq_, found->item_seq.value_or(-1));
    const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(options_.unix_micros() / 1'000'000, INT64_MAX));
    const std::int64_t seq = std::max(now, last == INT64_MAX ? last : last + 1);
    const std::string encoded = encode_address_record(record);
    const BValue value = decode_or_empty(encoded);
    const std::string signed_bytes = mutable_item_signed_bytes(seq, encoded);
    const auto signature = signer->sign(as_bytes(signed_bytes));
    std::vector<std::tuple<udp::endpoint, std::string, BDict>> queries;
    for (const auto& node : found->closest) {
      if (node.token.empty()) continue;
      BDict arguments;
      arguments.emplace("k", std::string(reinterpret_cast<const char*>(key.data()), key.size()));
      arguments.emplace("seq", seq);
      arguments.emplace("sig", std::string(reinterpret_cast<const char*>(signature.data()), signature.size()));
      arguments.emplace("token", node.token);
      arguments.emplace("v", value);
      queries.emplace_back(node.node.endpoint, "put", std::move(arguments));
    }
    const auto replies = co_await query_all(std::move(queries));
    if (std::ranges::none_of(replies, [](const auto& r) { return r && r->kind == KrpcMessage::Kind::Response; })) {
      co_return fail(NativeError::network("no DHT node accepted the address record"));
    }
    last_seq_ = seq;
    co_return Result<void>{};
  }

  std::optional<ip::address_v4> external_ipv4() const {
    const auto best = std::ranges::max_element(votes_, {}, [](const auto& vote) { return vote.second; });
    if (best == votes_.end()) return std::nullopt;
    return best->first;
  }

 private:
  struct Pending {
    Pending(udp::endpoint to_node, const Strand& strand) : to(std::move(to_node)), timer(strand) {}
    udp::endpoint to;
    asio::steady_timer timer;
    std::optional<KrpcMessage> reply;
  };

  bool acceptable(const udp::endpoint& endpoint) const {
    return endpoint.port() != 0 && (options_.allow_local_nodes || !is_local_address(endpoint.address()));
  }

  // A verified BEP 44 item of `key` in a get response: keeps the highest seq.
  static void read_item(const BValue& body, const Bytes32& key, LookupResult& result) {
    const auto* k = body.find_bytes("k");
    const auto* seq = body.find_integer("seq");
    const auto* sig = body.find_bytes("sig");
    const auto* v = body.find("v");
    if (k == nullptr || seq == nullptr || sig == nullptr || v == nullptr || *seq < 0) return;
    if (k->size() != key.size() || !std::equal(k->begin(), k->end(), key.begin(), [](char a, std::uint8_t b) {
          return static_cast<std::uint8_t>(a) == b;
        })) {
      return;
    }
    const std::string encoded = encode_bencode(*v);
    const std::string signed_bytes = mutable_item_signed_bytes(*seq, encoded);
    if (!crypto::ed25519_verify(key, as_bytes(signed_bytes), as_bytes(*sig))) return;
    if (!result.item_seq || *seq > *result.item_seq) {
      result.item_seq = *seq;
      result.item_value = encoded;
    }
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<Core> self, udp::socket* socket) {
    std::vector<std::uint8_t> buffer(kMaxDatagramBytes + 1);
    for (;;) {
      udp::endpoint from;
      auto [ec, size] =
          co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec || size > kMaxDatagramBytes) continue;
      self->handle(ByteView(buffer.data(), size), from);
    }
  }

  void handle(ByteView datagram, const udp::endpoint& from) {
    auto message = decode_krpc(datagram);
    // Queries are not answered: this client is read-only.
    if (!message || message->kind == KrpcMessage::Kind::Query) return;
    const auto pending = pending_.find(message->transaction);
    if (pending == pending_.end() || pending->second->to != from || pending->second->reply) return;
    if (message->kind == KrpcMessage::Kind::Response) {
      if (auto reply = read_node_reply(message->body)) table_.seen({reply->id, from});
      if (message->reported_address && message->reported_address->address().is_v4()) {
        vote(message->reported_address->address().to_v4());
      }
    }
    pending->second->reply = std::move(*message);
    pending->second->timer.cancel();
  }

  void vote(const ip::address_v4& address) {
    if (is_local_address(address) && !options_.allow_local_nodes) return;
    if (!votes_.contains(address) && votes_.size() >= kMaxVotes) votes_.clear();
    ++votes_[address];
  }

  static asio::awaitable<void> run_bootstrap(std::shared_ptr<Core> self) {
    udp::resolver resolver(self->strand_);
    for (const auto& node : self->options_.bootstrap) {
      auto [ec, endpoints] =
          co_await resolver.async_resolve(node.host, std::to_string(node.port), asio::as_tuple(asio::use_awaitable));
      if (ec) continue;
      for (const auto& entry : endpoints) {
        const auto& endpoint = entry.endpoint();
        if ((endpoint.address().is_v4() ? self->v4_ : self->v6_) != nullptr)
          self->bootstrap_endpoints_.push_back(endpoint);
      }
    }
    LookupKind kind{"find_node", "target", std::nullopt};
    auto own = co_await self->iterate(self->id_, kind);
    if (own) co_await refresh_buckets(self, shared_prefix(self->id_, own->closest.front().node.id));
    self->bootstrapped_ = true;
    self->bootstrap_done_.cancel();
  }

  // Kademlia's join, after the lookup of our own ID: lookups of random IDs in each bucket
  // farther than our nearest neighbour (`depth` shared bits), so that a lookup of any target
  // starts from nodes near it instead of from our own neighbourhood. A bucket gets a lookup per
  // 8 of its places (the four wide ones 16, 8, 4 and 2); a few lookups run at once.
  static asio::awaitable<void> refresh_buckets(std::shared_ptr<Core> self, std::size_t depth) {
    auto prefixes = std::make_shared<std::deque<std::size_t>>();
    for (std::size_t prefix = 0; prefix < std::min(depth, kMaxRefreshedBuckets); ++prefix) {
      prefixes->insert(prefixes->end(), RoutingTable::bucket_capacity(prefix) / kBucketSize, prefix);
    }
    auto done = std::make_shared<CompletionQueue>(self->strand_);
    const std::size_t workers = std::min(kConcurrentRefreshes, prefixes->size());
    for (std::size_t i = 0; i < workers; ++i) {
      auto worker = [self, prefixes, done]() -> asio::awaitable<void> {
        while (!prefixes->empty() && !self->closed_) {
          const std::size_t prefix = prefixes->front();
          prefixes->pop_front();
          NodeId target{};
          if (!crypto::random_bytes(target)) break;
          LookupKind kind{"find_node", "target", std::nullopt};
          (void)co_await self->iterate(in_bucket(self->id_, target, prefix), std::move(kind));
        }
        done->push(Completion{});
      };
      asio::co_spawn(self->strand_, std::move(worker), asio::detached);
    }
    for (std::size_t i = 0; i < workers; ++i) (void)co_await done->next();
  }

  Strand strand_;
  DhtClientOptions options_;
  NodeId id_;
  RoutingTable table_;
  std::unique_ptr<udp::socket> v4_;
  std::unique_ptr<udp::socket> v6_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::map<NodeId, TokenCacheEntry> tokens_;
  std::map<ip::address_v4, std::size_t> votes_;
  std::vector<udp::endpoint> bootstrap_endpoints_;
  std::int64_t last_seq_ = -1;
  std::atomic<std::size_t> queries_sent_{0};  // read from any thread
  bool bootstrapped_ = false;
  bool closed_ = false;
  asio::steady_timer bootstrap_done_;
};

// The handle callers hold; dropping the last one closes the client.
class Client final : public DhtClient {
 public:
  explicit Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Client() override { core_->close(); }

  NodeId node_id() const override { return core_->id(); }
  std::vector<udp::endpoint> local_endpoints() const override { return core_->local_endpoints(); }
  std::size_t queries_sent() const override { return core_->queries_sent(); }

  async::awaitable<void> bootstrapped() override {
    co_await asio::co_spawn(core_->strand(), core_->wait_bootstrapped(), asio::use_awaitable);
  }

  async::awaitable<Result<NodeId>> ping(udp::endpoint node) override {
    auto reply = co_await on_strand(core_->query(node, "ping", BDict{}));
    auto parsed = as_node_reply(std::move(reply));
    if (!parsed) co_return fail(std::move(parsed.error()));
    co_return parsed->id;
  }

  async::awaitable<Result<NodeReply>> find_node(udp::endpoint node, NodeId target) override {
    BDict arguments;
    arguments.emplace("target", node_id_bytes(target));
    co_return as_node_reply(co_await on_strand(core_->query(node, "find_node", std::move(arguments))));
  }

  async::awaitable<Result<NodeReply>> get_peers(udp::endpoint node, NodeId target) override {
    BDict arguments;
    arguments.emplace("info_hash", node_id_bytes(target));
    co_return as_node_reply(co_await on_strand(core_->query(node, "get_peers", std::move(arguments))));
  }

  async::awaitable<Result<LookupResult>> lookup(NodeId target) override {
    co_return co_await on_strand(core_->lookup(target));
  }

  async::awaitable<Result<void>> announce_signed_peer(
      DhtTarget target, std::shared_ptr<const crypto::Ed25519SigningKey> signer) override {
    co_return co_await on_strand(core_->announce_signed_peer(target, std::move(signer)));
  }

  async::awaitable<Result<void>> put_address_record(AddressRecord record,
                                                    std::shared_ptr<const crypto::Ed25519SigningKey> signer) override {
    co_return co_await on_strand(core_->put_address_record(std::move(record), std::move(signer)));
  }

  async::awaitable<std::optional<ip::address_v4>> external_ipv4() override {
    co_return co_await on_strand(read_external(core_));
  }

  void close() override { core_->close(); }

 private:
  static asio::awaitable<std::optional<ip::address_v4>> read_external(std::shared_ptr<Core> core) {
    co_return core->external_ipv4();
  }

  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> work) {
    // The core stays alive for the work even if this handle goes meanwhile.
    auto keep = core_;
    co_return co_await asio::co_spawn(keep->strand(), std::move(work), asio::use_awaitable);
  }

  static Result<NodeReply> as_node_reply(Result<KrpcMessage> reply) {
    if (!reply) return fail(std::move(reply.error()));
    if (reply->kind == KrpcMessage::Kind::Error) {
      return fail(
          NativeError::network("DHT node refused: " + std::to_string(reply->error_code) + " " + reply->error_text));
    }
    return read_node_reply(reply->body);
  }

  std::shared_ptr<Core> core_;
};

void append_compact(std::string& out, const udp::endpoint& endpoint) { out += compact_endpoint(endpoint); }

}  // namespace

std::vector<BootstrapNode> default_bootstrap_nodes() {
  return {{"router.bittorrent.com", 6881}, {"dht.transmissionbt.com", 6881}, {"router.utorrent.com", 6881}};
}

std::string encode_address_record(const AddressRecord& record) {
  std::string v4;
  std::string v6;
  std::size_t count4 = 0;
  std::size_t count6 = 0;
  for (const auto& endpoint : record.endpoints) {
    if (endpoint.address().is_v4() && count4 < kMaxRecordAddresses) {
      append_compact(v4, endpoint);
      ++count4;
    } else if (endpoint.address().is_v6() && count6 < kMaxRecordAddresses) {
      append_compact(v6, endpoint);
      ++count6;
    }
  }
  BDict value;
  value.emplace("4", std::move(v4));
  value.emplace("6", std::move(v6));
  return encode_bencode(BValue(std::move(value)));
}

bool is_local_address(const ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return is_local_address(ip::make_address_v4(ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_multicast() ||
           (bytes[0] & 0xfe) == 0xfc;
  }
  const auto b = address.to_v4().to_bytes();
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xc0) == 64) ||
         b[0] >= 224;
}

Result<std::shared_ptr<DhtClient>> DhtClient::create(asio::any_io_executor executor, DhtClientOptions options) {
  NodeId id{};
  if (auto drawn = crypto::random_bytes(id); !drawn) return fail(std::move(drawn.error()));
  auto core = std::make_shared<Core>(std::move(executor), std::move(options), id);
  if (auto bound = core->bind(); !bound) return fail(std::move(bound.error()));
  core->start();
  return std::make_shared<Client>(std::move(core));
}

namespace {

// The global addresses of this host's interfaces, for sockets bound to an unspecified one.
std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      out.emplace_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      ip::address_v6::bytes_type bytes{};
      std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      out.emplace_back(ip::address_v6(bytes));
    }
  }
  freeifaddrs(list);
  return out;
}

AddressRecord current_record(const std::vector<udp::endpoint>& sockets, std::optional<ip::address_v4> external) {
  AddressRecord record;
  const auto add = [&](const udp::endpoint& endpoint) {
    if (!is_local_address(endpoint.address()) &&
        std::ranges::find(record.endpoints, endpoint) == record.endpoints.end()) {
      record.endpoints.push_back(endpoint);
    }
  };
  std::optional<std::uint16_t> v4_port;
  for (const auto& socket : sockets) {
    if (socket.address().is_v4() && !v4_port) v4_port = socket.port();
    if (!socket.address().is_unspecified()) {
      add(socket);
      continue;
    }
    for (const auto& address : interface_addresses()) {
      if (address.is_v4() == socket.address().is_v4()) add(udp::endpoint(address, socket.port()));
    }
  }
  if (external && v4_port) add(udp::endpoint(*external, *v4_port));
  return record;
}

}  // namespace

asio::awaitable<void> run_address_record_task(std::shared_ptr<DhtClient> client,
                                              std::shared_ptr<const crypto::Ed25519SigningKey> signer,
                                              std::function<std::vector<udp::endpoint>()> addresses) {
  constexpr auto kRepublish = std::chrono::minutes(30);
  constexpr auto kSample = std::chrono::minutes(1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<AddressRecord> published;
  auto last = std::chrono::steady_clock::time_point::min();
  co_await client->bootstrapped();
  for (;;) {
    auto record = current_record(addresses(), co_await client->external_ipv4());
    const auto now = std::chrono::steady_clock::now();
    if (!published || *published != record || now - last >= kRepublish) {
      auto put = co_await client->put_address_record(record, signer);
      if (put) {
        published = std::move(record);
        last = now;
      } else {
        std::cerr << "data-plane address record publication failed: " << put.error().display() << '\n';
      }
    }
    timer.expires_after(kSample);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace ruded::data_plane::dht
