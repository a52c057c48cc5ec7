/*
 * Implements the storage side of a CBOR value tree: each node holds one value in a union, and rep_
 * says which union member is alive. The factories choose the form, using the node itself for short
 * texts and byte runs and the heap for longer ones. Accessors and equality work on the kind, so
 * different forms of the same kind read alike. Copying, moving and assignment go through
 * take_from, and releasing goes through destroy, which have to agree on what each form owns. The
 * push helpers at the end build on the factories to append key and value entries to a map's entry
 * list or elements to an array.
 */
#include "native/records/cbor_value.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "native/crypto/secure_buffer.hpp"

namespace ruded::records {

namespace {
// Decides whether an element can be held as one packed byte. The kind is tested first because
// as_integer asserts it; the signed comparison then turns away -1 as well as 256.
bool is_small_unsigned(const CborValue& v) {
  if (!v.is(CborValue::Kind::Integer)) return false;
  const Int128 x = v.as_integer();
  return x >= 0 && x <= 255;
}
}  // namespace

// Splits the two's complement bits into two words, which as_integer joins again. For -1 both words
// are 2^64 - 1; for 5 they are lo 5 and hi 0.
CborValue CborValue::integer(Int128 value) noexcept {
  CborValue v(Rep::Integer);
  const auto bits = static_cast<UInt128>(value);
  v.s_.wide = {static_cast<std::uint64_t>(bits), static_cast<std::uint64_t>(bits >> 64)};
  return v;
}

CborValue CborValue::unsigned_integer(std::uint64_t value) noexcept {
  CborValue v(Rep::Integer);
  // A high word of zero keeps the value non-negative over the whole 64-bit range, so 2^64 - 1 does
  // not read back as -1.
  v.s_.wide = {value, 0};
  return v;
}

CborValue CborValue::bytes(ByteView value) { return bytes(Bytes(value.begin(), value.end())); }

CborValue CborValue::bytes(Bytes&& value) noexcept {
  CborValue v(Rep::Bytes);
  // No union member but wide has been constructed at this point, so the buffer is built in place
  // with placement new; assigning to it would work on an object that does not exist. destroy runs
  // the matching destructor.
  new (&v.s_.bytes) Bytes(std::move(value));
  return v;
}

CborValue CborValue::floating(double value) noexcept {
  CborValue v(Rep::Float);
  v.s_.f = value;
  return v;
}

CborValue CborValue::text(std::string_view value) {
  if (value.size() <= kInlinePacked) {
    // Short texts (keys, kinds, names) live in the node: no allocation.
    CborValue v(Rep::InlineText);
    if (!value.empty()) std::memcpy(v.s_.packed, value.data(), value.size());
    v.packed_size_ = static_cast<std::uint8_t>(value.size());
    return v;
  }
  // Only texts above kInlinePacked bytes get here. The rvalue overload tests the same limit and so
  // does not call back into this one; the two limits must stay equal.
  return text(std::string(value));
}

// Can be noexcept because the short path copies into the node without allocating and the long path
// only moves the string.
CborValue CborValue::text(std::string&& value) noexcept {
  if (value.size() <= kInlinePacked) return text(std::string_view(value));
  CborValue v(Rep::Text);
  new (&v.s_.text) std::string(std::move(value));
  return v;
}

CborValue CborValue::static_text(std::string_view value) noexcept {
  CborValue v(Rep::StaticText);
  v.s_.static_text = value;
  return v;
}

CborValue CborValue::boolean(bool value) noexcept {
  CborValue v(Rep::Bool);
  v.s_.b = value;
  return v;
}

CborValue CborValue::tag(std::uint64_t number, CborValue inner) {
  CborValue v(Rep::Tag);
  v.s_.tag = {number, new CborValue(std::move(inner))};
  return v;
}

// Keeps the elements as nodes even when all of them are integers 0..255. Such an array still
// equals its packed twin, since operator== falls back to comparing element by element.
CborValue CborValue::array(std::vector<CborValue>&& elements) noexcept {
  CborValue v(Rep::Elements);
  new (&v.s_.elements) std::vector<CborValue>(std::move(elements));
  return v;
}

CborValue CborValue::byte_array(ByteView bytes) {
  if (bytes.size() <= kInlinePacked) {
    CborValue v(Rep::PackedInline);
    if (!bytes.empty()) std::memcpy(v.s_.packed, bytes.data(), bytes.size());
    v.packed_size_ = static_cast<std::uint8_t>(bytes.size());
    return v;
  }
  CborValue v(Rep::PackedHeap);
  new (&v.s_.bytes) Bytes(bytes.begin(), bytes.end());
  return v;
}

CborValue CborValue::map(std::vector<CborEntry>&& entries) noexcept {
  CborValue v(Rep::Map);
  new (&v.s_.entries) std::vector<CborEntry>(std::move(entries));
  return v;
}

Int128 CborValue::as_integer() const noexcept {
  assert(rep_ == Rep::Integer);
  return static_cast<Int128>((static_cast<UInt128>(s_.wide.hi) << 64) | s_.wide.lo);
}

// The view points into this node's buffer and lasts only until the node is changed or destroyed. A
// packed heap array uses the same union member but is refused here, because its kind is an array
// and not a byte string.
ByteView CborValue::as_bytes() const noexcept {
  assert(rep_ == Rep::Bytes);
  return s_.bytes;
}

double CborValue::as_float() const noexcept {
  assert(rep_ == Rep::Float);
  return s_.f;
}

bool CborValue::as_bool() const noexcept {
  assert(rep_ == Rep::Bool);
  return s_.b;
}

std::uint64_t CborValue::tag_number() const noexcept {
  assert(rep_ == Rep::Tag);
  return s_.tag.number;
}

const CborValue& CborValue::tag_value() const noexcept {
  assert(rep_ == Rep::Tag);
  return *s_.tag.inner;
}

CborValue& CborValue::tag_value() noexcept {
  assert(rep_ == Rep::Tag);
  return *s_.tag.inner;
}

std::size_t CborValue::array_size() const noexcept {
  switch (rep_) {
    case Rep::Elements: return s_.elements.size();
    case Rep::PackedInline: return packed_size_;
    case Rep::PackedHeap: return s_.bytes.size();
    default: assert(false && "not an array"); return 0;
  }
}

// For an array held as nodes this copies the element with its whole subtree; for a packed one it
// makes an integer node from the byte.
CborValue CborValue::array_element(std::size_t index) const {
  assert(index < array_size());
  if (rep_ == Rep::Elements) return s_.elements[index];
  return unsigned_integer((*packed_bytes())[index]);
}

// For the inline form the view points into the node itself, so moving or reassigning the node ends
// it, not just changing the array.
std::optional<ByteView> CborValue::packed_bytes() const noexcept {
  if (rep_ == Rep::PackedInline) return ByteView(s_.packed, packed_size_);
  if (rep_ == Rep::PackedHeap) return ByteView(s_.bytes);
  return std::nullopt;
}

std::vector<CborValue>& CborValue::mutable_elements() {
  if (const auto packed = packed_bytes()) {
    // The nodes are built in a separate vector because `packed` views the storage that the
    // assignment below replaces.
    std::vector<CborValue> elements;
    elements.reserve(packed->size());
    for (const std::uint8_t b : *packed) elements.push_back(unsigned_integer(b));
    *this = array(std::move(elements));
  }
  assert(rep_ == Rep::Elements);
  return s_.elements;
}

// Small integers go into the node up to 32 elements; the 33rd moves the run to the heap. An
// element that does not fit a byte, such as 256 or a text, unpacks the array through
// mutable_elements.
void CborValue::push_back(CborValue element) {
  assert(kind() == Kind::Array);
  // An empty node array turns packed on its first small integer, which ends any reference obtained
  // earlier from mutable_elements. A node array that already has elements stays as nodes.
  if (rep_ == Rep::Elements && s_.elements.empty() && is_small_unsigned(element)) {
    *this = byte_array({});
  }
  if (rep_ != Rep::Elements && is_small_unsigned(element)) {
    const auto byte = static_cast<std::uint8_t>(element.as_integer());
    if (rep_ == Rep::PackedInline && packed_size_ < kInlinePacked) {
      s_.packed[packed_size_++] = byte;
      return;
    }
    if (rep_ == Rep::PackedInline) {
      // The inline bytes share storage with the new heap buffer, so they are copied out before it
      // is constructed over them.
      Bytes heap(s_.packed, s_.packed + packed_size_);
      heap.push_back(byte);
      rep_ = Rep::PackedHeap;
      new (&s_.bytes) Bytes(std::move(heap));
      return;
    }
    s_.bytes.push_back(byte);
    return;
  }
  mutable_elements().push_back(std::move(element));
}

std::span<const CborEntry> CborValue::entries() const noexcept {
  assert(rep_ == Rep::Map);
  return s_.entries;
}

std::vector<CborEntry>& CborValue::mutable_entries() noexcept {
  assert(rep_ == Rep::Map);
  return s_.entries;
}

// Ends the lifetime of whichever member owns memory; deleting a tag's inner value or a vector's
// elements recurses through their own destructors. Setting rep_ to Null makes a second call
// harmless, which matters because assignment calls this and the destructor calls it again later.
void CborValue::destroy() noexcept {
  switch (rep_) {
    case Rep::Bytes:
    case Rep::PackedHeap: s_.bytes.~Bytes(); break;
    case Rep::Text: s_.text.~basic_string(); break;
    case Rep::Tag: delete s_.tag.inner; break;
    case Rep::Elements: s_.elements.~vector(); break;
    case Rep::Map: s_.entries.~vector(); break;
    default: break;
  }
  rep_ = Rep::Null;
}

// Copy (from an lvalue) or move (from an rvalue, which is left null).
template <class Other>
void CborValue::take_from(Other&& other) {
  constexpr bool kMove = std::is_rvalue_reference_v<Other&&>;
  const auto pass = [](auto& member) -> decltype(auto) {
    if constexpr (kMove) {
      return std::move(member);
    } else {
      return static_cast<const std::remove_reference_t<decltype(member)>&>(member);
    }
  };
  packed_size_ = other.packed_size_;
  switch (other.rep_) {
    case Rep::Bytes:
    case Rep::PackedHeap: new (&s_.bytes) Bytes(pass(other.s_.bytes)); break;
    case Rep::Text: new (&s_.text) std::string(pass(other.s_.text)); break;
    case Rep::Tag:
      if constexpr (kMove) {
        s_.tag = other.s_.tag;
        // The pointer now has a new owner; clearing it keeps other.destroy() below from deleting
        // the inner value.
        other.s_.tag.inner = nullptr;
      } else {
        s_.tag = {other.s_.tag.number, new CborValue(*other.s_.tag.inner)};
      }
      break;
    case Rep::Elements: new (&s_.elements) std::vector<CborValue>(pass(other.s_.elements)); break;
    case Rep::Map: new (&s_.entries) std::vector<CborEntry>(pass(other.s_.entries)); break;
    case Rep::PackedInline:
    // Copies the full fixed-size buffer; packed_size_, taken over above, says how many of the
    // bytes count.
    case Rep::InlineText: std::memcpy(s_.packed, other.s_.packed, kInlinePacked); break;
    case Rep::StaticText: s_.static_text = other.s_.static_text; break;
    case Rep::Float: s_.f = other.s_.f; break;
    case Rep::Bool: s_.b = other.s_.b; break;
    default: s_.wide = other.s_.wide; break;
  }
  // Set only after the member is constructed, so if an allocation throws while copying, rep_ does
  // not name a member that was never built.
  rep_ = other.rep_;
  // A moved-from string or vector still needs its destructor run, and this also leaves the source
  // null.
  if constexpr (kMove) other.destroy();
}

CborValue::CborValue(const CborValue& other) : rep_(Rep::Null) { take_from(other); }

CborValue::CborValue(CborValue&& other) noexcept : rep_(Rep::Null) { take_from(std::move(other)); }

CborValue& CborValue::operator=(const CborValue& other) {
  if (this != &other) {
    // The copy is complete before anything is released, so a failed allocation leaves this node as
    // it was, and `other` may be a descendant of this node.
    CborValue copy(other);
    destroy();
    take_from(std::move(copy));
  }
  return *this;
}

CborValue& CborValue::operator=(CborValue&& other) noexcept {
  // Without this test, moving an integer node onto itself would reach take_from, whose final
  // destroy would turn it into null.
  if (this == &other) return *this;
  switch (rep_) {
    case Rep::Bytes:
    case Rep::PackedHeap:
    case Rep::Text:
    case Rep::Tag:
    case Rep::Elements:
    case Rep::Map: {
      // `other` may live inside this tree (assigning a child to its parent): take it first.
      CborValue taken(std::move(other));
      destroy();
      take_from(std::move(taken));
      break;
    }
    default: take_from(std::move(other)); break;  // nothing of ours to release
  }
  return *this;
}

// Compares kinds rather than forms, so an inline text equals a static one with the same
// characters. Order counts in maps: the same entries in another order are unequal.
bool operator==(const CborValue& a, const CborValue& b) {
  using Kind = CborValue::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Integer: return a.as_integer() == b.as_integer();
    case Kind::Bytes: return std::ranges::equal(a.as_bytes(), b.as_bytes());
    // By bit pattern a NaN equals an identical NaN, while 0.0 and -0.0 differ.
    case Kind::Float: return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case Kind::Text: return a.as_text() == b.as_text();
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Null: return true;
    case Kind::Tag: return a.tag_number() == b.tag_number() && a.tag_value() == b.tag_value();
    case Kind::Array: {
      if (a.array_size() != b.array_size()) return false;
      const auto pa = a.packed_bytes();
      const auto pb = b.packed_bytes();
      if (pa && pb) return std::ranges::equal(*pa, *pb);
      for (std::size_t i = 0; i < a.array_size(); ++i) {
        if (!(a.array_element(i) == b.array_element(i))) return false;
      }
      return true;
    }
    case Kind::Map: return std::ranges::equal(a.entries(), b.entries());
  }
  return false;
}

