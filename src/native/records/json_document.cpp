/*
 * Turns a JSON text into a flat array of nodes and answers questions about it through index-based
 * views. JsonDocument::parse runs one JsonTextReader, whose read() alternates between reading a
 * value that is due and closing the containers which that value ends. Nodes are appended in
 * document order, so a container's children follow it directly and its `end` index, filled in by
 * close(), tells a view where to jump to pass the subtree. Strings live in a shared text buffer
 * and nodes hold offsets into it. Failures travel up as an optional message, where an empty
 * optional means success.
 */
#include "native/records/json_document.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <limits>
#include <new>
#include <optional>

#include "native/encoding/hex_digit.hpp"
#include "native/text/unicode.hpp"

namespace ruded::records {

namespace {

// Node indices and `end` are 32-bit. Stopping one short of the maximum keeps the index just behind
// the last node representable.
constexpr std::size_t kMaxNodes = std::numeric_limits<std::uint32_t>::max() - 1;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number the double cannot hold is too large (rather than too small, which reads
// as zero): the power of ten of its first significant digit, plus its exponent, is >= 0.
bool too_large_for_double(std::string_view token) {
  std::size_t i = token.starts_with('-') ? 1 : 0;
  long long magnitude = 0;
  bool significant = false;
  long long before_point = 0;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0' || significant) {
      significant = true;
      ++before_point;
    }
  }
  if (significant) {
    // Leading zeros are not counted: 123.4 has three digits before the point, so its first digit
    // stands for 10^2 and magnitude is 2.
    magnitude = before_point - 1;
  } else if (i < token.size() && token[i] == '.') {
    long long position = 0;
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      ++position;
      if (token[i] != '0') {
        // In 0.001 the first significant digit is at position 3, which gives magnitude -3.
        magnitude = -position;
        break;
      }
    }
  }
  const std::size_t e = token.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool minus = j < token.size() && token[j] == '-';
    if (j < token.size() && (token[j] == '-' || token[j] == '+')) ++j;
    for (; j < token.size() && is_digit(token[j]); ++j) {
      // The cap keeps a very long exponent from overflowing: even 1'000'000'000 * 10 + 9 fits a
      // long long.
      exponent = std::min<long long>(exponent * 10 + (token[j] - '0'), 1'000'000'000);
    }
    if (minus) exponent = -exponent;
  }
  // 1e400 gives 0 + 400, too large; 1e-400 gives 0 - 400, which number() then reads as zero.
  return magnitude + exponent >= 0;
}

}  // namespace

// Reads one JSON text left to right into the document's node array, without recursion:
// the stack holds the containers still open. Each string's characters are decoded
// straight into the document's wiping text; nothing else holds them.
class JsonTextReader {
 public:
  JsonTextReader(std::string_view text, JsonDocument& document) : text_(text), document_(document) {}

