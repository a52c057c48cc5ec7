// The body of a blob answer: exactly the verified length of the file from offset 0, sent
// with sendfile(2) (no copy through this process). Used by the author service's connection
// once the head is written.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "native/async/awaitable.hpp"
#include "native/author_service/author_router.hpp"

namespace ruded::author_service {

// Why the body could not be sent whole (the file ended early or the peer went away: the
// connection must then be dropped, its framing is broken); none when it was. A file that
// grew is cut at its verified length.
[[nodiscard]] async::awaitable<std::optional<std::string>> send_blob_body(boost::asio::local::stream_protocol::socket& socket,
                                                                          const BlobFile& file);

}  // namespace ruded::author_service