// Recurses through tags, arrays and maps, keys included, and leaves the shape of the tree in
// place. A new form that owns memory needs its own case, because the default overwrites the whole
// union and would destroy the owner's pointers.
void wipe_cbor_value(CborValue& value) {
  using Rep = CborValue::Rep;
  auto& s = value.s_;
  switch (value.rep_) {
    case Rep::Bytes:
    case Rep::PackedHeap: crypto::wipe_bytes(s.bytes); break;
    case Rep::Text: crypto::wipe_string(s.text); break;
    case Rep::Tag: wipe_cbor_value(*s.tag.inner); break;
    case Rep::Elements:
      for (auto& element : s.elements) wipe_cbor_value(element);
      break;
    case Rep::Map:
      for (auto& entry : s.entries) {
        wipe_cbor_value(entry.key);
        wipe_cbor_value(entry.value);
      }
      break;
    case Rep::StaticText: break;  // not ours to wipe (and never secret)
    default: crypto::wipe(&s, sizeof s); break;
  }
}

// Like the other field helpers, it copies the key into the entry and appends at the end without
// looking for an equal key, so call order is entry order.
void push_u64_field(std::vector<CborEntry>& entries, std::string_view key, std::uint64_t value) {
  entries.push_back({CborValue::text(key), CborValue::unsigned_integer(value)});
}