  // Nothing on success; the failure's message otherwise.
  std::optional<std::string> read() {
    // Spans and text offsets are stored in 32 bits, so this check is what makes the narrowing
    // casts further down lossless.
    if (text_.size() > std::numeric_limits<std::uint32_t>::max()) return std::string(kTooLarge);
    document_.text_.reserve(text_.size());  // decoded text is never longer: no reallocation
    // Each turn reads one value. A non-empty container uses `continue` to go straight to its first
    // child; a scalar or an empty container uses `break` to reach the closing loop below.
    while (true) {
      // A value is due.
      skip_space();
      if (at_end()) return fault("EOF while parsing a value");
      std::optional<std::string> failed;
      switch (text_[pos_]) {
        case '{':
          ++pos_;
          if (!open(JsonView::Kind::Object)) return std::string(kTooLarge);
          skip_space();
          if (at_end()) return fault("EOF while parsing an object");
          // An empty object is closed here, since otherwise a key would be demanded. With a key,
          // key() stops behind the colon and the next turn reads the value.
          if (text_[pos_] != '}') {
            if (text_[pos_] != '"') return fault("key must be a string");
            if ((failed = key())) return failed;
            continue;
          }
          ++pos_;
          close();
          break;
        case '[':
          ++pos_;
          if (!open(JsonView::Kind::Array)) return std::string(kTooLarge);
          skip_space();
          if (at_end()) return fault("EOF while parsing a list");
          // The byte is left unread: the next turn takes it as the first element, so "[,1]" fails
          // there with "expected value".
          if (text_[pos_] != ']') continue;
          ++pos_;
          close();
          break;
        case '"':
          ++pos_;
          failed = string(false);
          break;
        case 't': failed = literal("true", JsonView::Kind::Bool, 1); break;
        case 'f': failed = literal("false", JsonView::Kind::Bool, 0); break;
        case 'n': failed = literal("null", JsonView::Kind::Null, 0); break;
        default:
          if (text_[pos_] != '-' && !is_digit(text_[pos_])) return fault("expected value");
          failed = number();
      }
      if (failed) return failed;
      // A value has ended: close the containers it ends, up to the next value due.
      bool value_due = false;
      // One value may end several containers: in "[[1]]" the 1 is followed by two closes, then the
      // empty stack and the end of the text finish the read.
      while (!value_due) {
        skip_space();
        if (open_.empty()) {
          if (!at_end()) return fault("trailing characters");
          return std::nullopt;
        }
        const bool in_object = document_.nodes_[open_.back()].kind == JsonView::Kind::Object;
        if (at_end()) return fault(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
        const char c = text_[pos_];
        if (c == (in_object ? '}' : ']')) {
          ++pos_;
          close();
          continue;
        }
        if (c != ',') return fault(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        skip_space();
        // Checked before the next value is due, because otherwise "[1,]" would be reported as a
        // missing value. A text that ends after an array's comma is left to the next turn, which
        // reports the end of input.
        if (!at_end() && text_[pos_] == (in_object ? '}' : ']')) return fault("trailing comma");
        if (in_object) {
          if (at_end()) return fault("EOF while parsing an object");
          if (text_[pos_] != '"') return fault("key must be a string");
          if ((failed = key())) return failed;
        }
        value_due = true;
      }
    }
  }

 private:
  static constexpr std::string_view kTooLarge = "JSON text too large";

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  void skip_space() {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }

  // The fault and where the reader stopped: line and column (in bytes) of the byte at
  // which it stopped, counted from 1; at the end of the text, the column after the last.
  [[nodiscard]] std::string fault(std::string_view what) const {
    const std::size_t end = std::min(pos_, text_.size());
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + end, '\n'));
    const std::size_t newline = text_.rfind('\n', end == 0 ? 0 : end - 1);
    const std::size_t line_start = (newline == std::string_view::npos || newline >= end) ? 0 : newline + 1;
    return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start + 1);
  }

  bool add(JsonDocument::Node node) {
    // The limit is tested before the parent's count changes, so a refused node is not counted.
    if (document_.nodes_.size() >= kMaxNodes) return false;
    // A value counts towards its container; a key only announces the value after it.
    if (!node.is_key && !open_.empty()) ++document_.nodes_[open_.back()].count;
    document_.nodes_.push_back(node);
    return true;
  }
  // A scalar read from text_[begin, pos_).
  std::optional<std::string> leaf(JsonView::Kind kind, std::uint64_t bits, std::size_t begin) {
    JsonDocument::Node node{kind, false};
    node.bits = bits;
    node.source_begin = static_cast<std::uint32_t>(begin);
    node.source_end = static_cast<std::uint32_t>(pos_);
    // A leaf is its own whole subtree: at index 3 its end is 4.
    node.end = static_cast<std::uint32_t>(document_.nodes_.size() + 1);
    if (!add(node)) return std::string(kTooLarge);
    return std::nullopt;
  }
  // A container whose opening bracket the reader has just passed.
  bool open(JsonView::Kind kind) {
    // Taken before add(), which places the node at exactly this index. The node's end stays 0
    // until close() fills it in.
    const std::size_t index = document_.nodes_.size();
    JsonDocument::Node node{kind, false};
    node.source_begin = static_cast<std::uint32_t>(pos_ - 1);
    if (!add(node)) return false;
    open_.push_back(static_cast<std::uint32_t>(index));
    return true;
  }
  // The caller must have stepped over the closing bracket first, since source_end is taken from
  // pos_. For "[1,2]" the array is node 0 and gets end 3 and source_end 5; an empty container gets
  // its own index plus one.
  void close() {
    assert(!open_.empty());
    document_.nodes_[open_.back()].end = static_cast<std::uint32_t>(document_.nodes_.size());
    document_.nodes_[open_.back()].source_end = static_cast<std::uint32_t>(pos_);  // past its closing bracket
    open_.pop_back();
  }

  std::optional<std::string> literal(std::string_view word, JsonView::Kind kind, std::uint64_t bits) {
    // substr shortens itself near the end of the text, so a cut-off word simply differs. Only the
    // word itself is compared: "truex" passes here and fails in read() at the x.
    if (text_.substr(pos_, word.size()) != word) return fault("invalid literal");
    const std::size_t begin = pos_;
    pos_ += word.size();
    return leaf(kind, bits, begin);
  }

  // An object's key (at its opening quote) and the colon after it.
  std::optional<std::string> key() {
    ++pos_;
    if (auto failed = string(true)) return failed;
    skip_space();
    if (at_end()) return fault("EOF while parsing an object");
    if (text_[pos_] != ':') return fault("expected `:`");
    ++pos_;
    return std::nullopt;
  }

  // Four hex digits of a \u escape.
  std::optional<char32_t> hex4() {
    // pos_ never exceeds the text size here, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return std::nullopt;
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = encoding::hex_digit_value(text_[pos_ + static_cast<std::size_t>(i)]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    // Moves only once all four digits are valid, so a bad escape is reported at its first hex
    // digit.
    pos_ += 4;
    return unit;
  }

  // Encodes one code point as UTF-8: U+00E9 becomes C3 A9. Surrogates must not arrive here;
  // string() combines pairs and refuses lone ones.
  void append_scalar(char32_t c) {
    std::uint8_t bytes[4];
    std::size_t n = 0;
    if (c < 0x80) {
      bytes[n++] = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
      bytes[n++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes[n++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
      bytes[n++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
    document_.text_.append(ByteView(bytes, n));
    // The local array holds decoded text that may be secret, so it is cleared before the stack
    // space is reused.
    crypto::wipe(bytes, sizeof bytes);
  }

  // The rest of a string after its opening quote, decoded into the document's text.
  std::optional<std::string> string(bool is_key) {
    crypto::SecureBuffer& out = document_.text_;
    const std::size_t start = out.size();
    // The caller has already passed the opening quote, and the node's span has to include it.
    const std::size_t quote = pos_ - 1;
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters.
        const auto b = static_cast<unsigned char>(text_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      // Plain ASCII is copied a run at a time; only the byte that stopped the run needs a decision
      // below.
      out.append(as_bytes(text_.substr(pos_, run - pos_)));
      pos_ = run;
      if (at_end()) return fault("EOF while parsing a string");
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        break;
      }
      if (b < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (b >= 0x80) {
        std::size_t next = pos_;
        if (!text::decode_scalar(text_, next)) return fault("invalid UTF-8 in a string");
        // A valid multi-byte sequence is copied as it stands, so nothing is re-encoded.
        out.append(as_bytes(text_.substr(pos_, next - pos_)));
        pos_ = next;
        continue;
      }
      ++pos_;  // the reverse solidus
      if (at_end()) return fault("EOF while parsing a string");
      const char escape = text_[pos_++];
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return fault("invalid escape");
          char32_t scalar = *unit;
          if (scalar >= 0xDC00 && scalar <= 0xDFFF) return fault("lone trailing surrogate in hex escape");
          if (scalar >= 0xD800 && scalar <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fault("lone leading surrogate in hex escape");
            pos_ += 2;
            auto low = hex4();
            if (!low) return fault("invalid escape");
            if (*low < 0xDC00 || *low > 0xDFFF) return fault("lone leading surrogate in hex escape");
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_scalar(scalar);
          break;
        }
        default: return fault("invalid escape");
      }
    }
    // The node is added only after the closing quote, so a failed string leaves no node behind. An
    // empty string gets a node with text_size 0.
    JsonDocument::Node node{JsonView::Kind::String, is_key};
    node.text_offset = static_cast<std::uint32_t>(start);
    node.text_size = static_cast<std::uint32_t>(out.size() - start);
    node.source_begin = static_cast<std::uint32_t>(quote);
    node.source_end = static_cast<std::uint32_t>(pos_);
    node.end = static_cast<std::uint32_t>(document_.nodes_.size() + 1);
    if (!add(node)) return std::string(kTooLarge);
    return std::nullopt;
  }

  // A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<std::string> number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    const auto digits = [this] {
      const std::size_t first = pos_;
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
      return pos_ > first;
    };
    if (at_end() || !is_digit(text_[pos_])) return fault("invalid number");
    // A leading zero must stand alone, so "01" fails at the 1 while "0", "0.5" and "0e1" go on.
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(text_[pos_])) return fault("invalid number");
    } else {
      // The result can be ignored because the first digit has just been checked.
      digits();
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      // A fraction or exponent makes the number a Float whatever its value: 1.0 and 1e2 do not
      // become integers.
      integral = false;
      ++pos_;
      if (!digits()) return fault("invalid number");
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return fault("invalid number");
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    // Integers within 64 bits keep their kind; "-0" and wider integers read as floats.
    if (integral && !negative) {
      std::uint64_t value = 0;
      // 18446744073709551615 still fits; one more is out of range and falls through to the double
      // below.
      if (std::from_chars(first, last, value).ec == std::errc()) return leaf(JsonView::Kind::Unsigned, value, start);
    } else if (integral && token != "-0") {
      // "-0" is kept out because an integer would lose its sign. -9223372036854775808 is the
      // lowest value that stays Negative.
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        return leaf(JsonView::Kind::Negative, static_cast<std::uint64_t>(value), start);
      }
    }
    double value = 0;
    const auto parsed = std::from_chars(first, last, value);
    // from_chars reports overflow and underflow with the same code and leaves value unset, so the
    // token itself decides. An underflow keeps its sign: -1e-400 becomes -0.0.
    if (parsed.ec == std::errc::result_out_of_range) {
      if (too_large_for_double(token)) return fault("number out of range");
      value = negative ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc() || parsed.ptr != last) {
      return fault("invalid number");
    }
    // The bit pattern is stored unchanged, so as_float() gets back the exact double, including the
    // sign of zero.
    return leaf(JsonView::Kind::Float, std::bit_cast<std::uint64_t>(value), start);
  }

  std::string_view text_;
  JsonDocument& document_;
  std::size_t pos_ = 0;
  // Indices of the open containers, innermost last. Pointers would dangle when nodes_ grows.
  std::vector<std::uint32_t> open_;
};

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument document;
  try {
    // The reader writes directly into `document`, so on failure the partly filled document is
    // dropped and only the message leaves.
    if (auto failed = JsonTextReader(text, document).read()) return fail(NativeError::json(std::move(*failed)));
  } catch (const std::bad_alloc& e) {
    return fail(NativeError::json(e.what()));
  }
  return document;
}

