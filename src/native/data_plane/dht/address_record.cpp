/*
 * Works out which endpoints this node can be reached at and keeps a record of them published
 * through the DHT client. A coroutine samples the sockets and the external IPv4 address every
 * minute, and publishes when the record differs from the last one published or that one is 30
 * minutes old. The encoder turns a record into a bencoded dictionary with one string of compact
 * endpoints per IP family.
 */
#include "native/data_plane/dht/dht_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iostream>

#include "native/data_plane/dht/bencode.hpp"
#include "native/data_plane/dht/detail/interface_addresses.hpp"
#include "native/data_plane/dht/krpc.hpp"

namespace ruded::data_plane::dht {

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;
using detail::interface_addresses;

void append_compact(std::string& out, const udp::endpoint& endpoint) { out += compact_endpoint(endpoint); }

// Expands a socket bound to the unspecified address into one endpoint per interface address of the
// same family, each with the socket's port. Local addresses and duplicates are dropped. Order
// matters, since encode_address_record keeps the first entries of each family.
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
  // The external address is paired with the port of the first IPv4 socket; with no IPv4 socket it
  // is left out.
  if (external && v4_port) add(udp::endpoint(*external, *v4_port));
  return record;
}

}  // namespace

std::string encode_address_record(const AddressRecord& record) {
  std::string v4;
  std::string v6;
  std::size_t count4 = 0;
  std::size_t count6 = 0;
  for (const auto& endpoint : record.endpoints) {
    // The limit applies to each family separately, so many IPv4 endpoints cannot crowd out IPv6
    // ones; entries beyond it are skipped.
    if (endpoint.address().is_v4() && count4 < kMaxRecordAddresses) {
      append_compact(v4, endpoint);
      ++count4;
    } else if (endpoint.address().is_v6() && count6 < kMaxRecordAddresses) {
      append_compact(v6, endpoint);
      ++count6;
    }
  }
  BDict value;
  // Both keys are written even when a family has no endpoints, in which case its string is empty.
  value.emplace("4", std::move(v4));
  value.emplace("6", std::move(v6));
  return encode_bencode(BValue(std::move(value)));
}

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
    // The order of tests matters: last is still time_point::min() until the first success, and
    // subtracting that could overflow. It is read only once published is set.
    if (!published || *published != record || now - last >= kRepublish) {
      auto put = co_await client->put_address_record(record, signer);
      if (put) {
        // published and last change only on success, so after a failure the same condition holds
        // and the next attempt follows one sample later, not after 30 minutes.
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
