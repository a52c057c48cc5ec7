// The author service's request handling, apart from the HTTP connection itself
// (author_http_server.hpp): the inner router over one checked catalogue and the unlocked
// author vault (build_author_router), the replaceable slot that holds it, and the outer
// router that the server calls for every request (new_author_router_slot).
//
//   GET  /v1/catalog          the canonical catalogue bytes; renews offers due to expire
//   POST /v1/access           a chapter key envelope for an AccessRequest
//   POST /v1/product-access   a ProductAccessResponse for a ProductAccessRequest
//   GET  /v1/blob/{hash}      one verified page blob of the local blob directory
//
// A request arrives whole (head parsed, body read within kAuthorRequestBodyLimit) as an
// AuthorRequest; the answer is an AuthorResponse that the server writes. Every failure is a
// status alone with an empty body (author_error_status); no error text reaches the peer.
// HEAD on a GET route runs the GET handler; the server leaves the body out.
//
// Locks: the vault is an asynchronous mutex, the catalogue an asynchronous read-write lock.
// The catalogue route takes the vault first, then the catalogue's write lock; the access
// routes release the catalogue's read lock before they wait for the vault. A forwarded
// request holds the slot's read lock until its response exists, so a replacement (the
// slot's write lock, taken by a publication through AuthorRouterSlot::replace) waits for the
// requests in flight and later ones reach the new router.
//
// Every request runs as its own coroutine on the runtime; the types here may be shared by
// any number of them. The caller keeps the runtime alive while requests run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "native/async/async_mutex.hpp"
#include "native/async/awaitable.hpp"
#include "native/async/rw_lock.hpp"
#include "native/author/author_vault.hpp"
#include "native/content/page_blob_limit.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/files/vault_persister.hpp"
#include "native/records/catalog.hpp"

namespace ruded::author_service {

inline constexpr std::uint64_t kAuthorRequestBodyLimit = 131'072;
using records::kCatalogTransportLimit;
inline constexpr std::uint64_t kOfferRenewalWindowSecs = 300;
inline constexpr std::uint64_t kRenewedOfferLifetimeSecs = 86'400;
inline constexpr std::uint64_t kMaxServedBlobBytes = content::kMaxPageBlobBytes;

enum class Method : std::uint8_t { Get, Head, Post, Other };

struct AuthorRequest {
  Method method = Method::Get;
  std::string target;  // as received: path, then possibly "?" and a query
  Bytes body;
};

using SharedBytes = std::shared_ptr<const Bytes>;

// An open, verified blob file; the descriptor is closed with the last reference.
class BlobFile {
 public:
  BlobFile(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  ~BlobFile();
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t length_;
};

struct AuthorResponse {
  unsigned status = 200;
  std::string_view content_type;  // empty: no Content-Type (every failure)
  std::string_view allow;         // 405 only
  std::variant<std::monostate, SharedBytes, std::shared_ptr<const BlobFile>> body;

  [[nodiscard]] std::uint64_t content_length() const;
  [[nodiscard]] static AuthorResponse status_only(unsigned status) {
    AuthorResponse response;
    response.status = status;
    return response;
  }
};

// The status of every NativeError variant, by its kind alone.
[[nodiscard]] unsigned author_error_status(const NativeError& error);

// Whole Unix seconds; a clock before the epoch (or failing) reads as 0.
using UnixClock = std::function<std::uint64_t()>;
[[nodiscard]] UnixClock system_unix_clock();

// The current catalogue and its canonical bytes (at most kCatalogTransportLimit); the bytes
// are exactly the encoding of the catalogue, which passed check_publisher_catalog.
struct CatalogState {
  records::PublisherCatalog catalog;
  SharedBytes bytes;
};

using VaultCell = async::AsyncMutexCell<author::AuthorVault>;
using VaultPersister = files::VaultPersister<author::AuthorVault>;

// What every handler of one inner router shares.
struct AuthorServiceState {
  std::shared_ptr<VaultCell> vault;
  std::shared_ptr<async::AsyncRwLock> catalog_lock;
  std::shared_ptr<CatalogState> catalog;  // read or replaced only under catalog_lock
  std::shared_ptr<const std::filesystem::path> blob_dir;
  std::shared_ptr<const VaultPersister> vault_persister;  // may be empty: changes stay in memory
  UnixClock clock;
};

class AuthorRouter {
 public:
  explicit AuthorRouter(AuthorServiceState state) : state_(std::move(state)) {}
  // Never fails: every outcome is a response (404 unknown path, 405 other method).
  [[nodiscard]] async::awaitable<AuthorResponse> handle(const AuthorRequest& request) const;
  [[nodiscard]] const AuthorServiceState& state() const { return state_; }

