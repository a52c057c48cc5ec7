/*
 * Turns bencoded bytes into a BValue tree and a tree back into bytes. decode_bencode runs a
 * one-use Decoder over the input: next() reads the value at position_ and calls itself for list
 * items and dictionary values, while integer() also reads the length prefix for string(). The
 * first error ends the decoding and the partly built tree is dropped. encode_into walks a tree the
 * same way and appends to one output string.
 */
#include "native/data_plane/dht/bencode.hpp"

#include <charconv>
#include <limits>

namespace ruded::data_plane::dht {
namespace {

// Holds a view of the input, which must outlive the decoder; the strings it produces are copies,
// so the resulting tree does not depend on the input.
class Decoder {
 public:
  explicit Decoder(ByteView input) : text_(as_text(input)) {}

  Result<BValue> document() {
    // Values are built in place: GCC 12 misreads moves of the recursive variant through
    // std::expected as uses of uninitialised members.
    Result<BValue> root(std::in_place);
    if (auto read = next(0, *root); !read) return std::unexpected(std::move(read.error()));
    if (position_ != text_.size()) return fail_protocol("bencode has bytes after its value");
    return root;
  }

 private:
  // Reads one value at position_ into `out` and leaves position_ just past it. On failure `out`
  // may be half filled.
  Result<void> next(std::size_t depth, BValue& out) {
    if (position_ >= text_.size()) return fail_protocol("bencode ends early");
    const char lead = text_[position_];
    if (lead == 'i') {
      ++position_;
      auto number = integer('e');
      if (!number) return std::unexpected(std::move(number.error()));
      out.value = *number;
      return {};
    }
    // The digit is not consumed here, because it is the first digit of the length that string()
    // reads.
    if (lead >= '0' && lead <= '9') {
      auto& bytes = out.value.emplace<std::string>();
      return string(bytes);
    }
    if (lead != 'l' && lead != 'd') return fail_protocol("bencode has an unknown value type");
    // Bounds the recursion, and with it the stack a hostile input can use up. The outermost
    // container has depth 0, so 32 nested containers pass and the 33rd, at depth 32, is refused;
    // integers and strings at depth 32 still pass.
    if (depth >= kMaxBencodeDepth) return fail_protocol("bencode nests too deeply");
    ++position_;
    if (lead == 'l') {
      auto& list = out.value.emplace<BList>();
      // At the end of the input at_end_marker() is false, so a list without its 'e' goes on to
      // next(), which reports the early end.
      while (!at_end_marker()) {
        if (auto read = next(depth + 1, list.emplace_back()); !read) return read;
      }
      ++position_;
      return {};
    }
    auto& dict = out.value.emplace<BDict>();
    while (!at_end_marker()) {
      if (position_ >= text_.size() || text_[position_] < '0' || text_[position_] > '9') {
        return fail_protocol("bencode dictionary key is not a string");
      }
      std::string key;
      if (auto read = string(key); !read) return read;
      // The slot is made before its value is read, so a duplicate key is refused before its value
      // is parsed. Map entries stay in place, so `slot` remains valid through the recursion.
      auto [slot, fresh] = dict.try_emplace(std::move(key));
      if (!fresh) return fail_protocol("bencode dictionary has a duplicate key");
      if (auto read = next(depth + 1, slot->second); !read) return read;
    }
    ++position_;
    return {};
  }

  bool at_end_marker() const { return position_ < text_.size() && text_[position_] == 'e'; }

  // Digits up to `terminator`, which is consumed: an optional '-' only for integers, no
  // leading zeros, no "-0", no overflow.
  Result<std::int64_t> integer(char terminator) {
    const auto end = text_.find(terminator, position_);
    if (end == std::string_view::npos) return fail_protocol("bencode ends early");
    const std::string_view digits = text_.substr(position_, end - position_);
    const bool negative = !digits.empty() && digits[0] == '-';
    const std::string_view magnitude = negative ? digits.substr(1) : digits;
    // A '-' is accepted for 'e' only, so a string length is never negative and string() can cast
    // it to unsigned.
    if (magnitude.empty() || (negative && terminator != 'e')) return fail_protocol("bencode has a malformed number");
    for (const char c : magnitude) {
      if (c < '0' || c > '9') return fail_protocol("bencode has a malformed number");
    }
    if (magnitude.size() > 1 && magnitude[0] == '0') return fail_protocol("bencode number has a leading zero");
    if (negative && magnitude == "0") return fail_protocol("bencode has negative zero");
    std::int64_t value = 0;
    // Parses `digits`, sign included, so that the lowest int64 fits, whose magnitude alone would
    // overflow. For "i-42e" the digits are "-42", the magnitude checked above is "42", and
    // position_ ends after the 'e'.
    const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || rest != digits.data() + digits.size()) {
      return fail_protocol("bencode number is out of range");
    }
    position_ = end + 1;
    return value;
  }

  Result<void> string(std::string& bytes) {
    auto length = integer(':');
    if (!length) return std::unexpected(std::move(length.error()));
    // Compares with the bytes left instead of adding to position_, which could wrap for a huge
    // length. With "5:spam", position_ is 2 after the colon and 4 bytes remain, so 5 is refused.
    if (static_cast<std::uint64_t>(*length) > text_.size() - position_) return fail_protocol("bencode ends early");
    bytes.assign(text_.substr(position_, static_cast<std::size_t>(*length)));
    position_ += static_cast<std::size_t>(*length);
    return {};
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// Dictionary entries come out in the map's order, which compares keys as raw bytes: b = 1 and a =
// "xy" give "d1:a2:xy1:bi1ee". Input with unsorted keys therefore does not encode back to the same
// bytes.
void encode_into(const BValue& value, std::string& out) {
  if (const auto* number = value.integer()) {
    out += 'i';
    out += std::to_string(*number);
    out += 'e';
  } else if (const auto* bytes = value.bytes()) {
    out += std::to_string(bytes->size());
    out += ':';
    out += *bytes;
  } else if (const auto* list = value.list()) {
    out += 'l';
    for (const auto& item : *list) encode_into(item, out);
    out += 'e';
  } else {
    out += 'd';
    for (const auto& [key, item] : *value.dict()) {
      out += std::to_string(key.size());
      out += ':';
      out += key;
      encode_into(item, out);
    }
    out += 'e';
  }
}

}  // namespace

// The pointer leads into this value's own map and dangles once that entry or the dictionary goes.
// The lookup takes a string_view without building a string, thanks to the map's std::less<>.
const BValue* BValue::find(std::string_view key) const {
  const auto* members = dict();
  if (members == nullptr) return nullptr;
  const auto it = members->find(key);
  return it == members->end() ? nullptr : &it->second;
}

// Null means either that the member is missing or that it has another type; callers cannot tell
// which.
const std::string* BValue::find_bytes(std::string_view key) const {
  const auto* member = find(key);
  return member == nullptr ? nullptr : member->bytes();
}

const std::int64_t* BValue::find_integer(std::string_view key) const {
  const auto* member = find(key);
  return member == nullptr ? nullptr : member->integer();
}

Result<BValue> decode_bencode(ByteView input) { return Decoder(input).document(); }

std::string encode_bencode(const BValue& value) {
  std::string out;
  encode_into(value, out);
  return out;
}

}  // namespace ruded::data_plane::dht
