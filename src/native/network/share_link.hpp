// ShareLink: where a publisher's author service can be reached, and optionally which chapter
// to open. Its text forms ("ruded://<publisher id>@<onion host>[/chapter/<chapter id>]")
// are written and read by the share link codec; announcement_chapter_link
// (onion_endpoint.hpp) builds one. Every share link addresses port 80 of the host.
// A plain value; any thread.
#pragma once

#include <optional>
#include <string>

#include "native/encoding/bytes.hpp"

namespace ruded::network {

struct ShareLink {
  std::string onion_host;             // a v3 onion host name, as it appeared in the link
  Bytes32 publisher_id{};             // SHA-256 of the publisher's root public key
  std::optional<Bytes32> chapter_id;  // present for a chapter link
  friend bool operator==(const ShareLink&, const ShareLink&) = default;
};

}  // namespace ruded::network
