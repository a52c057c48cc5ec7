/*
 * Walks the linked list that getifaddrs allocates and copies out each IPv4 and IPv6 address it
 * holds, unfiltered, so loopback and link-local ones come back too; a failed call gives an empty
 * list.
 */
#include "native/data_plane/dht/detail/interface_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace ruded::data_plane::dht::detail {

std::vector<boost::asio::ip::address> interface_addresses() {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, and its family must not be read then.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // sin_addr is in network byte order, while address_v4 takes a host-order integer.
      out.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      out.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace ruded::data_plane::dht::detail
