#include "native/records/cbor_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>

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

template <class Sink>
void write_float(Sink& sink, double value) {
  const detail::FloatEncoding e = detail::shortest_float(value);
  std::uint8_t* p = sink.room(9);
  p[0] = e.initial_byte;
  for (std::size_t i = 0; i < e.width; ++i) p[1 + i] = static_cast<std::uint8_t>(e.bits >> (8 * (e.width - 1 - i)));
  sink.advance(1 + e.width);
}

// A bignum: tag 2 (or 3), then a byte string of the magnitude without leading zero bytes.
template <class Sink>
void write_bignum(Sink& sink, bool negative, UInt128 magnitude) {
  std::uint8_t be[16];
  for (int i = 15; i >= 0; --i) {
    be[i] = static_cast<std::uint8_t>(magnitude);
    magnitude >>= 8;
  }
  std::size_t first = 0;
  while (first < 15 && be[first] == 0) ++first;
  const std::size_t n = 16 - first;
  sink.byte(negative ? 0xc3 : 0xc2);
  write_head(sink, 2, n);
  std::uint8_t* p = sink.room(16);
  for (std::size_t i = 0; i < n; ++i) p[i] = be[first + i];
  sink.advance(n);
}

template <class Sink>
void write_integer(Sink& sink, const CborValue& v) {
  const std::uint64_t lo = Access::low_word(v);
  const std::uint64_t hi = Access::high_word(v);
  if (hi == 0) return write_head(sink, 0, lo);
  if (hi == ~std::uint64_t{0}) return write_head(sink, 1, ~lo);  // -2^64 <= v < 0: argument -1 - v
  const Int128 x = v.as_integer();
  if (x > 0) return write_bignum(sink, false, static_cast<UInt128>(x));
  write_bignum(sink, true, ~static_cast<UInt128>(x));
}

struct SortItem {
  std::size_t key;    // offset into the key arena, or the address of a text key's bytes
  std::uint32_t length;
  std::uint32_t index;
};

// Insertion sort for the short entry lists of records, std::stable_sort beyond; both stable.
template <class Less>
void stable_sort_items(SortItem* first, SortItem* last, Less less) {
  if (last - first < 2) return;  // also when both are null (an empty map)
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  for (SortItem* i = first + 1; i < last; ++i) {
    if (!less(*i, *(i - 1))) continue;
    SortItem item = *i;
    SortItem* j = i;
    do {
      *j = *(j - 1);
      --j;
    } while (j > first && less(item, *(j - 1)));
    *j = item;
  }
}

template <class Sink, bool Canonical>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) { items_.reserve(64); }

  void value(const CborValue& v) {
    switch (Access::rep(v)) {
      case Rep::Integer: return write_integer(sink_, v);
      case Rep::Bytes: {
        const Bytes& b = Access::bytes(v);
        write_head(sink_, 2, b.size());
        return sink_.write(b.data(), b.size());
      }
      case Rep::Float: return write_float(sink_, v.as_float());
      case Rep::Text:
      case Rep::StaticText:
      case Rep::InlineText: {
        const std::string_view t = v.as_text();
        write_head(sink_, 3, t.size());
        return sink_.write(t.data(), t.size());
      }
      case Rep::Bool: return sink_.byte(v.as_bool() ? 0xf5 : 0xf4);
      case Rep::Null: return sink_.byte(0xf6);
      case Rep::Tag:
        write_head(sink_, 6, v.tag_number());
        return value(v.tag_value());
      case Rep::Elements: return elements(Access::elements(v));
      case Rep::PackedInline: return detail::write_byte_elements(sink_, Access::packed_inline(v));
      case Rep::PackedHeap: return detail::write_byte_elements(sink_, Access::bytes(v));
      case Rep::Map:
        if constexpr (Canonical) return canonical_map(Access::entries(v));
        else return plain_map(Access::entries(v));
    }
  }

 private:
  void elements(const std::vector<CborValue>& items) {
    write_head(sink_, 4, items.size());
    for (const CborValue& e : items) {
      if (!sink_.ok()) return;
      if (Access::rep(e) == Rep::Integer && Access::high_word(e) == 0) {
        write_head(sink_, 0, Access::low_word(e));
      } else {
        value(e);
      }
    }
  }

  void plain_map(const std::vector<CborEntry>& entries) {
    write_head(sink_, 5, entries.size());
    for (const CborEntry& e : entries) {
      if (!sink_.ok()) return;
      value(e.key);
      value(e.value);
    }
  }

  void canonical_map(const std::vector<CborEntry>& entries) {
    const std::size_t n = entries.size();
    write_head(sink_, 5, n);
    if (n == 0) return;
    const std::size_t base = items_.size();
    const std::size_t key_base = keys_.size();
    const bool all_text = std::ranges::all_of(entries, [](const CborEntry& e) { return e.key.is(CborValue::Kind::Text); });
    if (all_text) {
      // Text keys of equal encoded length have equal byte lengths and equal heads, so
      // ordering by (length, bytes) of the text is the order of their encodings.
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view k = entries[i].key.as_text();
        items_.push_back({reinterpret_cast<std::size_t>(k.data()), static_cast<std::uint32_t>(k.size()),
                          static_cast<std::uint32_t>(i)});
      }
      sort_items(base, [](const SortItem& it) { return reinterpret_cast<const std::uint8_t*>(it.key); });
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t start = keys_.size();
        {
          AppendSink key_sink(keys_);
          Writer<AppendSink, true> key_writer(key_sink);
          key_writer.value(entries[i].key);
        }
        items_.push_back({start, static_cast<std::uint32_t>(keys_.size() - start), static_cast<std::uint32_t>(i)});
      }
      sort_items(base, [this](const SortItem& it) { return keys_.data() + it.key; });
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!sink_.ok()) break;
      const SortItem item = items_[base + k];
      if (all_text) {
        write_head(sink_, 3, item.length);
        sink_.write(reinterpret_cast<const void*>(item.key), item.length);
      } else {
        sink_.write(keys_.data() + item.key, item.length);
      }
      value(entries[item.index].value);
    }
    items_.resize(base);
    keys_.resize(key_base);
  }

  template <class BytesOf>
  void sort_items(std::size_t base, BytesOf bytes_of) {
    SortItem* first = items_.data() + base;
    SortItem* last = items_.data() + items_.size();
    const auto less = [&](const SortItem& a, const SortItem& b) {
      if (a.length != b.length) return a.length < b.length;
      return std::memcmp(bytes_of(a), bytes_of(b), a.length) < 0;
    };
    // Input read back from canonical bytes is already in order: check before sorting.
    if (std::is_sorted(first, last, less)) return;
    stable_sort_items(first, last, less);
  }

  Sink& sink_;
  Bytes keys_;                   // encoded keys of the non-text maps being written
  std::vector<SortItem> items_;  // sort items of the maps being written, as a stack
};

