// Any bytes as the body of a reader's POST /v1/access and POST /v1/product-access, and its
// first line as the segment of a GET /v1/blob/, through the author service's router over the
// router tests' world (tests/native/author_service/service_fixture.hpp: a valid catalogue and
// vault with a free chapter offer, a paid one and a paid product offer, and a payment rail
// that takes every paid proof as final). Each input meets the vault as the service started
// with it. No crash, no undefined behaviour; every answer is a status the router gives, a
// failure carries no body, and a 200 carries a body whose type is CBOR.
//
// RUDED_FUZZ_WRITE_SEEDS=<dir> writes valid requests of both kinds into <dir> and exits: how
// fuzz/corpus/author_routes_fuzz was made.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "native/author_service/service_fixture.hpp"

using namespace ruded;
using namespace ruded::author_service;
using ruded::author_service::testing::ServiceWorld;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct World {
  World() : router(service.router(false)) { check(router != nullptr); }
  ServiceWorld service;
  AuthorRouterPtr router;
};

World& world() {
  static World instance;
  return instance;
}

void write_seed(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void check_answer(const AuthorResponse& response) {
  static const std::set<unsigned> kStatuses{200, 400, 402, 404, 405, 409, 413, 500};
  check(kStatuses.contains(response.status));
  if (response.status != 200) {
    check(response.content_length() == 0 && response.content_type.empty());
  } else {
    check(response.content_type == "application/cbor" && response.content_length() > 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* seeds = std::getenv("RUDED_FUZZ_WRITE_SEEDS");
  if (seeds == nullptr) return 0;
  const ServiceWorld& w = world().service;
  write_seed(seeds, "free-access", ruded::testing::canonical_bytes(w.access_request(w.free_offer)));
  write_seed(seeds, "paid-access", ruded::testing::canonical_bytes(w.access_request(w.paid_offer)));
  write_seed(seeds, "product-access", ruded::testing::canonical_bytes(w.product_request()));
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  {
    auto held = w.service.vault_cell->try_lock();
    check(held.has_value());
    **held = w.service.vault;
  }
  const Bytes body(data, data + size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  AuthorRequest access{Method::Post, "/v1/access", body};
  AuthorRequest product{Method::Post, "/v1/product-access", body};
  AuthorRequest blob{Method::Get, "/v1/blob/" + text.substr(0, text.find('\n')), {}};
  boost::asio::io_context io;
  int answered = 0;
  for (const AuthorRequest* request : {&access, &product, &blob}) {
    boost::asio::co_spawn(
        io,
        [&w, request, &answered]() -> async::awaitable<void> {
          check_answer(co_await w.router->handle(*request));
          ++answered;
        },
        boost::asio::detached);
    io.run();
    io.restart();
  }
  check(answered == 3);
  return 0;
}
