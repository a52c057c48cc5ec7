/*
 * Turns a CborValue tree into CBOR bytes, measures that encoding, compares it with given bytes, or
 * sorts the tree's maps in place. The Writer template walks the tree recursively, and its sink
 * type decides whether the bytes are collected or compared, while its Canonical flag decides the
 * order of map entries. Key order, by length and then bytewise, is coded both in Writer and in
 * canonicalize_cbor_value, and the two must agree. encoded_cbor_size repeats the writer's cases
 * without writing, so a change to one form of output has to be made in both.
 */
#include "native/records/cbor_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "native/records/detail/cbor_float.hpp"
#include "native/records/detail/cbor_sink.hpp"
#include "native/records/detail/cbor_tree_access.hpp"

namespace ruded::records {

namespace {

using detail::AppendSink;
using detail::CompareSink;
using detail::write_head;
using Access = CborTreeAccess;
using Rep = CborTreeAccess::Rep;

// The writer's heads, most of them one byte. Inlined whatever the unit's inlining budget: the
// records' sources compile as one batch, where GCC otherwise leaves encode_head a call.
template <class Sink>
[[gnu::always_inline]] inline void put_head(Sink& sink, std::uint8_t major, std::uint64_t arg) {
  // Arguments below 24 sit in the low five bits of the head itself: major 3 with argument 5 gives
  // 0x65.
  if (arg < 24) return sink.byte(static_cast<std::uint8_t>((major << 5) | arg));
  // Nine bytes is the longest head, an initial byte and a 64-bit argument; the sink advances by
  // the length really used.
  sink.advance(detail::encode_head(sink.room(9), major, arg));
}

template <class Sink>
void write_float(Sink& sink, double value) {
  const detail::FloatEncoding e = detail::shortest_float(value);
  std::uint8_t* p = sink.room(9);
  p[0] = e.initial_byte;
  // Big-endian, as CBOR requires: with width 2 the shifts are 8 and 0, so bits 0x3c00 go out as 3c
  // 00.
  for (std::size_t i = 0; i < e.width; ++i) p[1 + i] = static_cast<std::uint8_t>(e.bits >> (8 * (e.width - 1 - i)));
  sink.advance(1 + e.width);
}

// A bignum: tag 2 (or 3), then a byte string of the magnitude without leading zero bytes.
template <class Sink>
void write_bignum(Sink& sink, bool negative, UInt128 magnitude) {
  std::uint8_t be[16];
  // Filled from the back, lowest byte first, which leaves the magnitude big-endian.
  for (int i = 15; i >= 0; --i) {
    be[i] = static_cast<std::uint8_t>(magnitude);
    magnitude >>= 8;
  }
  std::size_t first = 0;
  while (first < 15 && be[first] == 0) ++first;
  // write_integer passes only magnitudes of 2^64 or more, so n is 9 to 16 and the byte string's
  // head is a single byte.
  const std::size_t n = 16 - first;
  sink.byte(negative ? 0xc3 : 0xc2);
  write_head(sink, 2, n);
  std::uint8_t* p = sink.room(16);
  for (std::size_t i = 0; i < n; ++i) p[i] = be[first + i];
  sink.advance(n);
}

// The high word of the two's complement value picks the form: zero is major type 0, all ones is
// major type 1, and anything else needs a bignum. For -5 the low word ends in fb, its complement
// is 4, and the byte is 0x24.
template <class Sink>
void write_integer(Sink& sink, const CborValue& v) {
  const std::uint64_t lo = Access::low_word(v);
  const std::uint64_t hi = Access::high_word(v);
  if (hi == 0) return put_head(sink, 0, lo);
  if (hi == ~std::uint64_t{0}) return put_head(sink, 1, ~lo);  // -2^64 <= v < 0: argument -1 - v
  const Int128 x = v.as_integer();
  if (x > 0) return write_bignum(sink, false, static_cast<UInt128>(x));
  // The complement equals -1 - x, the magnitude that tag 3 carries: -2^64 - 1 gives 2^64, written
  // as c3 49 01 and eight zero bytes.
  write_bignum(sink, true, ~static_cast<UInt128>(x));
}

// One map entry during a sort, small enough to move cheaply in place of the entry. The index leads
// back to the entry in its list; length and index are 32 bits wide, so key lengths and entry
// counts must fit.
struct SortItem {
  std::size_t key;    // offset into the key arena, or the address of a text key's bytes
  std::uint32_t length;
  std::uint32_t index;
};

// Bytewise order of two runs of `n` bytes, without a library call for the short keys of records.
inline bool bytes_less(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  // The swap puts the first byte in the most significant place on this little-endian load, so one
  // integer comparison gives bytewise order. Unswapped, 01 00 … and 00 02 … would load as 1 and
  // 0x200 and compare the wrong way round.
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) return *a < *b;
  }
  // Equal runs are not less than each other; the stable sorts rely on this to keep duplicate keys
  // in list order.
  return false;
}

