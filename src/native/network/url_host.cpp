// The URL Standard's host parser (section 3.5) with its IPv4 and IPv6 parsers and
// serialisers, and domain to ASCII over ICU's UTS #46.
#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "native/encoding/hex_digit.hpp"
#include "native/network/detail/url_parts.hpp"
#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"

namespace ruded::network::detail {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_forbidden_host_code_point(char c) {
  // The length 17 is passed by hand because the list begins with a NUL, at which a view built from
  // the pointer alone would stop, leaving the set empty.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// Larger than any part an IPv4 address admits; parts saturate here instead of overflowing.
constexpr std::uint64_t kIpv4PartCeiling = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x"/"0X" hexadecimal, or octal after a leading "0".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is no number, so "1..2" is refused. A bare "0x" is not empty here: its prefix is
  // dropped, the loop runs no turn and it reads as 0.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0" alone is too short for either prefix and stays decimal; "010" reads as 8, and "08" fails
  // because 8 is no octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(encoding::hex_digit_value(c));
    } else if (radix != 16 && c >= '0' && c < static_cast<char>('0' + radix)) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // At most 2^40 enters the next turn, so value * 16 + 15 stays far below 2^64. A clamped part
    // still exceeds the limits parse_ipv4 sets, the largest being 2^32.
    value = std::min(value * radix + digit, kIpv4PartCeiling);
  }
  return value;
}

// Gives at least one part even for empty text, so callers may use back() unchecked; "a." gives "a"
// and "". The parts are views into the caller's characters and must not outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// "Ends in a number": the last label (a final empty one ignored) is all digits, or reads
// as an IPv4 number; then the host must be an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  }
  // The last part fills all the bytes the earlier ones leave: "127.1" has two parts, so the last
  // may use 24 bits, and the sum is 1 + (127 << 24) = 0x7F000001.
  const std::size_t last_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return std::unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  const auto failure = std::unexpected(UrlError::InvalidIpv6Address);
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto eof = [&] { return p >= input.size(); };
  // A leading colon is valid only as "::". piece moves on by one since the "::" stands for at
  // least one zero piece, and compress marks the piece after it.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (!eof()) {
    if (piece == 8) return failure;
    if (at(p) == ':') {
      if (compress) return failure;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(encoding::hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof()) {
      if (length == 0) return failure;
      // The digits just read as hexadecimal belong to a decimal part, so they are given back and
      // read again. The IPv4 tail fills two pieces, hence piece may be 6 at most.
      p -= length;
      if (piece > 6) return failure;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return failure;
          }
        }
        if (eof() || !is_ascii_digit(at(p))) return failure;
        while (!eof() && is_ascii_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure;
          ++p;
        }
        // Two decimal parts share one piece: for 127.0 it goes from 0 to 0x7F, then 0x7F * 0x100 +
        // 0 = 0x7F00. This relies on address starting zeroed.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure;
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) return failure;
    } else if (!eof()) {
      return failure;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last first, and leaves zeros in the gap. For
    // "1::2" piece is 3 and compress 2, so one swap takes the 2 from index 2 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure;
  }
  return address;
}

// UTS #46 with the Standard's flags: CheckBidi and CheckJoiners on, nontransitional,
// UseSTD3ASCIIRules off. CheckHyphens and VerifyDnsLength are off, so ICU's hyphen and
// length findings (which it always reports) are not failures here.
const icu::IDNA* uts46() {
  // Built once, on first use, and then shared. If ICU cannot make it, the null is kept too, and
  // each domain that needs ICU is refused from then on.
  static const std::unique_ptr<icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return instance.get();
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One such label, in either letter case, sends the whole domain through ICU, since lower-casing
// alone would not check the Punycode in it.
bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && std::ranges::none_of(split_on_dots(domain), starts_with_ace_prefix)) {
    // The Standard's shortcut: for such a domain UTS #46 is ASCII lower-casing.
    std::string lowered = text::ascii_lower_case(domain);
    if (lowered.empty()) return std::unexpected(UrlError::InvalidInternationalDomainName);
    return lowered;
  }
  const icu::IDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(UrlError::InvalidInternationalDomainName);
  std::string result;
  icu::StringByteSink<std::string> sink(&result);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())), sink, info, status);
  // Three separate outcomes are tested: the call itself failing, findings about the name outside
  // the ignored set, and an empty result, which a name made up of ignored characters such as
  // U+00AD gives.
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnoredIdnaErrors) != 0 || result.empty()) {
    return std::unexpected(UrlError::InvalidInternationalDomainName);
  }
  return result;
}

}  // namespace

std::string serialise_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below keeps
  // the first of equal runs: 1:0:0:2:3:0:0:4 gives 1::2:3:0:0:4.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its own colon, so one more makes "::"; at index 0
      // nothing has been written and both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      // Leading zero digits are dropped but the last digit stays, so 0x00A0 gives "a0" and 0 gives
      // "0".
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out += kDigits[nibble];
    }
    if (i != 7) out += ':';
  }
  return out;
}

std::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool not_special) {
  ParsedHost host;
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(UrlError::InvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    host.kind = UrlHostKind::Ipv6;
    host.ipv6 = *address;
    host.serialised = '[' + serialise_ipv6(*address) + ']';
    return host;
  }
  if (not_special) {
    if (std::ranges::any_of(input, is_forbidden_host_code_point)) {
      return std::unexpected(UrlError::InvalidDomainCharacter);
    }
    host.kind = input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
    percent_encode_append(host.serialised, input, EncodeSet::C0Control);
    return host;
  }
  // Percent escapes are decoded before the domain is judged, so "%41" is "a" and "%2F" a
  // forbidden "/"; bytes that are not UTF-8 become U+FFFD, which UTS #46 refuses.
  const std::string domain = text::utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // Tested after conversion, because UTS #46 can map other characters to forbidden ones, such as
  // the fullwidth U+FF05 to "%".
  if (std::ranges::any_of(*ascii, is_forbidden_domain_code_point)) {
    return std::unexpected(UrlError::InvalidDomainCharacter);
  }
  // This too needs the converted text, as fullwidth digits have become ASCII by now. Once the last
  // label is a number there is no way back to a domain: "example.1" is an error.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    host.kind = UrlHostKind::Ipv4;
    host.ipv4 = *address;
    host.serialised = serialise_ipv4(*address);
    return host;
  }
  host.kind = UrlHostKind::Domain;
  host.serialised = std::move(*ascii);
  return host;
}

}  // namespace ruded::network::detail
