// What the records' codecs ask of the heap. A hostile length in the input (a list, byte
// array or byte string that claims far more elements than follow) must cost no more room
// than the record's cap: 1 MiB ahead of a list's elements, 4096 elements ahead of a byte
// field given as an array, nothing ahead of a byte string's bytes. And writing or reading
// a vault record must hand back no block that still holds one of its secrets. This
// binary's operator new and delete record the largest request and look into every block
// released while a probe is armed; they forward everything to malloc and free.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "native/records/backup_manifest.hpp"
#include "native/records/reader_library.hpp"
#include "native/records/vault_payload.hpp"
#include "native/records/cbor_test_support.hpp"
#include "native/records/gift.hpp"
#include "native/records/json_document.hpp"
#include "native/records/record_fixtures.hpp"

namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_largest{0};
// Secrets looked for in released blocks, and whether one was met.
std::atomic<bool> g_watching{false};
std::vector<std::array<std::uint8_t, 32>>* g_secrets = nullptr;
std::atomic<bool> g_residue{false};

void probed_free(void* p, std::size_t size) {
  if (p != nullptr && g_watching.load(std::memory_order_relaxed)) {
    for (const auto& secret : *g_secrets) {
      if (size >= secret.size() && memmem(p, size, secret.data(), secret.size()) != nullptr) g_residue = true;
    }
  }
  std::free(p);
}
}  // namespace

namespace {
void* probed_malloc(std::size_t size) {
  if (g_armed.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  return std::malloc(size ? size : 1);
}
}  // namespace

// Every unaligned single-object form, so that each allocation meets its own release (the
// array and aligned forms are left to the library, which pairs them itself).
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* p = probed_malloc(size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return probed_malloc(size); }
// Not inlined: GCC would otherwise see free() meet a pointer from `new` and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept { probed_free(p, p ? malloc_usable_size(p) : 0); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  probed_free(p, p ? malloc_usable_size(p) : 0);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  probed_free(p, p ? malloc_usable_size(p) : 0);
}

namespace ruded::records {
namespace {

using namespace testing;

// The largest single allocation made while `run` runs.
template <class F>
std::size_t largest_allocation(F&& run) {
  g_largest = 0;
  g_armed = true;
  run();
  g_armed = false;
  return g_largest;
}

constexpr std::size_t kMiB = 1024 * 1024;

// `prefix` (a record up to a container head), a head claiming 2^60 elements, then `filler`
// bytes of `fill`.
Bytes hostile(std::string_view prefix_hex, std::uint8_t head_major, std::size_t filler, std::uint8_t fill) {
  Bytes bytes = hex(prefix_hex);
  bytes.push_back(static_cast<std::uint8_t>((head_major << 5) | 27));
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>((1ull << 60) >> shift));
  bytes.insert(bytes.end(), filler, fill);
  return bytes;
}

TEST(AllocationCapsTest, AListOfRecordsReservesAtMostOneMebibyte) {
  // A ledger whose reservations claim 2^60 entries, with 4 MiB of input behind the head:
  // the first element (0x00, no map) fails, after the room for the list was made.
  CborValue ledger = tree_of(GiftLedger{});
  remove_entry(ledger, "reservations");
  std::string prefix = hex_of(bytes_of(ledger));
  prefix[1] = '5';  // a5: five entries, the fifth coming next
  prefix += hex_of(canonical_cbor(CborValue::text("reservations")));
  const Bytes input = hostile(prefix, 4, 4 * kMiB, 0x00);
  std::string error;
  const std::size_t largest = largest_allocation([&] { error = decode_error<GiftLedger>(input); });
  EXPECT_EQ(error, "invalid type: integer `0`, expected map");
  EXPECT_GT(largest, 0u);  // the probe sees the room made ahead
  EXPECT_LE(largest, kMiB);
}

TEST(AllocationCapsTest, AByteArrayGrowsWithItsDataNotItsDeclaredLength) {
  // author_vault as an array claiming 2^60 bytes, 64 KiB of them present.
  const std::string prefix = "a4" + hex_of(canonical_cbor(CborValue::text("version"))) + "02" +
                             hex_of(canonical_cbor(CborValue::text("author_vault")));
  const Bytes input = hostile(prefix, 4, 64 * 1024, 0x01);
  std::string error;
  const std::size_t largest =
      largest_allocation([&] { error = decode_error<PublisherNamespaceBackupStream>(input); });
  EXPECT_NE(error.find("failed to fill whole buffer"), std::string::npos) << error;
  EXPECT_LE(largest, 256 * 1024u);
}

TEST(AllocationCapsTest, AByteStringIsNotAllocatedAheadOfItsBytes) {
  const std::string prefix = "a4" + hex_of(canonical_cbor(CborValue::text("version"))) + "01" +
                             hex_of(canonical_cbor(CborValue::text("author_vault")));
  const Bytes input = hostile(prefix, 2, 1024, 0x01);
  std::string error;
  const std::size_t largest = largest_allocation([&] { error = decode_error<PublisherNamespaceBackup>(input); });
  EXPECT_NE(error.find("failed to fill whole buffer"), std::string::npos) << error;
  EXPECT_LE(largest, 64 * 1024u);
}

// Whether a block released while `run` runs still held one of `secrets`.
template <class F>
bool leaves_residue(std::vector<std::array<std::uint8_t, 32>> secrets, F&& run) {
  g_secrets = &secrets;
  g_residue = false;
  g_watching = true;
  run();
  g_watching = false;
  g_secrets = nullptr;
  return g_residue;
}

// Distinctive 32-byte secrets (a valid secp256k1 scalar among them).
Bytes32 secret(std::uint8_t n) { return counting(static_cast<std::uint8_t>(0x40 + n), 5); }

// The probe itself: a released block still holding a secret is seen, a wiped one is not.
TEST(SecretResidueTest, TheProbeSeesAnUnwipedBlock) {
  const auto held = secret(7);
  EXPECT_TRUE(leaves_residue({held}, [&] { std::vector<std::uint8_t> copy(held.begin(), held.end()); }));
  EXPECT_FALSE(leaves_residue({held}, [&] { auto copy = std::make_unique<crypto::SecretKey32>(held); }));
}

TEST(SecretResidueTest, VaultPayloadWrittenAndReadLeavesNoSecretInReleasedMemory) {
  PublisherVaultPayload payload;
  payload.root_secret = crypto::SecretKey32(secret(1));
  for (std::uint8_t i = 0; i < 8; ++i) payload.chapter_keys.emplace(counting(i), crypto::SecretKey32(secret(2)));
  payload.payment_wallet = wallet::PaymentWalletSecret::from_bytes(secret(3)).value();
  const std::vector<std::array<std::uint8_t, 32>> secrets = {secret(1), secret(2), secret(3)};

  Bytes plaintext;
  EXPECT_FALSE(leaves_residue(secrets, [&] {
    auto bytes = encode_publisher_vault_payload(payload);
    ASSERT_TRUE(bytes);
    plaintext.assign(bytes->view().begin(), bytes->view().end());
  }));
  EXPECT_FALSE(leaves_residue(secrets, [&] {
    auto read = decode_publisher_vault_payload(plaintext);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->chapter_keys.size(), 8u);
  }));
  crypto::wipe_bytes(plaintext);
}

