// A parsed JSON text (RFC 8259) that keeps what a plain JSON tree loses: the entries of
// every object in document order, a key written twice included, and whether a number was
// written as an unsigned integer, with a minus sign, or with a fraction or exponent. The
// record decoders of json_record.hpp read from it and report a repeated field, and the
// first failure in the order the record asks for, exactly as the JSON text had them.
//
// The text is read strictly (one value, only white space around it, valid UTF-8, no lone
// surrogate escapes, no leading zeros) into one flat node array; nothing recurses, so deep
// nesting costs memory, not stack. Each value (and key) keeps the span of the text it was
// read from, so that a reader of a whole file can say where a value it refuses stands. The decoded characters are kept in wiping storage and
// the reader makes no other copy of them, so a text holding a secret (a passphrase among a
// command's arguments) leaves nothing behind once its document is gone; a failure's message
// names the fault and its place, never the text. A JsonView borrows its document, which
// must outlive it. Immutable once built; any number of threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/error/native_error.hpp"

namespace ruded::records {

class JsonDocument;
struct JsonEntry;

class JsonView {
 public:
  // Unsigned: a number without sign, fraction or exponent that fits 64 bits. Negative: one
  // with a minus sign and no fraction or exponent that fits 64 signed bits. Float: any
  // other number (a fraction, an exponent, "-0", or an integer beyond those ranges).
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is(Kind k) const { return kind() == k; }

  // Accessors; each requires the matching kind.
  [[nodiscard]] bool as_bool() const;
  [[nodiscard]] std::uint64_t as_unsigned() const;
  [[nodiscard]] std::int64_t as_negative() const;
  [[nodiscard]] double as_float() const;
  [[nodiscard]] std::string_view as_string() const;

  // The bytes of the text the value was read from, [begin, end): a string's or key's
  // quotes included, a container from its opening to its closing bracket.
  [[nodiscard]] std::size_t source_begin() const;
  [[nodiscard]] std::size_t source_end() const;

  // Elements of an array, or entries of an object (repeated keys counted).
  [[nodiscard]] std::size_t size() const;

  // The elements of an array, in order.
  [[nodiscard]] std::vector<JsonView> elements() const;
  // The entries of an object in document order, repeated keys included.
  [[nodiscard]] std::vector<JsonEntry> entries() const;
  // The value of the last entry under `key` (a later entry of a JSON object replaces an
  // earlier one for a lookup by name), or nullopt; requires an object.
  [[nodiscard]] std::optional<JsonView> member(std::string_view key) const;

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument* document, std::uint32_t index) : document_(document), index_(index) {}
  const JsonDocument* document_;
  std::uint32_t index_;
};

struct JsonEntry {
  std::string_view key;
  JsonView value;
  JsonView key_view;  // the key as a string value, for its place in the text
};

class JsonDocument {
 public:
  JsonDocument() = default;
  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // Parses one JSON text. A malformed text fails with NativeError::json carrying the
  // reader's message: the fault and its place ("expected `,` or `}` at line 1 column 9").
  [[nodiscard]] static Result<JsonDocument> parse(std::string_view text);

  [[nodiscard]] JsonView root() const { return JsonView(this, 0); }

 private:
  friend class JsonView;
  friend class JsonTextReader;
  struct Node {
    JsonView::Kind kind;
    bool is_key;              // an object key; its value's subtree follows it
    std::uint32_t count = 0;  // array elements or object entries
    std::uint32_t end = 0;    // index just behind this node's subtree
    std::uint32_t source_begin = 0;  // the span of the text it was read from
    std::uint32_t source_end = 0;
    std::uint64_t bits = 0;   // the number's or boolean's value
    std::uint32_t text_offset = 0;
    std::uint32_t text_size = 0;
  };
  std::vector<Node> nodes_;
  crypto::SecureBuffer text_;  // the decoded characters of every string and key, one after another
};

}  // namespace ruded::records