// Insertion sort for the short entry lists of records, std::stable_sort beyond; both stable.
template <class Less>
void stable_sort_items(SortItem* first, SortItem* last, Less less) {
  if (last - first < 2) return;  // also when both are null (an empty map)
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (SortItem* i = first + 1; i < last; ++i) {
    // An item equal to its predecessor stays where it is, which makes the sort stable.
    if (!less(*i, *(i - 1))) continue;
    SortItem item = *i;
    SortItem* j = i;
    // The first shift needs no test, since the check above has shown the item to be less than its
    // predecessor. Later rounds test j > first before they read j - 1.
    do {
      *j = *(j - 1);
      --j;
    } while (j > first && less(item, *(j - 1)));
    *j = item;
  }
}

// Writes one value tree to a sink it only refers to, so the sink must outlive it. The scratch
// buffers are shared by all nested maps of the walk, each map using the part above its parent's;
// with Canonical false they stay empty.
template <class Sink, bool Canonical>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  // Each case emits one complete item. Tags, arrays and maps write their head and then recurse, so
  // stack use grows with the depth of the tree.
  void value(const CborValue& v) {
    switch (Access::rep(v)) {
      case Rep::Integer: return write_integer(sink_, v);
      case Rep::Bytes: {
        const Bytes& b = Access::bytes(v);
        put_head(sink_, 2, b.size());
        return sink_.write(b.data(), b.size());
      }
      case Rep::Float: return write_float(sink_, v.as_float());
      // The three ways of storing text give the same bytes, as each is read through as_text.
      case Rep::Text:
      case Rep::StaticText:
      case Rep::InlineText: {
        const std::string_view t = v.as_text();
        put_head(sink_, 3, t.size());
        return sink_.write(t.data(), t.size());
      }
      case Rep::Bool: return sink_.byte(v.as_bool() ? 0xf5 : 0xf4);
      case Rep::Null: return sink_.byte(0xf6);
      case Rep::Tag:
        put_head(sink_, 6, v.tag_number());
        return value(v.tag_value());
      case Rep::Elements: return elements(Access::elements(v));
      // A packed array keeps its elements as raw bytes but goes out as an array of integers, not
      // as a byte string.
      case Rep::PackedInline: return detail::write_byte_elements(sink_, Access::packed_inline(v));
      case Rep::PackedHeap: return detail::write_byte_elements(sink_, Access::bytes(v));
      case Rep::Map:
        if constexpr (Canonical) return canonical_map(Access::entries(v));
        else return plain_map(Access::entries(v));
    }
  }

 private:
  void elements(const std::vector<CborValue>& items) {
    put_head(sink_, 4, items.size());
    for (const CborValue& e : items) {
      // Once the sink is no longer ok, the remaining elements are skipped and the output is
      // incomplete, so the caller has to consult the sink.
      if (!sink_.ok()) return;
      // Non-negative integers below 2^64 skip the dispatch; this gives the same head as the first
      // branch of write_integer.
      if (Access::rep(e) == Rep::Integer && Access::high_word(e) == 0) {
        put_head(sink_, 0, Access::low_word(e));
      } else {
        value(e);
      }
    }
  }

  void plain_map(const std::vector<CborEntry>& entries) {
    // The head counts entries, not items: two entries give 0xa2, followed by four items.
    put_head(sink_, 5, entries.size());
    for (const CborEntry& e : entries) {
      if (!sink_.ok()) return;
      value(e.key);
      value(e.value);
    }
  }

  // Sorts small items that describe the keys, then writes the entries in that order, leaving the
  // tree untouched. Keys 10, "a" and -1 encode as 0a, 61 61 and 20, so they are written as 10, -1,
  // "a".
  void canonical_map(const std::vector<CborEntry>& entries) {
    const std::size_t n = entries.size();
    put_head(sink_, 5, n);
    if (n == 0) return;
    // These two marks delimit this map's share of the scratch buffers; maps nested in its values
    // work above them.
    const std::size_t base = top_;
    const std::size_t key_base = keys_.size();
    SortItem* items = push_items(n);
    // Text keys of equal encoded length have equal byte lengths and equal heads, so ordering
    // by (length, bytes) of the text is the order of their encodings.
    bool all_text = true;
    for (std::size_t i = 0; i < n; ++i) {
      // Must stay a reference into the entry: the item stores the address of the text, which has
      // to remain valid until the key is written.
      const CborValue& key = entries[i].key;
      if (!key.is(CborValue::Kind::Text)) {
        // Items filled before the first non-text key are discarded, as the second pass sets all n
        // again.
        all_text = false;
        break;
      }
      const std::string_view k = key.as_text();
      items[i] = {reinterpret_cast<std::size_t>(k.data()), static_cast<std::uint32_t>(k.size()),
                  static_cast<std::uint32_t>(i)};
    }
    if (all_text) {
      sort_items(items, n, [](const SortItem& it) { return reinterpret_cast<const std::uint8_t*>(it.key); });
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        // An offset, not a pointer, because encoding later keys can reallocate keys_.
        const std::size_t start = keys_.size();
        {
          // The key is encoded by a writer with scratch buffers of its own, so maps inside a key
          // never touch items_ here. The block destroys the sink before the end of the key is read
          // from keys_.
          AppendSink key_sink(keys_);
          Writer<AppendSink, true> key_writer(key_sink);
          key_writer.value(entries[i].key);
        }
        items_[base + i] = {start, static_cast<std::uint32_t>(keys_.size() - start), static_cast<std::uint32_t>(i)};
      }
      sort_items(items_.data() + base, n, [this](const SortItem& it) { return keys_.data() + it.key; });
    }
    for (std::size_t k = 0; k < n; ++k) {
      // Leaves the loop rather than the method, so that the scratch buffers are still restored
      // below.
      if (!sink_.ok()) break;
      const SortItem item = items_[base + k];  // by index: the values' maps may grow items_
      if (all_text) {
        // Text items describe the bare text, so the head is written here; encoded keys in keys_
        // already contain theirs.
        put_head(sink_, 3, item.length);
        sink_.write(reinterpret_cast<const void*>(item.key), item.length);
      } else {
        // The address is taken afresh for each entry, since a map in an earlier value may have
        // grown keys_.
        sink_.write(keys_.data() + item.key, item.length);
      }
      value(entries[item.index].value);
    }
    // Gives the space back to the enclosing map. Only top_ falls, so sibling maps reuse the items
    // without a new allocation.
    top_ = base;
    keys_.resize(key_base);
  }

  // Room for `n` sort items on top of the stack; items_ only grows, and is never shrunk.
  SortItem* push_items(std::size_t n) {
    // At least doubles, so deep nesting seldom reallocates: with 32 items, 30 in use and 5 wanted,
    // the size becomes 64. Resizing moves the items, so a pointer returned earlier is void after
    // the next push.
    if (items_.size() - top_ < n) items_.resize(std::max({std::size_t{32}, 2 * items_.size(), top_ + n}));
    SortItem* p = items_.data() + top_;
    top_ += n;
    return p;
  }

  template <class BytesOf>
  static void sort_items(SortItem* first, std::size_t n, BytesOf bytes_of) {
    SortItem* last = first + n;
    const auto less = [&](const SortItem& a, const SortItem& b) {
      // Differing lengths settle the order, so bytes_less can take one length for both runs.
      if (a.length != b.length) return a.length < b.length;
      return bytes_less(bytes_of(a), bytes_of(b), a.length);
    };
    // Input read back from canonical bytes is already in order: check before sorting.
    if (std::is_sorted(first, last, less)) return;
    stable_sort_items(first, last, less);
  }

  Sink& sink_;
  Bytes keys_;                   // encoded keys of the non-text maps being written
  std::vector<SortItem> items_;  // sort items of the maps being written, as a stack
  // The sum of the entry counts of the maps now open; items above it are stale.
  std::size_t top_ = 0;          // items_ in use
};

