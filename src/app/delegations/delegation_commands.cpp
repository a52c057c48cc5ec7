/*
 * Creates and revokes delegations with the publisher's root key, and registers the command bodies.
 * Both operations run the same way: take the publisher-state lock, check the input, open the
 * vault, sign, add the signed object to the vault in memory, then store the vault and the object's
 * own file together. The vault in memory is a working copy, so a failure before the final write
 * leaves the stored vault unchanged. The lock has to span all of this, because the whole vault is
 * rewritten from that copy.
 */
#include "app/delegations/delegation_commands.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/delegations/capability_names.hpp"
#include "app/delegations/delegation_listing.hpp"
#include "app/errors/error_texts.hpp"
#include "app/state/publisher_state_guard.hpp"
#include "app/shell/app.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/encoding/hex.hpp"
#include "native/error/refuse.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/state_file_set.hpp"
#include "native/identity/delegation_signing.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/canonical.hpp"
#include "native/records/json_record.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault.hpp"

RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::DelegationSummary);

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

constexpr std::uint64_t kSecondsPerDay = 86'400;

// Seals the changed vault and writes it with the new object's file as one change.
template <class Signed>
async::awaitable<std::expected<void, std::string>> store_signed_pair(const fs::path& data_dir,
                                                                     std::string_view passphrase,
                                                                     const author::AuthorVault& vault,
                                                                     const fs::path& object_path,
                                                                     const Signed& object) {
  // Sealing derives a key from the passphrase, which is slow, so it leaves the runtime's thread.
  // The closure holds a reference and a view; both stay valid because the caller is suspended
  // until this coroutine ends.
  auto seal = [&vault, passphrase]() { return vault::seal_vault(vault, passphrase); };
  auto sealed = co_await files::run_blocking_io(std::move(seal));
  if (!sealed) co_return Text(sealed.error().display());
  // Both byte strings are complete before the first write, so a sealing or encoding failure
  // touches neither file.
  auto bytes = records::to_canonical_cbor(object);
  if (!bytes) co_return Text(bytes.error().display());
  if (auto written = co_await files::write_state_file_pair(data_dir / kAuthorVaultFileName, *sealed, object_path,
                                                           *bytes);
      !written) {
    co_return Text(written.error().display());
  }
  co_return std::expected<void, std::string>();
}

}  // namespace

async::awaitable<std::expected<contract::DelegationSummary, std::string>> create_delegation(
    AuthorNetworkState& author_network, fs::path data_dir, crypto::SecureString passphrase,
    std::string delegate_public_key, std::vector<std::string> capability_names, std::uint16_t valid_days) {
  using Outcome = std::expected<contract::DelegationSummary, std::string>;
  // Kept in a local until the coroutine ends. If it were released earlier, another command could
  // open the same vault, and the later write would lose the earlier one's new entry.
  auto publisher_lock = co_await require_author_service_stopped(author_network);
  if (!publisher_lock) co_return Text(std::move(publisher_lock.error()));
  // The cheap checks on the arguments come first, so bad input is refused without the cost of
  // opening the vault.
  if (!vault::check_passphrase(passphrase.view())) co_return refuse(kPassphraseTooShort);
  // The type allows up to 65,535, so the upper bound is needed: 1 and 3650 pass, 0 and 3651 are
  // refused.
  if (valid_days < 1 || valid_days > kMaxDelegationDays) co_return refuse(kDelegationLifetimeInvalid);
  auto delegate = encoding::parse_hex32(delegate_public_key, "delegate public key");
  if (!delegate) co_return Text(std::move(delegate.error()));
  auto capabilities = parse_delegation_capabilities(std::move(capability_names));
  if (!capabilities) co_return Text(std::move(capabilities.error()));

  auto vault = co_await open_author_vault(data_dir, passphrase.view());
  if (!vault) co_return Text(std::move(vault.error()));
  auto now = clock::current_unix_seconds();
  if (!now) co_return Text(std::move(now.error()));
  // Validity starts at the current second and runs in whole days of 86,400 seconds: 30 days end
  // 2,592,000 seconds after now. At the limit of 3650 days the span is 315,360,000 seconds,
  // computed in 64 bits.
  auto signed_delegation = identity::sign_key_delegation(vault->payload.root_secret.view(), *delegate,
                                                         std::move(*capabilities), *now,
                                                         *now + std::uint64_t{valid_days} * kSecondsPerDay);
  if (!signed_delegation) co_return Text(signed_delegation.error().display());
  vault->payload.delegations.push_back(*signed_delegation);
  // Built before anything is written, because its object hash names the file below and a failure
  // here must not leave a stored delegation behind an error answer. A delegation just signed is
  // shown as not revoked.
  auto summary = build_delegation_summary(*signed_delegation, false);
  if (!summary) co_return Text(std::move(summary.error()));

  const fs::path dir = data_dir / manifests::kDelegationDir;
  if (auto made = co_await files::create_directories(dir); !made) co_return Text(made.error().display());
  // The file name is the hash in hex, the same text the caller gets in the summary and passes back
  // to revoke this delegation.
  if (auto stored = co_await store_signed_pair(data_dir, passphrase.view(), *vault,
                                               dir / (summary->object_hash + ".cbor"), *signed_delegation);
      !stored) {
    co_return Text(std::move(stored.error()));
  }
  co_return Outcome(std::move(*summary));
}

