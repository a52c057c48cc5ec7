// The CBOR value tree: the in-memory form of one CBOR data item, built by every record
// writer and put into canonical byte form by cbor_writer.hpp. Nine kinds: integer (signed,
// 128 bits), byte string, float (a double), text string, boolean, null, tag (number and one
// owned value), array and map (an ordered entry list; keys of any kind; equal keys allowed).
//
// A tree owns all of its storage (static_text nodes refer to characters of static storage
// duration, which outlive every tree). An array whose elements are all integers 0..255 (a
// 32-byte identifier, a domain label, a byte run written element by element) is held
// packed, one byte per element, with no node per element; it reads, compares and encodes
// exactly like the same array of integer nodes. Packed arrays of up to 32 elements and
// texts of up to 32 bytes are held inside their node, so a 32-byte value or a field name
// costs no allocation. Texts are taken to be UTF-8 (records hold texts that were checked
// where they came in); the writer does not check them again.
//
// Plain value type: no shared state; a tree may be used from any one thread at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/encoding/bytes.hpp"

namespace ruded::records {

using Int128 = __int128;
using UInt128 = unsigned __int128;

class CborValue;
struct CborEntry;

class CborValue {
 public:
  enum class Kind : std::uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

  CborValue() noexcept : rep_(Rep::Null) {}  // null
  ~CborValue() { destroy(); }
  CborValue(const CborValue& other);
  CborValue(CborValue&& other) noexcept;
  CborValue& operator=(const CborValue& other);
  CborValue& operator=(CborValue&& other) noexcept;

  // Constructors of each kind.
  [[nodiscard]] static CborValue integer(Int128 value) noexcept;
  [[nodiscard]] static CborValue unsigned_integer(std::uint64_t value) noexcept;
  [[nodiscard]] static CborValue bytes(ByteView value);
  [[nodiscard]] static CborValue bytes(Bytes&& value) noexcept;
  [[nodiscard]] static CborValue floating(double value) noexcept;
  [[nodiscard]] static CborValue text(std::string_view value);
  [[nodiscard]] static CborValue text(std::string&& value) noexcept;
  [[nodiscard]] static CborValue text(const char* value) { return text(std::string_view(value)); }
  // A text node over characters of static storage duration (a string literal, a field
  // name of a record description), which the tree refers to instead of copying.
  [[nodiscard]] static CborValue static_text(std::string_view value) noexcept;
  [[nodiscard]] static CborValue boolean(bool value) noexcept;
  [[nodiscard]] static CborValue null() noexcept { return {}; }
  [[nodiscard]] static CborValue tag(std::uint64_t number, CborValue inner);
  [[nodiscard]] static CborValue array(std::vector<CborValue>&& elements) noexcept;
  // An array of integers 0..255, one per byte of `bytes`, held packed.
  [[nodiscard]] static CborValue byte_array(ByteView bytes);
  [[nodiscard]] static CborValue map(std::vector<CborEntry>&& entries) noexcept;

  [[nodiscard]] Kind kind() const noexcept { return kKindOf[static_cast<std::size_t>(rep_)]; }
  [[nodiscard]] bool is(Kind k) const noexcept { return kind() == k; }

  // Accessors; each requires the matching kind (asserted).
  [[nodiscard]] Int128 as_integer() const noexcept;
  [[nodiscard]] ByteView as_bytes() const noexcept;
  [[nodiscard]] double as_float() const noexcept;
  [[nodiscard]] std::string_view as_text() const noexcept {
    assert(rep_ == Rep::Text || rep_ == Rep::StaticText || rep_ == Rep::InlineText);
    if (rep_ == Rep::InlineText) return {reinterpret_cast<const char*>(s_.packed), packed_size_};
    return rep_ == Rep::Text ? std::string_view(s_.text) : s_.static_text;
  }
  [[nodiscard]] bool as_bool() const noexcept;
  [[nodiscard]] std::uint64_t tag_number() const noexcept;
  [[nodiscard]] const CborValue& tag_value() const noexcept;
  [[nodiscard]] CborValue& tag_value() noexcept;