// Each element takes one byte, or two from 24 up: 5, 24 and 200 encode as 83 05 18 18 18 c8, which
// is 1 + 3 + 2 bytes.
std::size_t byte_elements_size(ByteView bytes) {
  return detail::head_length(bytes.size()) + bytes.size() + detail::count_wide_elements(bytes);
}

// One byte for the tag, then the byte string: 2^64 has nine significant bytes and takes 1 + 1 + 9
// = 11.
std::size_t bignum_size(UInt128 magnitude) {
  std::size_t n = 0;
  for (; magnitude != 0; magnitude >>= 8) ++n;
  return 1 + detail::head_length(n) + n;
}

// The element encodings of bytes, one at a time: branch-free, as random bytes are 24 or
// more nine times in ten, never predictably.
std::size_t expand_bytes_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t w = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t b = src[k];
    const std::size_t wide = b >= 24;
    dst[w] = wide ? std::uint8_t{0x18} : b;
    // Written even for a narrow byte, where the next element overwrites it. The destination may
    // thus be touched one byte past the result, and 2n bytes of room are enough.
    dst[w + 1] = b;
    w += 1 + wide;
  }
  return w;
}

#if defined(__x86_64__)
// Eight bytes interleaved with 0x18 ([0x18, b0, 0x18, b1, …]) and shuffled by the entry of
// their mask of wide bytes, which keeps each byte's 0x18 only where the byte is 24 or more.
struct ExpandTable {
  // The alignment is required by the aligned loads in expand_bytes_ssse3; each row is 16 bytes, so
  // every row is aligned.
  alignas(16) std::uint8_t shuffle[256][16];
  std::uint8_t length[256];
};