TEST(SecretResidueTest, ReaderLibraryWrittenAndReadLeavesNoSecretInReleasedMemory) {
  ReaderLibrary library;
  for (std::uint8_t i = 0; i < 4; ++i) {
    library.entitlements[{counting(i), counting(i + 1)}] = {counting(i + 1), crypto::SecretKey32(secret(4)),
                                                             counting(9)};
    library.pending_fulfillments[counting(i)] = {EvmClaimBinding{}, crypto::SecretKey32(secret(5)), counting(8)};
  }
  const std::vector<std::array<std::uint8_t, 32>> secrets = {secret(4), secret(5)};
  Bytes plaintext;
  EXPECT_FALSE(leaves_residue(secrets, [&] {
    auto bytes = encode_reader_library(library);
    ASSERT_TRUE(bytes);
    plaintext.assign(bytes->view().begin(), bytes->view().end());
  }));
  EXPECT_FALSE(leaves_residue(secrets, [&] { EXPECT_TRUE(decode_reader_library(plaintext).has_value()); }));
  crypto::wipe_bytes(plaintext);
}

}  // namespace
}  // namespace ruded::records

namespace ruded::records {
namespace {

TEST(SecretResidueTest, AParsedJsonTextLeavesNoStringInReleasedMemory) {
  // A passphrase among a command's arguments, written plainly and with an escape: the
  // decoded characters and everything the reader kept are wiped with the document.
  const std::string_view passphrase = "a passphrase of 32 bytes, typed!";
  std::array<std::uint8_t, 32> secret{};
  std::copy(passphrase.begin(), passphrase.end(), secret.begin());
  const std::string plain = R"({"passphrase":")" + std::string(passphrase) + R"(","importToken":"t"})";
  const std::string escaped = R"({"importToken":"t","passphrase":"\u0061)" + std::string(passphrase.substr(1)) + "\"}";
  EXPECT_FALSE(leaves_residue({secret}, [&] {
    for (const std::string* json : {&plain, &escaped}) {
      auto document = JsonDocument::parse(*json);
      ASSERT_TRUE(document);
      EXPECT_TRUE(document->root().member("passphrase")->as_string() == passphrase);
    }
  }));
}

}  // namespace
}  // namespace ruded::records