async::awaitable<std::expected<void, std::string>> revoke_delegation(AuthorNetworkState& author_network,
                                                                     fs::path data_dir,
                                                                     crypto::SecureString passphrase,
                                                                     std::string delegation_hash,
                                                                     std::string reason) {
  auto publisher_lock = co_await require_author_service_stopped(author_network);
  if (!publisher_lock) co_return Text(std::move(publisher_lock.error()));
  if (!vault::check_passphrase(passphrase.view())) co_return refuse(kPassphraseTooShort);
  auto target = encoding::parse_hex32(delegation_hash, "delegation hash");
  if (!target) co_return Text(std::move(target.error()));

  // Both directories are searched in one trip to the blocking pool. The closure refers to locals
  // of this coroutine, which stays suspended until it returns. The lock taken above keeps the
  // answer valid against other commands that take it, up to the write.
  auto known = co_await files::run_blocking_io([&]() -> std::expected<void, std::string> {
    auto delegations = manifests::read_signed_object_dir<records::Delegation>(data_dir, manifests::kDelegationDir);
    if (!delegations) return Text(std::move(delegations.error()));
    // The hash is computed from each object's contents; the file name is not consulted.
    const bool exists = std::ranges::any_of(*delegations, [&](const identity::SignedDelegation& delegation) {
      auto hash = records::object_hash(delegation);
      return hash && *hash == *target;  // one that cannot be encoded again is passed over
    });
    if (!exists) return refuse(kDelegationMissing);
    auto revocations = manifests::read_signed_object_dir<records::Revocation>(data_dir, manifests::kRevocationDir);
    if (!revocations) return Text(std::move(revocations.error()));
    // A revocation counts here whatever its effective time, while the listing waits until that
    // time has come. One still ahead therefore already blocks a second.
    if (std::ranges::any_of(*revocations, [&](const identity::SignedRevocation& revocation) {
          return revocation.payload.target_hash == *target;
        })) {
      return refuse(kDelegationAlreadyRevoked);
    }
    return {};
  });
  if (!known) co_return Text(std::move(known.error()));

  // Opened after the search, so an unknown or already revoked hash is refused without deriving the
  // vault key.
  auto vault = co_await open_author_vault(data_dir, passphrase.view());
  if (!vault) co_return Text(std::move(vault.error()));
  auto now = clock::current_unix_seconds();
  if (!now) co_return Text(std::move(now.error()));
  // Signs over the hash of the delegation, with the current time and the caller's reason; the
  // delegation itself is not changed.
  auto revocation = identity::sign_revocation(vault->payload.root_secret.view(), *target, *now, reason);
  if (!revocation) co_return Text(revocation.error().display());
  vault->payload.revocations.push_back(*revocation);
  // This is the hash of the revocation, which names its own file. The delegation's hash is the
  // target inside it.
  auto hash = records::object_hash(*revocation);
  if (!hash) co_return Text(hash.error().display());

  const fs::path dir = data_dir / manifests::kRevocationDir;
  if (auto made = co_await files::create_directories(dir); !made) co_return Text(made.error().display());
  // The path built here is a temporary passed by reference; it lives until the awaited call has
  // finished, so the call must be awaited in this same expression.
  co_return co_await store_signed_pair(data_dir, passphrase.view(), *vault,
                                       dir / (encoding::hex_encode(*hash) + ".cbor"), *revocation);
}

// The bodies hold no state: application and arguments arrive with each call, so one registration
// serves repeated calls.
void register_delegation_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<CreateDelegation>([](App& app, CreateDelegation::Args args) -> awaitable<CommandResult> {
    // The passphrase moves into the coroutine's frame and lives there until the vault is sealed
    // again, since views of it are used across several suspensions.
    auto summary = co_await create_delegation(*app.states().author_network, app.data_directory(),
                                              std::move(args.passphrase), std::move(args.delegate_public_key),
                                              std::move(args.capabilities), args.valid_days);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    co_return JsonValue::parse(records::to_json_text(*summary));
  });
  bodies.set<ListDelegations>([](App& app, ListDelegations::Args) -> awaitable<CommandResult> {
    // The listing needs the data directory alone: no passphrase and no network state.
    auto rows = co_await list_delegations(app.data_directory());
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return JsonValue::parse(records::to_json_text(*rows));
  });
  bodies.set<RevokeDelegation>([](App& app, RevokeDelegation::Args args) -> awaitable<CommandResult> {
    auto revoked = co_await revoke_delegation(*app.states().author_network, app.data_directory(),
                                              std::move(args.passphrase), std::move(args.delegation_hash),
                                              std::move(args.reason));
    // The failure text reaches the command's caller unchanged, so the wording of the refusals is
    // part of what callers see.
    if (!revoked) co_return std::unexpected(std::move(revoked.error()));
    co_return JsonValue(true);
  });
}

}  // namespace ruded::app