 private:
  AuthorServiceState state_;
};

using AuthorRouterPtr = std::shared_ptr<const AuthorRouter>;

// Checks the catalogue at `now`, encodes it ("catalog exceeds the Author transport limit"
// above 4,194,304 bytes), tries the vault without waiting (Network "author state is busy")
// and requires the vault's publisher to be the catalogue's ("catalog belongs to another
// publisher"). `clock` defaults to the system clock. Failures leave nothing behind.
[[nodiscard]] Result<AuthorRouterPtr> build_author_router(std::shared_ptr<VaultCell> vault,
                                                          records::PublisherCatalog catalog,
                                                          std::filesystem::path blob_dir, std::uint64_t now,
                                                          std::shared_ptr<const VaultPersister> vault_persister,
                                                          UnixClock clock = {});

// The slot: one inner router under a fair read-write lock.
class AuthorRouterSlot {
 public:
  struct State;

  // Holds the slot's write lock: requests arriving meanwhile wait, and are then served by
  // the router stored here. stop_service() marks the slot stopped (waiting and later
  // requests are cancelled, their connections closed) and runs the stop hook.
  class ReplaceGuard {
   public:
    ReplaceGuard() = default;
    void store(AuthorRouterPtr router);
    void stop_service();
    void release() { lock_.unlock(); }

   private:
    friend class AuthorRouterSlot;
    ReplaceGuard(std::shared_ptr<State> state, async::AsyncRwLock::WriteGuard lock)
        : state_(std::move(state)), lock_(std::move(lock)) {}
    std::shared_ptr<State> state_;
    async::AsyncRwLock::WriteGuard lock_;
  };

  AuthorRouterSlot() = default;
  explicit AuthorRouterSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Waits (cancellably) for every forwarded request in flight to have its response.
  [[nodiscard]] async::awaitable<ReplaceGuard> replace() const;
  // The slot's read lock, as a forwarded request holds it: a replacement waits until it is
  // released. Cancellable.
  [[nodiscard]] async::awaitable<async::AsyncRwLock::ReadGuard> read() const;
  // Run by stop_service(): the owner stops the server here. Set once, before serving.
  void set_stop_hook(std::function<void()> hook) const;
  [[nodiscard]] bool stopped() const;
  [[nodiscard]] const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// The outer router: every method and path goes to forward_to_current_router.
class OuterAuthorRouter {
 public:
  explicit OuterAuthorRouter(AuthorRouterSlot slot) : slot_(std::move(slot)) {}
  [[nodiscard]] async::awaitable<AuthorResponse> handle(const AuthorRequest& request) const;

 private:
  AuthorRouterSlot slot_;
};

[[nodiscard]] std::pair<std::shared_ptr<const OuterAuthorRouter>, AuthorRouterSlot> new_author_router_slot(
    AuthorRouterPtr inner);

// Waits for the slot's read lock, hands the request to the inner router it holds and keeps
// the lock until the response exists. A stopped slot cancels the request: it throws
// system_error(operation_aborted), and the server closes the connection.
[[nodiscard]] async::awaitable<AuthorResponse> forward_to_current_router(const AuthorRouterSlot& slot,
                                                                         const AuthorRequest& request);

// ---- the routes (each answers as its own module says) -------------------------------------

[[nodiscard]] async::awaitable<AuthorResponse> serve_catalog(const AuthorServiceState& state);
[[nodiscard]] async::awaitable<AuthorResponse> serve_access(const AuthorServiceState& state, ByteView body);
[[nodiscard]] async::awaitable<AuthorResponse> serve_product_access(const AuthorServiceState& state, ByteView body);
[[nodiscard]] async::awaitable<AuthorResponse> serve_blob(const AuthorServiceState& state, std::string_view hash);

// 64 hexadecimal digits of either case: "invalid ciphertext hash" for an odd length or a
// character that is not a digit, "ciphertext hash must be 32 bytes" for another length.
[[nodiscard]] Result<Bytes32> parse_ciphertext_hash(std::string_view text);

// Opens the blob file of `hash` under `blob_dir`, hashes it whole and rewinds it, in one
// blocking step: Storage (open failed), Io (read or rewind failed), CiphertextHashMismatch.
[[nodiscard]] Result<std::shared_ptr<const BlobFile>> open_verified_blob(const std::filesystem::path& blob_dir,
                                                                         const Bytes32& hash);

}  // namespace ruded::author_service
