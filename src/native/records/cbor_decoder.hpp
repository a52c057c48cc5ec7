// The pull decoder every record decoder reads from, its error value and its readers of
// single items (heads, integers, texts, byte buffers, 32-byte values, booleans, skipping,
// whole value trees). The readers are tolerant: tags in front of items are dropped,
// indefinite lengths, longer heads than needed and byte strings for 32-byte values are
// accepted; where input must be canonical, the caller re-encodes and compares
// (canonical.hpp), so none of these forms gets past it. format.md lists every message.
//
// A RecordDecoder borrows its input, which must outlive it; it is used by one thread at a
// time and is not used again after an error.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/records/cbor_value.hpp"

namespace ruded::records {

// One item head (RFC 8949 section 3). `argument` is the value of an integer head (for a
// negative integer the encoded argument n of the value -1 - n), a tag number, or the
// length of a definite string, array or map.
struct CborHeader {
  enum class Type : std::uint8_t { Positive, Negative, Float, Simple, Tag, Break, Bytes, Text, Array, Map };
  Type type = Type::Simple;
  bool indefinite = false;
  std::uint8_t simple = 0;  // Simple: the simple value (20 false, 21 true, 22 null, 23 undefined)
  std::uint8_t length = 0;  // bytes the head occupies in the input
  std::uint64_t argument = 0;
  double float_value = 0;

  [[nodiscard]] bool is(Type t) const { return type == t; }
  [[nodiscard]] bool is_null_or_undefined() const { return type == Type::Simple && (simple == 22 || simple == 23); }
};

// The decode error: the input ended inside an item (Io), the input is not well-formed at
// an offset (Syntax), a well-formed item does not fit what was expected (Semantic, with
// a message and, for "expected bool" only, an offset), or nesting is too deep.
class CborDecodeError {
 public:
  enum class Kind : std::uint8_t { Io, Syntax, Semantic, RecursionLimitExceeded };

