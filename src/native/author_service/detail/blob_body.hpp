// The body of a blob answer: exactly the verified length of the file from offset 0, sent
// with sendfile(2) (no copy through this process). Used by the author service's connection
// once the head is written.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "native/async/awaitable.hpp"
#include "native/author_service/author_router.hpp"

namespace ruded::author_service {

// False when the file ended early or the peer went away: the connection must then be
// dropped, its framing is broken. A file that grew is cut at its verified length.
[[nodiscard]] async::awaitable<bool> send_blob_body(boost::asio::local::stream_protocol::socket& socket,
                                                    const BlobFile& file);

}  // namespace ruded::author_service
