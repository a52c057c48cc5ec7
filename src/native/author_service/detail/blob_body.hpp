// A blob answer: its head, then exactly the verified length of the file from offset 0, sent
// with sendfile(2) (no copy through this process). Used by the author service's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "native/async/awaitable.hpp"
#include "native/author_service/author_router.hpp"

namespace ruded::author_service {

// Writes `head` and then exactly the verified length of `file` from offset 0. Why the answer
// could not be sent whole (the file ended early or the peer went away: the connection must
// then be dropped, its framing is broken); none when it was. A file that grew is cut at its
// verified length.
[[nodiscard]] async::awaitable<std::optional<std::string>> send_blob_response(
    boost::asio::local::stream_protocol::socket& socket, std::string_view head, const BlobFile& file);

}  // namespace ruded::author_service
