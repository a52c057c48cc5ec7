// The scan of this host's network interfaces (getifaddrs), for the address record of sockets
// bound to an unspecified address. Private to src/native/data_plane/dht/.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace ruded::data_plane::dht::detail {

// The addresses of this host's interfaces, local ones included (the caller keeps the global
// ones); none when the interfaces cannot be listed.
[[nodiscard]] std::vector<boost::asio::ip::address> interface_addresses();

}  // namespace ruded::data_plane::dht::detail