// In the interleaved input, index 2k holds the 0x18 and 2k + 1 the byte itself. Mask 2, where only
// byte 1 is wide, gives the row 1, 2, 3, 5, 7, 9, 11, 13, 15 and length 9.
constexpr ExpandTable make_expand_table() {
  ExpandTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned w = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if ((m >> k) & 1) t.shuffle[m][w++] = static_cast<std::uint8_t>(2 * k);
      t.shuffle[m][w++] = static_cast<std::uint8_t>(2 * k + 1);
    }
    t.length[m] = static_cast<std::uint8_t>(w);
    // An index with its high bit set makes the shuffle store zero; this filler lies beyond the
    // length and is overwritten or ignored.
    for (; w < 16; ++w) t.shuffle[m][w] = 0x80;
  }
  return t;
}

constexpr ExpandTable kExpand = make_expand_table();

// Compiled for SSSE3 whatever the unit's own target, so it may be called only after the CPU check.
// Each store writes 16 bytes but advances by 8 to 16; with 2n bytes at dst, no store passes the
// end.
__attribute__((target("ssse3"))) std::size_t expand_bytes_ssse3(std::uint8_t* dst, const std::uint8_t* src,
                                                                 std::size_t n) {
  const __m128i prefix = _mm_set1_epi8(0x18);
  std::uint8_t* out = dst;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // SSE2 has no unsigned byte comparison, but max(v, 0x18) equals v exactly where v is 24 or
    // more. Bit k of the mask stands for byte k.
    const auto wide = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, prefix), v)));
    const unsigned low = wide & 0xff, high = wide >> 8;
    const __m128i lo = _mm_shuffle_epi8(_mm_unpacklo_epi8(prefix, v),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.shuffle[low])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
    out += kExpand.length[low];
    const __m128i hi = _mm_shuffle_epi8(_mm_unpackhi_epi8(prefix, v),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.shuffle[high])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), hi);
    out += kExpand.length[high];
  }
  // The last 0 to 15 bytes go through the scalar loop, which continues at out.
  return static_cast<std::size_t>(out - dst) + expand_bytes_scalar(out, src + i, n - i);
}

// Set during static initialization. Until then it reads false, so an earlier call takes the scalar
// path and gets the same bytes.
const bool kHaveSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

}  // namespace

// Adds up the lengths the writer would produce, case by case, without a buffer. Entry order does
// not matter to a sum, so one function serves both forms.
std::size_t encoded_cbor_size(const CborValue& v) {
  using detail::head_length;
  switch (Access::rep(v)) {
    case Rep::Integer: {
      const std::uint64_t hi = Access::high_word(v);
      if (hi == 0) return head_length(Access::low_word(v));
      if (hi == ~std::uint64_t{0}) return head_length(~Access::low_word(v));
      const Int128 x = v.as_integer();
      // The same split as in write_integer: the value itself when positive, -1 - x when negative.
      return bignum_size(x > 0 ? static_cast<UInt128>(x) : ~static_cast<UInt128>(x));
    }
    case Rep::Bytes: return head_length(Access::bytes(v).size()) + Access::bytes(v).size();
    case Rep::Float: return 1 + detail::shortest_float(v.as_float()).width;
    case Rep::Text:
    case Rep::StaticText:
    case Rep::InlineText: return head_length(v.as_text().size()) + v.as_text().size();
    case Rep::Bool:
    case Rep::Null: return 1;
    case Rep::Tag: return head_length(v.tag_number()) + encoded_cbor_size(v.tag_value());
    case Rep::Elements: {
      const auto& elements = Access::elements(v);
      std::size_t size = head_length(elements.size());
      for (const CborValue& e : elements) {
        size += Access::rep(e) == Rep::Integer && Access::high_word(e) == 0 ? head_length(Access::low_word(e))
                                                                               : encoded_cbor_size(e);
      }
      return size;
    }
    case Rep::PackedInline: return byte_elements_size(Access::packed_inline(v));
    case Rep::PackedHeap: return byte_elements_size(Access::bytes(v));
    case Rep::Map: {
      const auto& entries = Access::entries(v);
      std::size_t size = head_length(entries.size());
      for (const CborEntry& e : entries) size += encoded_cbor_size(e.key) + encoded_cbor_size(e.value);
      return size;
    }
  }
  // Reached only by a representation that has no case above.
  return 0;
}