  // Arrays. `array_element` returns a copy (packed elements have no node of their own).
  [[nodiscard]] std::size_t array_size() const noexcept;
  [[nodiscard]] CborValue array_element(std::size_t index) const;
  // The bytes of a packed array, or nullopt for an array held as nodes.
  [[nodiscard]] std::optional<ByteView> packed_bytes() const noexcept;
  // The element nodes, unpacking a packed array first.
  [[nodiscard]] std::vector<CborValue>& mutable_elements();
  // Appends one element; keeps the array packed while the element is an integer 0..255.
  void push_back(CborValue element);

  // Maps.
  [[nodiscard]] std::span<const CborEntry> entries() const noexcept;
  [[nodiscard]] std::vector<CborEntry>& mutable_entries() noexcept;

  // Structural equality; floats compare by bit pattern, packed arrays equal their nodes.
  friend bool operator==(const CborValue& a, const CborValue& b);

 private:
  friend class CborTreeAccess;
  friend void wipe_cbor_value(CborValue& value);
  enum class Rep : std::uint8_t {
    Integer, Bytes, Float, Text, StaticText, InlineText, Bool, Null, Tag, Elements, PackedInline, PackedHeap, Map
  };
  static constexpr std::size_t kInlinePacked = 32;
  static constexpr Kind kKindOf[] = {Kind::Integer, Kind::Bytes, Kind::Float, Kind::Text,  Kind::Text,
                                     Kind::Text,    Kind::Bool,  Kind::Null,  Kind::Tag,   Kind::Array,
                                     Kind::Array,   Kind::Array, Kind::Map};

  struct TagStorage {
    std::uint64_t number;
    CborValue* inner;
  };
  struct Wide {  // two's complement, low word first
    std::uint64_t lo;
    std::uint64_t hi;
  };
  union Storage {
    Storage() noexcept : wide{0, 0} {}
    ~Storage() {}
    Wide wide;
    double f;
    bool b;
    Bytes bytes;  // Bytes and PackedHeap
    std::string text;
    std::string_view static_text;
    TagStorage tag;
    std::vector<CborValue> elements;
    std::uint8_t packed[kInlinePacked];
    std::vector<CborEntry> entries;
  };

  explicit CborValue(Rep rep) noexcept : rep_(rep) {}
  void destroy() noexcept;
  template <class Other>
  void take_from(Other&& other);

  Rep rep_;
  std::uint8_t packed_size_ = 0;
  Storage s_;
};

struct CborEntry {
  CborValue key;
  CborValue value;
  friend bool operator==(const CborEntry&, const CborEntry&) = default;
};

// Overwrites every integer, float, string and byte in the tree with zeros, for trees that
// held secret material (a vault payload) before they are released.
void wipe_cbor_value(CborValue& value);

// Value builders for hand-written trees (signing inputs, labelled digests, custom record
// writers). Each appends one (text key, value) entry or one element; none fails.
void push_u64_field(std::vector<CborEntry>& entries, std::string_view key, std::uint64_t value);
void push_text_field(std::vector<CborEntry>& entries, std::string_view key, std::string_view value);
// A 32-byte value as an array of 32 unsigned integers (never a byte string).
void push_key_field(std::vector<CborEntry>& entries, std::string_view key, const Bytes32& value);
void push_optional_key_field(std::vector<CborEntry>& entries, std::string_view key,
                             const std::optional<Bytes32>& value);
void push_optional_text_field(std::vector<CborEntry>& entries, std::string_view key,
                              const std::optional<std::string>& value);
void push_optional_u64_field(std::vector<CborEntry>& entries, std::string_view key,
                             const std::optional<std::uint64_t>& value);
void push_key_list_field(std::vector<CborEntry>& entries, std::string_view key, std::span<const Bytes32> values);
void push_string_list_field(std::vector<CborEntry>& entries, std::string_view key,
                            std::span<const std::string> values);
// "amount_minor": an unsigned integer below 2^64, else tag 2 over the big-endian bytes
// without leading zeros.
void push_amount_minor_field(std::vector<CborEntry>& entries, UInt128 amount);
// One element of an array being built: a 32-byte value as an array of 32 integers.
void push_key_element(std::vector<CborValue>& elements, const Bytes32& value);

// The tree form of a 128-bit unsigned amount (used by push_amount_minor_field).
[[nodiscard]] CborValue amount_value(UInt128 amount);

}  // namespace ruded::records
