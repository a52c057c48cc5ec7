/*
 * Checks how the blob route turns a hash in the path into a file and an answer, and how that file
 * is then sent. The put helpers write blobs into the sandbox directory that the router reads, and
 * get asks for them through the router. The last test takes the open file out of the response,
 * changes it on disk, and sends it over a local socket pair to a reader thread, to compare the
 * bytes that arrive with the length that was verified.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>

#include "native/async/runtime.hpp"
#include "native/author_service/detail/blob_body.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/local_blob_store.hpp"
#include "service_fixture.hpp"
#include "support/async_run.hpp"

namespace ruded::author_service {
namespace {

using namespace testing;
using ruded::testing::run_sync;

std::string text_upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(ParseCiphertextHashTest, AcceptsSixtyFourHexDigitsOfEitherCase) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string invalid = "invalid protocol object: invalid ciphertext hash";
  const std::string length = "invalid protocol object: ciphertext hash must be 32 bytes";
  // The error depends on which step fails. An odd number of digits or a character that is not hex
  // cannot be decoded at all, while an even number decodes and then has the wrong size: 62 digits
  // give 31 bytes, 66 give 33, and the empty text gives none.
  const Case cases[] = {
      {std::string(64, 'a'), ""},
      {std::string(64, 'F'), ""},
      {std::string(32, '0') + std::string(32, 'b'), ""},
      {std::string(63, 'a'), invalid},
      {std::string(65, 'a'), invalid},
      {std::string(62, 'a'), length},
      {std::string(66, 'a'), length},
      {"", length},
      {std::string(63, 'a') + "g", invalid},
      {std::string(62, 'a') + " a", invalid},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ciphertext_hash(c.text);
    EXPECT_EQ(parsed ? std::string() : parsed.error().display(), c.error) << c.text;
  }
}

class BlobRouteTest : public ::testing::Test {
 protected:
  // A blob file named by the hash of `bytes` (or by `name` when given).
  Bytes32 put(const Bytes& bytes, std::optional<Bytes32> name = std::nullopt) {
    // Passing a name stores content under a hash that is not its own, which is how a damaged blob
    // is made.
    const Bytes32 hash = name.value_or(crypto::sha256(bytes));
    const auto path = storage::blob_file_path(world_.sandbox.path() / "blobs", hash);
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and complete when put returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return hash;
  }
  // A sparse file of `size` zero bytes under the hash of that content.
  Bytes32 put_zeros(std::uint64_t size) {
    crypto::Sha256 digest;
    const Bytes chunk(1 << 20, 0);
    // Hashes the zeros in pieces of at most 1 MiB, so the content is never held in memory whole.
    // For 64 MiB + 1 that is 64 full pieces and a last one of a single byte.
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      digest.update(ByteView(chunk.data(), n));
      left -= n;
    }
    const Bytes32 hash = digest.finish();
    const auto path = storage::blob_file_path(world_.sandbox.path() / "blobs", hash);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    // Extending the empty file makes it read as zeros up to size, which matches the content hashed
    // above.
    std::filesystem::resize_file(path, size);
    return hash;
  }
  AuthorResponse get(const std::string& hex) {
    return run_sync(runtime_, router_->handle(ServiceWorld::get("/v1/blob/" + hex)));
  }

  async::Runtime runtime_;
  ServiceWorld world_;
  // Initialised from world_, so it has to be declared after it.
  AuthorRouterPtr router_ = world_.router(false);
};

TEST_F(BlobRouteTest, ServesAVerifiedBlobWithItsLength) {
  const Bytes bytes = {'Z', 'A', 'R', 1, 1, 9, 8, 7};
  const Bytes32 hash = put(bytes);
  // Both spellings decode to the same 32 bytes and so lead to the same file.
  for (const std::string& hex : {encoding::hex_encode(hash), text_upper(encoding::hex_encode(hash))}) {
    const AuthorResponse response = get(hex);
    ASSERT_EQ(response.status, 200U);
    EXPECT_EQ(response.content_type, "application/octet-stream");
    EXPECT_EQ(response.content_length(), bytes.size());
    const auto* file = std::get_if<std::shared_ptr<const BlobFile>>(&response.body);
    ASSERT_TRUE(file && *file);
    // Checking the hash reads the file to its end, so the offset must be set back before sending.
    // An lseek by zero from the current position only reports it.
    EXPECT_EQ(::lseek((*file)->fd(), 0, SEEK_CUR), 0);  // rewound
  }
}

TEST_F(BlobRouteTest, AnswersEachBlobByItsContent) {
  const Bytes32 empty = put({});
  // The bytes 1, 2, 3 are stored under the hash of 1, 2, 4, so the file is found but its content
  // does not match.
  const Bytes32 altered = put({1, 2, 3}, crypto::sha256(Bytes{1, 2, 4}));
  // The two large blobs lie on either side of the limit and both carry their correct hash, so size
  // alone decides between 200 and 413.
  const Bytes32 largest = put_zeros(kMaxServedBlobBytes);
  const Bytes32 larger = put_zeros(kMaxServedBlobBytes + 1);
  struct Case {
    const char* what;
    Bytes32 hash;
    unsigned status;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"empty blob", empty, 200, 0},     {"64 MiB", largest, 200, kMaxServedBlobBytes},
      {"64 MiB + 1", larger, 413, 0},    {"content of another hash", altered, 400, 0},
      {"no file", filled(0x5C), 404, 0},
  };
  for (const auto& c : cases) {
    const AuthorResponse response = get(encoding::hex_encode(c.hash));
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.content_length(), c.length) << c.what;
  }
}

TEST_F(BlobRouteTest, AFifoInTheBlobDirectoryCountsAsAbsent) {
  const Bytes32 hash = filled(0x6D);
  const auto path = storage::blob_file_path(world_.sandbox.path() / "blobs", hash);
  std::filesystem::create_directories(path.parent_path());
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A route
  // that opened it in that way would hang this test instead of answering 404.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(get(encoding::hex_encode(hash)).status, 404U);
}

// The answer's length is the one the hash verified: a file that grows meanwhile is cut there,
// and one that shrinks ends the answer with an error (the connection is then dropped, since
// its framing is broken), never with fewer bytes presented as the whole body.
TEST_F(BlobRouteTest, AFileThatGrowsOrShrinksWhileSentIsCutAtItsVerifiedLength) {
  Bytes bytes(3 << 20);
  // The first term repeats every 256 bytes; the second adds one for each 4096, so neighbouring
  // blocks differ. Byte 0 is 0 and byte 4096 is 1, and a block sent twice or out of place would
  // show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    const char* what;
    std::int64_t change;  // bytes appended (> 0) or cut (< 0) once the blob is verified
    bool whole;
  };
  for (const Case c : {Case{"grown", 1 << 20, true}, Case{"shrunk", -(1 << 20), false}}) {
    const Bytes32 hash = put(bytes);
    // The blob is verified and its file opened here. The changes below act on that same file
    // through its path, so the open descriptor sees them.
    const AuthorResponse response = get(encoding::hex_encode(hash));
    ASSERT_EQ(response.status, 200U) << c.what;
    const auto file = std::get<std::shared_ptr<const BlobFile>>(response.body);
    const auto path = storage::blob_file_path(world_.sandbox.path() / "blobs", hash);
    if (c.change > 0) {
      std::ofstream(path, std::ios::binary | std::ios::app).write(std::string(c.change, 'x').data(), c.change);
    } else {
      // Cuts the file from 3 MiB to 2 MiB, below the length already promised in the response.
      std::filesystem::resize_file(path, bytes.size() - static_cast<std::size_t>(-c.change));
    }

    boost::asio::local::stream_protocol::socket ours(runtime_.executor());
    boost::asio::local::stream_protocol::socket theirs(runtime_.executor());
    boost::asio::local::connect_pair(ours, theirs);
    std::string received;
    // The reader has to run alongside the sender: 3 MiB is more than a socket buffer usually
    // holds, so without it the send would wait for room that never comes.
    std::thread reader([&] {
      char buffer[1 << 16];
      for (;;) {
        const ssize_t n = ::read(theirs.native_handle(), buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
    });
    const auto failure = run_sync(runtime_, send_blob_response(ours, head, *file));
    // Closing our end gives the reader its end of file. It must come before the join, or the
    // reader would stay blocked in read and the join would not return.
    ours.close();
    reader.join();
    if (c.whole) {
      EXPECT_EQ(failure, std::nullopt) << c.what;
      // The grown file is 4 MiB by now, yet exactly the head and the first 3 MiB may arrive.
      ASSERT_EQ(received.size(), head.size() + bytes.size()) << c.what;
      EXPECT_EQ(received.substr(0, head.size()), head) << c.what;
      EXPECT_EQ(std::memcmp(received.data() + head.size(), bytes.data(), bytes.size()), 0) << c.what;
    } else {
      // The sender reports the shortfall as an error, and the byte count confirms that nothing was
      // padded to make up the length.
      EXPECT_EQ(failure, std::optional<std::string>("blob file ended before its length")) << c.what;
      EXPECT_LT(received.size(), head.size() + bytes.size()) << c.what;
    }
    // Both rounds use the same bytes and hence the same path, so the changed file is removed
    // before the next put.
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace ruded::author_service
