#include "native/exchange/parallel_catalog_check.hpp"

#include <malloc.h>

#include <functional>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/exchange/catalog_rules.hpp"

namespace ruded::exchange {

namespace {

template <class P>
void add_checks(std::vector<std::function<void()>>& checks, const std::vector<v1::SignedObject<P>>& objects) {
  for (const auto& object : objects) checks.emplace_back([&object] { (void)object.verify_signature(); });
}

}  // namespace

async::awaitable<Result<void>> check_publisher_catalog_in_parallel(const records::PublisherCatalog& catalog,
                                                                   std::uint64_t now) {
  // Only the side effect counts here: what verified is remembered. A refused signature is
  // found again, at its place in the order, by the rules below.
  std::vector<std::function<void()>> checks;
  checks.emplace_back([&catalog] { (void)catalog.publisher.verify_signature(); });
  add_checks(checks, catalog.publisher_history);
  add_checks(checks, catalog.delegations);
  add_checks(checks, catalog.revocations);
  add_checks(checks, catalog.chapters);
  add_checks(checks, catalog.comics);
  add_checks(checks, catalog.comic_history);
  add_checks(checks, catalog.offers);
  add_checks(checks, catalog.product_offers);
  co_await async::run_blocking_for_each(checks.size(), [&checks](std::size_t i) { checks[i](); });
  // Encoding the payloads again left freed buffers in the heap of every blocking thread, which
  // glibc keeps per thread: without this, each start left tens of MiB more resident.
  co_await async::run_blocking([] { (void)::malloc_trim(0); });
  co_return check_publisher_catalog(catalog, now);
}

}  // namespace ruded::exchange
