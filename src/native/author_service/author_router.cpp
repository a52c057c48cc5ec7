/*
 * Builds the author router from a vault and a catalog, sends each request by path and method to
 * its route, and keeps the router in a slot where it can be replaced while the service runs. A
 * request enters through the outer router, takes the slot's read lock and holds it until the
 * current inner router has answered. Replacing the router takes the write lock, so it waits for
 * those requests and holds back new ones. Once the slot is stopped, requests end with an exception
 * instead of a response.
 */
#include "native/author_service/author_router.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>

#include "native/author_service/detail/route_support.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author_service {

unsigned author_error_status(const NativeError& error) {
  using Kind = NativeError::Kind;
  // There is no default label, so a compiler's switch warning can point out a Kind added without a
  // status. The return after the switch covers a value outside the enumerators.
  switch (error.kind()) {
    case Kind::InvalidProtocolObject:
    case Kind::SignatureVerificationFailed:
    case Kind::CryptographicOperationFailed:
    case Kind::CiphertextHashMismatch:
      return 400;
    case Kind::HistoryBudgetExceeded:
      return 413;
    case Kind::PaymentNotFinal:
      return 402;
    case Kind::AccessRequestUsed:
      return 409;
    case Kind::Storage:
    case Kind::Network:
    case Kind::NetworkRateLimited:
    case Kind::Io:
    case Kind::Json:
      return 500;
  }
  return 500;
}

UnixClock system_unix_clock() {
  // A failed clock read counts as second 0, not as an error.
  return [] { return clock::current_unix_seconds().value_or(0); };
}

// ---- building -------------------------------------------------------------------------------

Result<AuthorRouterPtr> build_author_router(std::shared_ptr<VaultCell> vault, records::PublisherCatalog catalog,
                                            std::filesystem::path blob_dir, std::uint64_t now,
                                            std::shared_ptr<const VaultPersister> vault_persister, UnixClock clock) {
  // The catalog is checked, encoded and measured before the vault is locked, so a bad one is
  // refused without touching the vault.
  if (auto checked = exchange::check_publisher_catalog(catalog, now); !checked) return fail(std::move(checked.error()));
  auto encoded = records::to_canonical_cbor(catalog);
  if (!encoded) return fail(std::move(encoded.error()));
  if (encoded->size() > kCatalogTransportLimit) return fail_protocol("catalog exceeds the Author transport limit");
  {
    // This function is no coroutine and does not wait for the vault: if another task holds it, the
    // build fails and the caller has to try again.
    auto held = vault->try_lock();
    if (!held) return fail(NativeError::network("author state is busy"));
    if (identity::vault_publisher_id((*held)->payload) != catalog.publisher.payload.publisher_id) {
      return fail_protocol("catalog belongs to another publisher");
    }
    // From here on every change of this record goes through the author workflow or the
    // routes, which mark it, so its measured size can be kept between requests.
    (*held)->portable_size_memo.enabled = true;
    // Measured now, while the router is built: measured by the first request instead, a
    // vault near its limit (14 MiB to encode) held both locks of that request long enough
    // to stall every catalogue request behind it. The requests still check the limit.
    (void)author::check_portable_vault_limit(**held, author::kPortableVaultLimitBeforeRequest);
  }
  auto state = std::make_shared<CatalogState>();
  state->catalog = std::move(catalog);
  // The encoding made for the size check is kept beside the catalog. Both must describe the same
  // catalog, so a change to one needs the other renewed.
  state->bytes = std::make_shared<const Bytes>(std::move(*encoded));
  AuthorServiceState service{
      std::move(vault),           std::make_shared<async::AsyncRwLock>(),
      std::move(state),           std::make_shared<const std::filesystem::path>(std::move(blob_dir)),
      std::move(vault_persister), clock ? std::move(clock) : system_unix_clock()};
  return std::make_shared<const AuthorRouter>(std::move(service));
}

// ---- routing --------------------------------------------------------------------------------

namespace {

constexpr std::string_view kBlobPrefix = "/v1/blob/";

// The segment with its %XX escapes decoded; nothing for a broken escape or a result that is
// not UTF-8 text.
std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex_digit_value(segment[i + 1]);
    const int low = hex_digit_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A; i then skips both digits.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked on the whole result, because one character may span several escapes: "%C3%A9" is two
  // bytes but one letter.
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

AuthorResponse method_not_allowed(std::string_view allow) {
  AuthorResponse response = AuthorResponse::status_only(405);
  response.allow = allow;
  return response;
}

}  // namespace