// Both paths give identical bytes and return their count; dst needs room for 2n.
std::size_t detail::expand_byte_elements(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
#if defined(__x86_64__)
  if (kHaveSsse3) return expand_bytes_ssse3(dst, src, n);
#endif
  return expand_bytes_scalar(dst, src, n);
}

void write_cbor(const CborValue& value, Bytes& out) {
  detail::RopeSink sink;
  Writer<detail::RopeSink, false>(sink).value(value);
  // The output buffer is not touched until the whole tree has been walked into the sink.
  sink.finish(out);
}

void write_canonical_cbor(const CborValue& value, Bytes& out) {
  detail::RopeSink sink;
  Writer<detail::RopeSink, true>(sink).value(value);
  sink.finish(out);
}

Bytes canonical_cbor(const CborValue& value) {
  Bytes out;
  write_canonical_cbor(value, out);
  return out;
}

// Leaves the sink unfinished, so the caller can write more around the value and must finish it.
void detail::write_canonical_value(RopeSink& sink, const CborValue& value) {
  Writer<RopeSink, true>(sink).value(value);
}

void detail::write_canonical_value(CompareSink& sink, const CborValue& value) {
  Writer<CompareSink, true>(sink).value(value);
}

// Runs the canonical writer into a comparing sink. The walk returns nothing even when it is cut
// short, so the verdict has to come from the sink afterwards.
bool is_canonical_encoding(const CborValue& value, ByteView expected) {
  CompareSink sink(expected);
  Writer<CompareSink, true>(sink).value(value);
  return sink.matched_all();
}

// Works from the leaves up and reorders entries without adding or dropping any. Tags and arrays
// only pass the call on to what they contain.
Result<void> canonicalize_cbor_value(CborValue& value) {
  switch (value.kind()) {
    case CborValue::Kind::Tag: return canonicalize_cbor_value(value.tag_value());
    case CborValue::Kind::Array:
      // Packed elements are plain bytes, so there is no map below to sort.
      if (value.packed_bytes()) return {};
      for (CborValue& e : value.mutable_elements()) {
        if (auto r = canonicalize_cbor_value(e); !r) return r;
      }
      return {};
    case CborValue::Kind::Map: break;
    default: return {};
  }
  std::vector<CborEntry>& entries = value.mutable_entries();
  // Children come first: a map inside a key must be in canonical order before that key is encoded
  // for sorting, as write_cbor keeps list order.
  for (CborEntry& e : entries) {
    if (auto r = canonicalize_cbor_value(e.key); !r) return r;
    if (auto r = canonicalize_cbor_value(e.value); !r) return r;
  }
  // Each key is encoded once; the sort compares the cached encodings.
  Bytes keys;
  std::vector<SortItem> items;
  items.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t start = keys.size();
    write_cbor(entries[i].key, keys);
    items.push_back({start, static_cast<std::uint32_t>(keys.size() - start), static_cast<std::uint32_t>(i)});
  }
  // Must give the same order as Writer::sort_items, or the sorted tree would no longer write out
  // as write_canonical_cbor does.
  const auto less = [&](const SortItem& a, const SortItem& b) {
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(keys.data() + a.key, keys.data() + b.key, a.length) < 0;
  };
  stable_sort_items(items.data(), items.data() + items.size(), less);
  // Apply the permutation in place: position k takes the entry that was at items[k].index.
  std::vector<bool> placed(entries.size(), false);
  // Follows each cycle of the permutation once, with one entry held aside. For A, B, C and indices
  // 2, 0, 1, A is held, C moves to position 0, B to 2, and A closes the cycle at 1.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (placed[k] || items[k].index == k) continue;
    CborEntry held = std::move(entries[k]);
    std::size_t at = k;
    while (true) {
      const std::size_t from = items[at].index;
      placed[at] = true;
      // The source is the slot emptied at the start, so its entry comes from held.
      if (from == k) {
        entries[at] = std::move(held);
        break;
      }
      entries[at] = std::move(entries[from]);
      at = from;
    }
  }
  return {};
}

}  // namespace ruded::records