  [[nodiscard]] static CborDecodeError io() { return {Kind::Io, std::nullopt, {}}; }
  [[nodiscard]] static CborDecodeError syntax(std::size_t offset) { return {Kind::Syntax, offset, {}}; }
  [[nodiscard]] static CborDecodeError semantic(std::string message, std::optional<std::size_t> offset = std::nullopt) {
    return {Kind::Semantic, offset, std::move(message)};
  }
  [[nodiscard]] static CborDecodeError recursion_limit_exceeded() {
    return {Kind::RecursionLimitExceeded, std::nullopt, {}};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::optional<std::size_t> offset() const { return offset_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  // The text form that follows "CBOR decoding: ": Io(Error { kind: UnexpectedEof, message:
  // "failed to fill whole buffer" }), Syntax(17), Semantic(None, "missing field `kind`"),
  // Semantic(Some(4), "expected bool"), RecursionLimitExceeded.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const CborDecodeError&, const CborDecodeError&) = default;

 private:
  CborDecodeError(Kind kind, std::optional<std::size_t> offset, std::string message)
      : kind_(kind), offset_(offset), message_(std::move(message)) {}

  Kind kind_;
  std::optional<std::size_t> offset_;
  std::string message_;
};

template <class T>
using Decoded = std::expected<T, CborDecodeError>;
using DecodeStatus = std::expected<void, CborDecodeError>;

[[nodiscard]] inline std::unexpected<CborDecodeError> decode_failure(CborDecodeError error) {
  return std::unexpected<CborDecodeError>(std::move(error));
}

class RecordDecoder {
 public:
  // Keys, variant names and the texts of identifiers are at most this long; longer ones
  // are refused as an invalid type. (The input is in memory, so they are compared where
  // they stand rather than copied into a buffer of this size.)
  static constexpr std::size_t kScratchSize = 4096;
  static constexpr std::uint32_t kDepthBudget = 256;
  // Room reserved ahead of the elements of a list or map: never more than this many bytes.
  static constexpr std::size_t kMaxReserveBytes = 1024 * 1024;

  explicit RecordDecoder(ByteView input) : input_(input) {}
  RecordDecoder(Bytes&&) = delete;  // the input is borrowed: a temporary would not outlive the decoder

  // Bytes consumed so far; a pushed-back head counts as not consumed.
  [[nodiscard]] std::size_t offset() const { return pos_ - (pushed_ ? pushed_->length : 0); }
  [[nodiscard]] std::size_t remaining() const { return input_.size() - pos_; }
  [[nodiscard]] std::uint32_t depth_left() const { return depth_left_; }

  // The next head (pull_cbor_header), or the one pushed back.
  [[nodiscard]] Decoded<CborHeader> pull() {
    if (pushed_) {
      const CborHeader h = *pushed_;
      pushed_.reset();
      return h;
    }
    return parse_head();
  }
  // Puts one head back; the next pull returns it. At most one may be held.
  void push(const CborHeader& header);

  // Takes one level of the depth budget, or fails with the nesting error.
  [[nodiscard]] DecodeStatus enter() {
    if (depth_left_ == 0) return decode_failure(CborDecodeError::recursion_limit_exceeded());
    --depth_left_;
    return {};
  }
  void leave() { ++depth_left_; }

  // How many elements of `element_size` bytes to reserve for a declared `count`: never more
  // than 1 MiB, and never more than the bytes left in the input (each element takes at
  // least one), so a hostile count, even in nested lists, costs nothing ahead of its data.
  [[nodiscard]] std::size_t reserve_ahead(std::uint64_t count, std::size_t element_size,
                                          std::size_t max_bytes = kMaxReserveBytes) const {
    std::uint64_t n = count < remaining() ? count : remaining();
    const std::uint64_t cap = max_bytes / element_size;
    return static_cast<std::size_t>(n < cap ? n : cap);
  }

  // The initial byte of the next head, or -1 at the end of the input or while a head is held
  // pushed back; nothing is consumed. With consume(), the tree reader's path for one-byte
  // heads (small integers, short keys and texts), which need no CborHeader.
  [[nodiscard]] int peek_initial() const { return pushed_ || pos_ >= input_.size() ? -1 : input_[pos_]; }
  // Consumes `n` bytes that the caller has seen are there.
  void consume(std::size_t n) {
    assert(!pushed_ && n <= remaining());
    pos_ += n;
  }

  // Consumes `n` raw bytes (the content of a string), or fails with the input error.
  [[nodiscard]] Decoded<ByteView> take(std::uint64_t n);

  // Fast path for arrays of bytes: reads up to `n` items that are unsigned integers
  // 0..255 in the one- or two-byte head form, stopping at any other item (left unread);
  // returns how many were read. Nothing is held pushed back when it is called.
  [[nodiscard]] std::size_t read_small_unsigned(std::uint8_t* out, std::size_t n);

 private:
  [[nodiscard]] Decoded<CborHeader> parse_head();

  ByteView input_;
  std::size_t pos_ = 0;
  std::optional<CborHeader> pushed_;
  std::uint32_t depth_left_ = kDepthBudget;
};

// ---- messages ----------------------------------------------------------------------------

// The word for a head in "invalid type: <word>, expected …" ("integer `7`", "sequence", …).
[[nodiscard]] std::string describe_header(const CborHeader& header);
// "invalid type: <word>, expected <expected>".
[[nodiscard]] CborDecodeError invalid_type(const CborHeader& header, std::string_view expected);
[[nodiscard]] CborDecodeError invalid_type_text(std::string_view found, std::string_view expected);
[[nodiscard]] CborDecodeError invalid_value_integer(std::uint64_t value, std::string_view expected);
[[nodiscard]] CborDecodeError invalid_length(std::uint64_t length, std::string_view expected);
[[nodiscard]] CborDecodeError missing_field_error(std::string_view name);
[[nodiscard]] CborDecodeError duplicate_field_error(std::string_view name);
// "unknown field `<key>`, expected one of `a`, `b`, …" (or "expected `a` or `b`", "expected
// `a`", "there are no fields"); the key is shown with invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] CborDecodeError unknown_field_error(std::string_view key, std::span<const std::string_view> names);
[[nodiscard]] CborDecodeError unknown_variant_error(std::string_view name, std::span<const std::string_view> names);
// The quoted form of a text in messages and in the decode error's rendering: double quote
// and backslash escaped, \t \r \n \0 by name, other control characters as \u{…}.
[[nodiscard]] std::string debug_quote(std::string_view text);
// Decimal text of 128-bit integers and the float form of messages ("1.0", "NaN", "-inf").
[[nodiscard]] std::string decimal(UInt128 value);
[[nodiscard]] std::string signed_decimal(bool negative, UInt128 magnitude);
[[nodiscard]] std::string float_text(double value);

// ---- readers -----------------------------------------------------------------------------

[[nodiscard]] inline Decoded<CborHeader> pull_cbor_header(RecordDecoder& d) { return d.pull(); }
// The next head that is not a tag; tags in front are dropped.
[[nodiscard]] Decoded<CborHeader> pull_skipping_tags(RecordDecoder& d);

// An integer as sign and magnitude: (false, n) for n, (true, n) for -1 - n. Drops tags other
// than 2 and 3, which mark bignums of at most 16 significant bytes.
struct CborInteger {
  bool negative = false;
  UInt128 magnitude = 0;
};
[[nodiscard]] Decoded<CborInteger> decode_cbor_integer(RecordDecoder& d);
[[nodiscard]] Decoded<std::uint64_t> decode_cbor_u64(RecordDecoder& d);
[[nodiscard]] Decoded<std::uint32_t> decode_cbor_u32(RecordDecoder& d);
[[nodiscard]] Decoded<std::uint16_t> decode_cbor_u16(RecordDecoder& d);
[[nodiscard]] Decoded<std::uint8_t> decode_cbor_u8(RecordDecoder& d);
// An unsigned 128-bit amount: any non-negative integer up to 2^128 - 1.
[[nodiscard]] Decoded<UInt128> decode_cbor_u128(RecordDecoder& d);

// A text string (definite or indefinite) of valid UTF-8.
[[nodiscard]] DecodeStatus decode_cbor_text_into(RecordDecoder& d, std::string& out);
[[nodiscard]] Decoded<std::string> decode_cbor_text(RecordDecoder& d);
// A byte-string field: a byte string (definite or indefinite) or an array of integers 0..255.
[[nodiscard]] DecodeStatus decode_cbor_byte_buf_into(RecordDecoder& d, Bytes& out);
[[nodiscard]] Decoded<Bytes> decode_cbor_byte_buf(RecordDecoder& d);
// A 32-byte value: an array of exactly 32 integers 0..255, or a byte string of 32 bytes.
[[nodiscard]] DecodeStatus decode_cbor_key_into(RecordDecoder& d, std::span<std::uint8_t, 32> out);
[[nodiscard]] Decoded<Bytes32> decode_cbor_key(RecordDecoder& d);
// false or true after tags; anything else fails with "expected bool" at the item's offset.
[[nodiscard]] Decoded<bool> decode_cbor_bool(RecordDecoder& d);

// A map key or variant name: after tags, a text or byte string of definite length of at
// most kScratchSize bytes; a text key must be valid UTF-8. `bytes` points into the input.
struct CborIdentifier {
  std::string_view bytes;
  bool is_text = true;
};
[[nodiscard]] Decoded<CborIdentifier> decode_cbor_identifier(RecordDecoder& d);

// Passes over one whole item of any kind; arrays and maps take depth levels.
[[nodiscard]] DecodeStatus skip_cbor_value(RecordDecoder& d);

// Reads the rest of a byte or text string whose head `h` was pulled: definite, or the
// chunks of an indefinite one (a chunk may itself be indefinite). Text chunks are checked
// for UTF-8 one by one. Calls `on_piece(ByteView)` for each piece; when it returns false
// reading stops there (the caller has found its own error).
template <class OnPiece>
[[nodiscard]] DecodeStatus read_string_pieces(RecordDecoder& d, const CborHeader& h, std::size_t head_offset,
                                              OnPiece&& on_piece);
[[nodiscard]] bool valid_text_piece(ByteView piece);

// The description of an item read as "any item" and then refused by its receiver
// ("string \"abc\"", "byte array", "Option value", "enum", …); consumes what it reads.
[[nodiscard]] Decoded<std::string> describe_any_item(RecordDecoder& d, const CborHeader& h);

// A whole value tree. Every array, map and tag takes a depth level; bignums (tag 2 or 3
// over a byte string) that fit 128 signed bits become integers; undefined and the other
// simple values are refused, as the tree has no kind for them.
[[nodiscard]] Decoded<CborValue> decode_cbor_value(RecordDecoder& d);

// Reads the items of an array or map whose head `h` was pulled: `each()` reads one element
// (or one entry) at a time, `argument` times or, for an indefinite length, up to the break.
template <class Each>
[[nodiscard]] DecodeStatus read_items(RecordDecoder& d, const CborHeader& h, Each&& each);

// ---- template definitions ------------------------------------------------------------------

template <class Each>
DecodeStatus read_items(RecordDecoder& d, const CborHeader& h, Each&& each) {
  if (!h.indefinite) {
    for (std::uint64_t i = 0; i < h.argument; ++i) {
      if (auto s = each(); !s) return s;
    }
    return {};
  }
  while (true) {
    auto next = d.pull();
    if (!next) return decode_failure(std::move(next.error()));
    if (next->is(CborHeader::Type::Break)) return {};
    d.push(*next);
    if (auto s = each(); !s) return s;
  }
}

template <class OnPiece>
DecodeStatus read_string_pieces(RecordDecoder& d, const CborHeader& h, std::size_t head_offset, OnPiece&& on_piece) {
  const bool text = h.is(CborHeader::Type::Text);
  if (!h.indefinite) {
    auto piece = d.take(h.argument);
    if (!piece) return decode_failure(std::move(piece.error()));
    if (text && !valid_text_piece(*piece)) return decode_failure(CborDecodeError::syntax(head_offset));
    on_piece(*piece);
    return {};
  }
  // Chunks up to the matching break; nested indefinite chunks open further levels, which
  // are counted rather than recursed into.
  std::uint64_t open = 1;
  while (open > 0) {
    const std::size_t chunk_offset = d.offset();
    auto chunk = d.pull();
    if (!chunk) return decode_failure(std::move(chunk.error()));
    if (chunk->is(CborHeader::Type::Break)) {
      --open;
      continue;
    }
    if (chunk->type != h.type) return decode_failure(CborDecodeError::syntax(chunk_offset));
    if (chunk->indefinite) {
      ++open;
      continue;
    }
    auto piece = d.take(chunk->argument);
    if (!piece) return decode_failure(std::move(piece.error()));
    if (text && !valid_text_piece(*piece)) return decode_failure(CborDecodeError::syntax(chunk_offset));
    if (!on_piece(*piece)) return {};
  }
  return {};
}

}  // namespace ruded::records