void push_text_field(std::vector<CborEntry>& entries, std::string_view key, std::string_view value) {
  entries.push_back({CborValue::text(key), CborValue::text(value)});
}

void push_key_field(std::vector<CborEntry>& entries, std::string_view key, const Bytes32& value) {
  entries.push_back({CborValue::text(key), CborValue::byte_array(value)});
}

// An absent value is written as null rather than left out, so the map has the same number of
// entries either way; the other optional helpers do the same.
void push_optional_key_field(std::vector<CborEntry>& entries, std::string_view key,
                             const std::optional<Bytes32>& value) {
  entries.push_back({CborValue::text(key), value ? CborValue::byte_array(*value) : CborValue::null()});
}

void push_optional_text_field(std::vector<CborEntry>& entries, std::string_view key,
                              const std::optional<std::string>& value) {
  entries.push_back({CborValue::text(key), value ? CborValue::text(*value) : CborValue::null()});
}

void push_optional_u64_field(std::vector<CborEntry>& entries, std::string_view key,
                             const std::optional<std::uint64_t>& value) {
  entries.push_back({CborValue::text(key), value ? CborValue::unsigned_integer(*value) : CborValue::null()});
}

void push_key_list_field(std::vector<CborEntry>& entries, std::string_view key, std::span<const Bytes32> values) {
  std::vector<CborValue> elements;
  elements.reserve(values.size());
  // Each 32-byte value just fits the inline packed form, so the reserved vector is the only
  // allocation for the elements.
  for (const auto& v : values) elements.push_back(CborValue::byte_array(v));
  entries.push_back({CborValue::text(key), CborValue::array(std::move(elements))});
}

