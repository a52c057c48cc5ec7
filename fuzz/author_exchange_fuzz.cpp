// Any bytes as an author service's raw answer to the catalogue request, read as the reader
// side reads it: the response parser, then the canonical catalogue decoder and the catalogue
// rules over what it gives. No crash, no undefined behaviour; a body is given only for a 2xx
// answer with exactly its Content-Length of bytes after the head, and a catalogue that
// decodes is its canonical encoding.
//
// RUDED_FUZZ_WRITE_SEEDS=<dir> writes the service's answer with the tests' valid catalogue
// (tests/support/test_catalog.hpp) into <dir> and exits: how that seed of
// fuzz/corpus/author_exchange_fuzz was made.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "native/exchange/author_exchange.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "native/records/canonical.hpp"
#include "support/test_catalog.hpp"

using namespace ruded;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::uint64_t kNow = ruded::testing::kCatalogNow;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* seeds = std::getenv("RUDED_FUZZ_WRITE_SEEDS");
  if (seeds == nullptr) return 0;
  const Bytes catalog = ruded::testing::canonical_bytes(ruded::testing::CatalogParts().build());
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: application/cbor\r\ncontent-length: " + std::to_string(catalog.size()) +
      "\r\ndate: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n";
  std::ofstream out(std::string(seeds) + "/catalog", std::ios::binary);
  out << head;
  out.write(reinterpret_cast<const char*>(catalog.data()), static_cast<std::streamsize>(catalog.size()));
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView response(data, size);
  auto body = exchange::parse_author_http_response(response);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t head_end = text.find("\r\n\r\n");
  if (head_end != std::string_view::npos) (void)exchange::find_content_length(text.substr(0, head_end));
  if (!body) {
    check(body.error().kind() == NativeError::Kind::Network);
    return 0;
  }
  check(head_end != std::string_view::npos);
  check(exchange::find_content_length(text.substr(0, head_end)) == body->size());
  check(head_end + 4 + body->size() == size);
  check(std::equal(body->begin(), body->end(), data + head_end + 4));

  auto catalog = records::from_canonical_cbor<records::PublisherCatalog>(*body);
  if (!catalog) return 0;
  auto again = records::to_canonical_cbor(*catalog);
  check(again.has_value() && *again == *body);
  (void)exchange::check_publisher_catalog(*catalog, kNow);
  return 0;
}
