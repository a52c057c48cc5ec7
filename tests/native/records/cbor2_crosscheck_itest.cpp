// Canonical CBOR against python3-cbor2 (Debian 12's 5.4.6) as an independent
// implementation, both ways, on generated trees: every canonical item we write, cbor2
// decodes and re-encodes to the same bytes; every canonical item cbor2 writes, we decode
// and re-encode to the same bytes. cbor2_peer.py says what both sides leave out.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <sys/wait.h>

#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/records/detail/cbor_float.hpp"
#include "native/text/unicode.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::records {
namespace {

namespace fs = std::filesystem;

const std::string kPeer = ruded::testing::test_dir() + "/native/records/cbor2_peer.py";

// Gives the command's exit status, or -1 when it did not exit normally, so callers compare with 0.
// The arguments go through the shell, which is why paths are put in single quotes.
int run_peer(const std::string& arguments) {
  const std::string command = "/usr/bin/python3 '" + kPeer + "' " + arguments;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TreeGenerator {
 public:
  explicit TreeGenerator(std::uint64_t seed) : rng_(seed) {}

  // Depths 0 to 3 draw from nine kinds; at depth 4 the draw stops at the six without nested
  // values, which ends the recursion.
  CborValue value(int depth = 0) {
    switch (pick(depth < 4 ? 9 : 6)) {
      case 0: return integer();
      case 1: return floating();
      case 2: return CborValue::text(text());
      case 3: return CborValue::bytes(bytes(pick(40)));
      case 4: return pick(3) == 0 ? CborValue::null() : CborValue::boolean(pick(2) == 1);
      case 5: return CborValue::byte_array(bytes(std::array{0, 1, 32, 33}[pick(4)]));
      case 6: {
        std::vector<CborValue> elements;
        for (int i = pick(5); i > 0; --i) elements.push_back(value(depth + 1));
        return CborValue::array(std::move(elements));
      }
      case 7: {
        // Keys distinct by encoding, of kinds that Python compares the same way.
        std::vector<CborEntry> entries;
        std::set<Bytes> seen;
        for (int i = pick(6); i > 0; --i) {
          CborValue k = key();
          // Compares the canonical encoding, so 5 made by two different constructors counts as one
          // key. A repeat is dropped, since a Python dict would merge the pair and write a shorter
          // map; the map may thus hold fewer entries than drawn.
          if (!seen.insert(canonical_cbor(k)).second) continue;
          entries.push_back({std::move(k), value(depth + 1)});
        }
        return CborValue::map(std::move(entries));
      }
      default: {
        constexpr std::uint64_t kTags[] = {6, 7, 21, 1000, 50000, (std::uint64_t{1} << 32) + 8};
        return CborValue::tag(kTags[pick(6)], value(depth + 1));
      }
    }
  }

 private:
  // Gives 0 to n - 1; n must be above 0.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  CborValue integer() {
    const auto big = [&] { return static_cast<Int128>((static_cast<UInt128>(rng_()) << 64) | rng_()); };
    switch (pick(5)) {
      case 0: return CborValue::integer(pick(60) - 30);
      case 1: return CborValue::integer(static_cast<std::int64_t>(rng_()));
      case 2: return CborValue::unsigned_integer(rng_());
      case 3: {
        constexpr Int128 kTwo64 = static_cast<Int128>(1) << 64;
        // Both sides of several size steps: 2^64 - 1 and -2^64 are the last values with a plain
        // integer head, their outer neighbours need a bignum, and 23/24, -24/-25 and 255/256
        // change the head's length.
        const Int128 edges[] = {kTwo64 - 1, kTwo64, -kTwo64, -kTwo64 - 1, 23, 24, -24, -25, 255, 256};
        return CborValue::integer(edges[pick(10)]);
      }
      default: return CborValue::integer(big());
    }
  }

  CborValue floating() {
    while (true) {
      double v = 0;
      // Draws random bits of each width, because a random double would hardly ever shorten to a
      // half or a single.
      switch (pick(3)) {
        case 0: v = detail::half_to_double(static_cast<std::uint16_t>(rng_())); break;
        case 1: v = detail::single_to_double(static_cast<std::uint32_t>(rng_())); break;
        default: v = std::bit_cast<double>(rng_()); break;
      }
      if (std::isnan(v)) return CborValue::floating(std::nan(""));  // the one NaN both write as f97e00
      const auto e = detail::shortest_float(v);
      // Draws again for a half of magnitude 32768 to 65504: 40000.0 is skipped, while 65536.0
      // passes because it needs a single.
      if (e.width == 2 && std::fabs(v) >= 32768 && std::fabs(v) <= 65504) continue;
      return CborValue::floating(v);
    }
  }

  std::string text() {
    std::string out;
    for (int i = pick(12); i > 0; --i) {
      char32_t c;
      // Printable ASCII, then 0xa0 to 0xd7ff, then 0xe000 to 0x10ffff: the gap between the last
      // two leaves out the surrogates, which UTF-8 cannot carry.
      switch (pick(3)) {
        case 0: c = static_cast<char32_t>(0x20 + pick(0x5f)); break;
        case 1: c = static_cast<char32_t>(0xa0 + pick(0xd800 - 0xa0)); break;
        default: c = static_cast<char32_t>(0xe000 + pick(0x110000 - 0xe000)); break;
      }
      text::append_utf8(out, c);
    }
    return out;
  }

  Bytes bytes(int n) {
    Bytes b(static_cast<std::size_t>(n));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }

  // Booleans and floats are left out as keys: Python holds 1, True and 1.0 equal, so a dict would
  // merge them.
  CborValue key() {
    switch (pick(4)) {
      case 0: return integer();
      case 1: return CborValue::text(text());
      case 2: return CborValue::bytes(bytes(pick(6)));
      default: {
        std::vector<CborValue> elements;
        for (int i = pick(3); i > 0; --i) elements.push_back(integer());
        return CborValue::array(std::move(elements));
      }
    }
  }

  std::mt19937_64 rng_;
};

// The stream closes on return, so each file is complete before the peer reads it.
void write_file(const fs::path& path, ByteView bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(Cbor2CrossCheckTest, PinsTheCbor2BehaviourTheCheckReliesOn) { EXPECT_EQ(run_peer("pin"), 0); }

TEST(Cbor2CrossCheckTest, Cbor2ReencodesOurCanonicalItemsUnchanged) {
  testing::TempDir dir;
  // A fixed seed gives the same trees on a rerun, so a reported file can be made again.
  TreeGenerator generator(20240611);
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "ours-%05d.cbor", i);
    write_file(dir.path() / name, canonical_cbor(generator.value()));
  }
  // One call covers the whole directory, which saves starting Python 3000 times.
  EXPECT_EQ(run_peer("check '" + dir.path().string() + "'"), 0);
}

TEST(Cbor2CrossCheckTest, WeReencodeCbor2CanonicalItemsUnchanged) {
  testing::TempDir dir;
  ASSERT_EQ(run_peer("generate '" + dir.path().string() + "' 3000 7"), 0);
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const Bytes bytes = read_file(entry.path());
    RecordDecoder decoder(bytes);
    auto tree = decode_cbor_value(decoder);
    ASSERT_TRUE(tree) << entry.path() << ": " << tree.error().text();
    // The decoder stops after one item; the offset shows that nothing was left over.
    EXPECT_EQ(decoder.offset(), bytes.size()) << entry.path();
    EXPECT_EQ(canonical_cbor(*tree), bytes) << entry.path();
    EXPECT_TRUE(is_canonical_encoding(*tree, bytes)) << entry.path();
    ++count;
  }
  // Guards against an empty or short directory, which the loop alone would pass; the number must
  // match the count given to generate.
  EXPECT_EQ(count, 3000);
}

}  // namespace
}  // namespace ruded::records
