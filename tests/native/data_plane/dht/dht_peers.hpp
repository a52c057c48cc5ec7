// The DHT tests' Python peers (this folder's libtorrent and PyNaCl scripts), each of which
// prints "ready" and its UDP ports on 127.0.0.1 once it listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::data_plane::dht::test {

inline std::string script(const char* name) { return ruded::testing::test_dir() + "/native/data_plane/dht/" + name; }

// The ports of the peer's "ready" line, read within `wait`.
inline std::vector<std::uint16_t> ready_ports(ruded::testing::ChildProcess& child, std::chrono::seconds wait) {
  std::istringstream line(child.read_line(wait));
  std::string word;
  line >> word;
  EXPECT_EQ(word, "ready");
  std::vector<std::uint16_t> ports;
  for (unsigned port = 0; line >> port;) ports.push_back(static_cast<std::uint16_t>(port));
  return ports;
}

}  // namespace ruded::data_plane::dht::test
