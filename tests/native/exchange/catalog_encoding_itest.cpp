// The catalogue as another CBOR implementation writes it (python3-cbor2): its canonical
// form is byte for byte ours and passes the rules; the same map in the order a naive
// encoder writes it is refused by the decoder before any rule runs.
#include <gtest/gtest.h>

#include <string>

#include "native/exchange/catalog_rules.hpp"
#include "native/records/canonical.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/test_catalog.hpp"

namespace ruded::exchange {
namespace {

constexpr const char* kReencode = R"(
import sys, cbor2
catalog = cbor2.loads(open(sys.argv[1], "rb").read())
order = ["publisher", "publisher_history", "delegations", "revocations", "comics",
         "comic_history", "chapters", "offers", "product_offers"]
open(sys.argv[2], "wb").write(cbor2.dumps({key: catalog[key] for key in order}))
open(sys.argv[3], "wb").write(cbor2.dumps(catalog, canonical=True))
)";

TEST(CatalogEncodingTest, AcceptsOnlyTheCanonicalBytes) {
  const testing::TempDir dir;
  const records::PublisherCatalog catalog = testing::CatalogParts().build();
  const Bytes ours = testing::canonical_bytes(catalog);
  testing::write_file(dir.path() / "ours.cbor", as_text(ours));
  const auto run =
      testing::run_process({"/usr/bin/python3", "-c", kReencode, (dir.path() / "ours.cbor").string(),
                            (dir.path() / "listed.cbor").string(), (dir.path() / "canonical.cbor").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const std::string canonical = testing::read_file(dir.path() / "canonical.cbor");
  EXPECT_EQ(canonical, as_text(ours));
  auto decoded = records::from_canonical_cbor<records::PublisherCatalog>(as_bytes(canonical));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_TRUE(check_publisher_catalog(*decoded, testing::kCatalogNow).has_value());

  const std::string listed = testing::read_file(dir.path() / "listed.cbor");
  ASSERT_EQ(listed.size(), ours.size());
  auto refused = records::from_canonical_cbor<records::PublisherCatalog>(as_bytes(listed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid protocol object: non-canonical CBOR");
}

}  // namespace
}  // namespace ruded::exchange