std::size_t byte_elements_size(ByteView bytes) {
  return detail::head_length(bytes.size()) + bytes.size() + detail::count_wide_elements(bytes);
}

std::size_t bignum_size(UInt128 magnitude) {
  std::size_t n = 0;
  for (; magnitude != 0; magnitude >>= 8) ++n;
  return 1 + detail::head_length(n) + n;
}

}  // namespace

std::size_t encoded_cbor_size(const CborValue& v) {
  using detail::head_length;
  switch (Access::rep(v)) {
    case Rep::Integer: {
      const std::uint64_t hi = Access::high_word(v);
      if (hi == 0) return head_length(Access::low_word(v));
      if (hi == ~std::uint64_t{0}) return head_length(~Access::low_word(v));
      const Int128 x = v.as_integer();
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
  return 0;
}

void write_cbor(const CborValue& value, Bytes& out) {
  detail::RopeSink sink;
  Writer<detail::RopeSink, false>(sink).value(value);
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

void detail::write_canonical_value(RopeSink& sink, const CborValue& value) {
  Writer<RopeSink, true>(sink).value(value);
}

void detail::write_canonical_value(CompareSink& sink, const CborValue& value) {
  Writer<CompareSink, true>(sink).value(value);
}

bool is_canonical_encoding(const CborValue& value, ByteView expected) {
  CompareSink sink(expected);
  Writer<CompareSink, true>(sink).value(value);
  return sink.matched_all();
}

Result<void> canonicalize_cbor_value(CborValue& value) {
  switch (value.kind()) {
    case CborValue::Kind::Tag: return canonicalize_cbor_value(value.tag_value());
    case CborValue::Kind::Array:
      if (value.packed_bytes()) return {};
      for (CborValue& e : value.mutable_elements()) {
        if (auto r = canonicalize_cbor_value(e); !r) return r;
      }
      return {};
    case CborValue::Kind::Map: break;
    default: return {};
  }
  std::vector<CborEntry>& entries = value.mutable_entries();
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
  const auto less = [&](const SortItem& a, const SortItem& b) {
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(keys.data() + a.key, keys.data() + b.key, a.length) < 0;
  };
  stable_sort_items(items.data(), items.data() + items.size(), less);
  // Apply the permutation in place: position k takes the entry that was at items[k].index.
  std::vector<bool> placed(entries.size(), false);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (placed[k] || items[k].index == k) continue;
    CborEntry held = std::move(entries[k]);
    std::size_t at = k;
    while (true) {
      const std::size_t from = items[at].index;
      placed[at] = true;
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
