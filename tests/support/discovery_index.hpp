// A scripted discovery index on 127.0.0.1 (tests/support/discovery_index.py): it answers the
// scripted replies in order, then the default one, and records every request with its body
// checked against python3-cbor2's canonical encoding. Plain HTTP, or HTTPS under a test CA
// made for 127.0.0.1 and localhost. Throws std::runtime_error when it cannot start; stops
// when destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace ruded::testing {

struct IndexReply {
  int status = 202;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct IndexRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body_hex;
  bool canonical = false;   // cbor2 re-encodes the body canonically to the same bytes
  nlohmann::json decoded;   // the body as cbor2 reads it, byte strings as hex; null when not CBOR
};

class DiscoveryIndex {
 public:
  DiscoveryIndex(std::filesystem::path dir, std::vector<IndexReply> replies = {}, IndexReply fallback = {},
                 bool tls = false);
  DiscoveryIndex(const DiscoveryIndex&) = delete;
  DiscoveryIndex& operator=(const DiscoveryIndex&) = delete;

  // "http://127.0.0.1:<port><path>" (https with TLS).
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // The reply once the scripted ones are used up, from the next request on.
  void set_default(IndexReply fallback);
  // Every request so far, in arrival order.
  [[nodiscard]] std::vector<IndexRequest> requests() const;

 private:
  void write_script();

  std::filesystem::path dir_;
  std::vector<IndexReply> replies_;
  IndexReply fallback_;
  bool tls_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace ruded::testing
