// A hostile length in the input (a list, byte array or byte string that claims far more
// elements than follow) must cost no more room than the record's cap: 1 MiB ahead of a
// list's elements, 4096 elements ahead of a byte field given as an array, nothing ahead of
// a byte string's bytes. This binary's operator new records the largest single request
// while a probe is armed; it forwards everything to malloc and free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "native/records/backup_manifest.hpp"
#include "native/records/cbor_test_support.hpp"
#include "native/records/gift.hpp"
#include "native/records/record_fixtures.hpp"

namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_largest{0};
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
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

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

}  // namespace
}  // namespace ruded::records
