#include "native/data_plane/dht/detail/dht_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <set>

#include "native/crypto/random.hpp"

namespace ruded::data_plane::dht::detail {

namespace {

constexpr std::size_t kMaxLookupQueries = 256;
constexpr std::size_t kMaxCandidates = 128;
constexpr std::size_t kLookupStart = 16;
// Bootstrap: after the lookup of our own ID, one lookup into each of the four farthest
// buckets (those that hold more than 8: they cover fifteen sixteenths of the ID space, and
// the lookup of our own ID hears of few nodes there), all at once. The nodes the lookups
// hear of fill the table too (routing_table.hpp), so nearer buckets need no lookup of their
// own. One lookup per 8 places of every bucket cost five to nine times libtorrent's queries,
// paid by other nodes at every start.
constexpr std::size_t kRefreshedBuckets = 4;
constexpr std::size_t kConcurrentRefreshes = kRefreshedBuckets;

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

}  // namespace

asio::awaitable<Result<LookupResult>> Core::iterate(NodeId target, LookupKind kind) {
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
      if (named.id == id_ || !acceptable(named.endpoint)) continue;
      if (named.endpoint.address().is_v4() ? !v4_ : !v6_) continue;
      table_.heard(named);
      if (known(named.endpoint, &named.id)) continue;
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

asio::awaitable<Result<LookupResult>> Core::lookup(NodeId target) {
  LookupKind kind{"get_peers", "info_hash", std::nullopt};
  auto result = co_await iterate(target, std::move(kind));
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(tokens_, [&](const auto& entry) { return now - entry.second.fetched >= kTokenLifetime; });
  if (result) tokens_.insert_or_assign(target, TokenCacheEntry{now, result->closest});
  co_return result;
}

asio::awaitable<Result<void>> Core::announce_signed_peer(NodeId target,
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

asio::awaitable<Result<void>> Core::put_address_record(AddressRecord record,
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

void Core::read_item(const BValue& body, const Bytes32& key, LookupResult& result) {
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

asio::awaitable<void> Core::run_bootstrap(std::shared_ptr<Core> self) {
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

asio::awaitable<void> Core::refresh_buckets(std::shared_ptr<Core> self, std::size_t depth) {
  auto prefixes = std::make_shared<std::deque<std::size_t>>();
  for (std::size_t prefix = 0; prefix < std::min(depth, kRefreshedBuckets); ++prefix) {
    prefixes->push_back(prefix);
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

}  // namespace ruded::data_plane::dht::detail