// A view is the document's address plus a node index. Take views after the document has reached
// its final place, because moving it does not update them.
JsonView::Kind JsonView::kind() const { return document_->nodes_[index_].kind; }

bool JsonView::as_bool() const {
  // The kind checks in these accessors are asserts and vanish under NDEBUG, so callers must test
  // the kind first.
  assert(is(Kind::Bool));
  return document_->nodes_[index_].bits != 0;
}

std::uint64_t JsonView::as_unsigned() const {
  assert(is(Kind::Unsigned));
  return document_->nodes_[index_].bits;
}

std::int64_t JsonView::as_negative() const {
  assert(is(Kind::Negative));
  return static_cast<std::int64_t>(document_->nodes_[index_].bits);
}

double JsonView::as_float() const {
  assert(is(Kind::Float));
  return std::bit_cast<double>(document_->nodes_[index_].bits);
}

std::string_view JsonView::as_string() const {
  const auto& node = document_->nodes_[index_];
  assert(node.kind == Kind::String);
  // Points into the document's own buffer; copy the characters if they must outlive it.
  return document_->text_.text_view().substr(node.text_offset, node.text_size);
}

std::size_t JsonView::source_begin() const { return document_->nodes_[index_].source_begin; }

std::size_t JsonView::source_end() const { return document_->nodes_[index_].source_end; }