void push_string_list_field(std::vector<CborEntry>& entries, std::string_view key,
                            std::span<const std::string> values) {
  std::vector<CborValue> elements;
  elements.reserve(values.size());
  for (const auto& v : values) elements.push_back(CborValue::text(v));
  entries.push_back({CborValue::text(key), CborValue::array(std::move(elements))});
}

// For 2^64 the big-endian buffer has its 1 at index 7, so `first` ends at 7 and the tag holds nine
// bytes: 01 followed by eight zeros. For 2^64 - 1 the high half is zero and a plain integer is
// returned.
CborValue amount_value(UInt128 amount) {
  if ((amount >> 64) == 0) return CborValue::unsigned_integer(static_cast<std::uint64_t>(amount));
  std::uint8_t be[16];
  for (int i = 15; i >= 0; --i) {
    be[i] = static_cast<std::uint8_t>(amount);
    amount >>= 8;
  }
  std::size_t first = 0;
  while (be[first] == 0) ++first;  // at least one byte is non-zero (amount >= 2^64)
  return CborValue::tag(2, CborValue::bytes(ByteView(be + first, 16 - first)));
}

void push_amount_minor_field(std::vector<CborEntry>& entries, UInt128 amount) {
  entries.push_back({CborValue::text("amount_minor"), amount_value(amount)});
}

void push_key_element(std::vector<CborValue>& elements, const Bytes32& value) {
  elements.push_back(CborValue::byte_array(value));
}

}  // namespace ruded::records