async::awaitable<AuthorResponse> AuthorRouter::handle(const AuthorRequest& request) const {
  std::string_view path = request.target;
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  const bool get = request.method == Method::Get || request.method == Method::Head;
  const bool post = request.method == Method::Post;
  // The server refuses larger bodies itself; a caller that did not is refused here.
  if (request.body.size() > kAuthorRequestBodyLimit) co_return AuthorResponse::status_only(413);

  if (path == "/v1/catalog") {
    if (!get) co_return method_not_allowed("GET,HEAD");
    co_return co_await serve_catalog(state_);
  }
  if (path == "/v1/access") {
    if (!post) co_return method_not_allowed("POST");
    co_return co_await serve_access(state_, request.body);
  }
  if (path == "/v1/product-access") {
    if (!post) co_return method_not_allowed("POST");
    co_return co_await serve_product_access(state_, request.body);
  }
  if (path.starts_with(kBlobPrefix)) {
    const std::string_view segment = path.substr(kBlobPrefix.size());
    // An empty segment or one with a further slash falls through to 404 whatever the method, so a
    // POST to "/v1/blob/a/b" gets 404, not 405.
    if (!segment.empty() && segment.find('/') == std::string_view::npos) {
      if (!get) co_return method_not_allowed("GET,HEAD");
      auto decoded = percent_decode_segment(segment);
      if (!decoded) co_return AuthorResponse::status_only(400);
      co_return co_await serve_blob(state_, *decoded);
    }
  }
  co_return AuthorResponse::status_only(404);
}

// ---- the slot -------------------------------------------------------------------------------

struct AuthorRouterSlot::State {
  async::AsyncRwLock lock;
  AuthorRouterPtr router;  // read under the read lock, replaced under the write lock
  // Atomic because stopped() reads it without taking the lock.
  std::atomic<bool> stopped{false};
  std::mutex hook_mutex;
  std::function<void()> stop_hook;
};

void AuthorRouterSlot::ReplaceGuard::store(AuthorRouterPtr router) {
  // Does nothing without the write lock or with a null router, so the slot keeps the router it
  // had.
  if (state_ && lock_.owns_lock() && router) state_->router = std::move(router);
}

void AuthorRouterSlot::ReplaceGuard::stop_service() {
  if (!state_) return;
  // Set before the hook runs, so a request that gets the read lock from now on is turned away.
  state_->stopped.store(true);
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->hook_mutex);
    // Copied so that the hook runs with the mutex free and may itself call set_stop_hook.
    hook = state_->stop_hook;
  }
  if (hook) hook();
}

async::awaitable<AuthorRouterSlot::ReplaceGuard> AuthorRouterSlot::replace() const {
  auto lock = co_await state_->lock.write();
  co_return ReplaceGuard(state_, std::move(lock));
}

async::awaitable<async::AsyncRwLock::ReadGuard> AuthorRouterSlot::read() const {
  co_return co_await state_->lock.read();
}

void AuthorRouterSlot::set_stop_hook(std::function<void()> hook) const {
  std::lock_guard lock(state_->hook_mutex);
  state_->stop_hook = std::move(hook);
}

bool AuthorRouterSlot::stopped() const { return state_->stopped.load(); }

std::pair<std::shared_ptr<const OuterAuthorRouter>, AuthorRouterSlot> new_author_router_slot(AuthorRouterPtr inner) {
  auto state = std::make_shared<AuthorRouterSlot::State>();
  state->router = std::move(inner);
  // The outer router and the returned slot share this one State, so a replacement made through the
  // slot reaches the outer router's next request. The inner router must not be null, as requests
  // call it unchecked.
  AuthorRouterSlot slot(std::move(state));
  return {std::make_shared<const OuterAuthorRouter>(slot), slot};
}

async::awaitable<AuthorResponse> forward_to_current_router(const AuthorRouterSlot& slot, const AuthorRequest& request) {
  // Declared before the lock, so the State outlives the guard on it across every suspension.
  const std::shared_ptr<AuthorRouterSlot::State> state = slot.state();
  auto lock = co_await state->lock.read();
  // Tested only once the lock is held: a request that waited behind the writer must see a stop
  // made meanwhile.
  if (state->stopped.load()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  const AuthorRouterPtr router = state->router;
  AuthorResponse response = co_await router->handle(request);
  // The lock covers the handler only; sending the response afterwards does not hold up a
  // replacement.
  lock.unlock();
  co_return response;
}

async::awaitable<AuthorResponse> OuterAuthorRouter::handle(const AuthorRequest& request) const {
  co_return co_await forward_to_current_router(slot_, request);
}

}  // namespace ruded::author_service