// Only containers are counted, so this is 0 for scalars and is not a string's length.
std::size_t JsonView::size() const { return document_->nodes_[index_].count; }

std::vector<JsonView> JsonView::elements() const {
  assert(is(Kind::Array));
  std::vector<JsonView> out;
  out.reserve(size());
  const auto& nodes = document_->nodes_;
  // Jumping to each child's end skips its descendants. In [[1,2],3] the inner array is node 1 with
  // end 4, so the walk visits 1 and 4 and stops at 5.
  for (std::uint32_t i = index_ + 1; i < nodes[index_].end; i = nodes[i].end) out.push_back(JsonView(document_, i));
  return out;
}

std::vector<JsonEntry> JsonView::entries() const {
  assert(is(Kind::Object));
  std::vector<JsonEntry> out;
  out.reserve(size());
  const auto& nodes = document_->nodes_;
  for (std::uint32_t i = index_ + 1; i < nodes[index_].end;) {
    const JsonView key(document_, i);
    const std::uint32_t value = i + 1;  // a key node has no subtree of its own
    out.push_back({key.as_string(), JsonView(document_, value), key});
    // In {"a":[1],"b":2} the value of "a" is node 2 with end 4, which is the key "b".
    i = nodes[value].end;
  }
  return out;
}

std::optional<JsonView> JsonView::member(std::string_view key) const {
  std::optional<JsonView> found;
  // There is no early exit, so the last match wins. Each call builds the full entry list; for
  // several lookups, call entries() once.
  for (const JsonEntry& entry : entries()) {
    if (entry.key == key) found = entry.value;
  }
  return found;
}

}  // namespace ruded::records
