// The URL Standard's basic URL parser (section 4.4, without state override: nothing here
// edits a URL through setters), its serialiser, and the form-urlencoded codec (section 5).
//
// The parser walks the UTF-8 bytes rather than code points: every code point outside
// ASCII is in every percent-encode set and in no delimiter class, so encoding its bytes
// one by one is the Standard's UTF-8 percent-encoding of the code point.
#include "native/network/url.hpp"

#include <algorithm>
#include <cstddef>

#include "native/encoding/hex_digit.hpp"
#include "native/network/detail/url_parts.hpp"
#include "native/network/url_policy.hpp"
#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"

namespace ruded::network {

using detail::EncodeSet;

namespace detail {

// Chains the sets from small to large: Query lies inside Path, Path inside Userinfo, then
// Component, then Form, so each step adds its characters to the last and returns once the asked
// set is reached. Fragment stands apart, since it holds the backtick but not '#'. Reordering the
// tests would change what a set means.
bool in_encode_set(std::uint8_t byte, EncodeSet set) {
  // Shared by all sets: controls, DEL (0x7F) and every byte of a multi-byte UTF-8 character. The
  // comparisons below therefore only meet printable ASCII.
  if (byte <= 0x1F || byte > 0x7E) return true;
  const char c = static_cast<char>(byte);
  if (set == EncodeSet::C0Control) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::Fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  const bool userinfo =
      path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  if (set == EncodeSet::Userinfo) return userinfo;
  // The range '$' to '&' includes '%', so Component and Form escape a percent sign, while the
  // smaller sets let an existing "%41" through unchanged.
  const bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
  if (set == EncodeSet::Component) return component;
  return component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

// Appends to `out`, so `bytes` must not be a view into that same string, which may reallocate as
// it grows. The byte 0x2F ('/') has high half 2 and low half 15, giving "%2F" where the set
// contains it.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (in_encode_set(byte, set)) {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    } else {
      out += c;
    }
  }
}

// Decodes in a single pass: "%2541" becomes "%41" and is not decoded again. A '%' without two hex
// digits after it stays as it is, so "100%" and "%zz" survive unchanged. '+' is not touched here,
// and the result may be invalid UTF-8.
std::string percent_decode(std::string_view text) {
  const auto hex = encoding::hex_digit_value;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace detail

namespace {

constexpr std::string_view kSpecialSchemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

// "file" is special yet has no default port, so it gives nullopt just as an unknown scheme does.
// Schemes must arrive in lower case, as the parser stores them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return std::ranges::find(kSpecialSchemes, scheme) != std::end(kSpecialSchemes);
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
using text::ascii_lower;
using text::equals_ignoring_ascii_case;

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// Accepts only the ':' form. Path segments are stored with '|' already turned into ':' where they
// count as a drive, so tests on stored segments use this one.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The letter pair must end the text or be followed by a delimiter: "C|/x" and "C:" qualify, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// The escaped spellings count too, because Path encoding leaves '%' alone and "%2e" reaches this
// test as typed.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

// The input as the parser reads it: U+FFFD for invalid UTF-8, leading and trailing C0
// controls and spaces removed, every tab and newline removed.
std::string prepare_input(std::string_view raw) {
  std::string text = text::is_valid_utf8(raw) ? std::string(raw) : text::utf8_lossy(raw);
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  const auto first = std::ranges::find_if_not(text, c0_or_space);
  // Searches backwards but stops at `first`, so a text made only of blanks yields an empty range
  // instead of running past the start.
  const auto last = std::find_if_not(text.rbegin(), std::string::reverse_iterator(first), c0_or_space).base();
  std::string out;
  out.reserve(static_cast<std::size_t>(last - first));
  for (auto it = first; it < last; ++it) {
    if (*it != '\t' && *it != '\n' && *it != '\r') out += *it;
  }
  return out;
}

}  // namespace

// The switch has no default label, which lets a compiler warn when a new enumerator lacks a text;
// the last return covers values outside the enumeration.
std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::RelativeUrlWithOpaqueBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::InvalidInternationalDomainName:
      return "invalid international domain name";
  }
  return "invalid URL";
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

// Each segment brings its own '/', so no segments give "", one empty segment gives "/", and "a"
// followed by an empty one gives "/a/".
std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const std::string& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

// The text goes into the serialisation unescaped, so a raw '#' in it would read back as the start
// of a fragment. href_ has to be rebuilt here because comparison and href() look at nothing else.
void Url::set_query(std::optional<std::string> encoded_query) {
  query_ = std::move(encoded_query);
  serialise();
}

void Url::serialise() {
  std::string out = scheme_ + ':';
  if (host_kind_ != UrlHostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      // A password without a user name still serialises, as ":pw@".
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += host_;
    // port_ is empty for a scheme's default port, so ":443" does not appear on an https URL.
    if (port_) out += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "web+x:/.//p" from reading back with "p" as its host.
    out += "/.";
  }
  out += path();
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  href_ = std::move(out);
}

// One run of the state machine over one input.
class UrlParser {
 public:
  // Expects input already passed through prepare_input; the states do no trimming and no UTF-8
  // repair. An object serves one run, as nothing resets its state and the result is moved out.
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, UrlError> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };
  static constexpr int kEof = -1;

  // Goes through unsigned char so that a byte of 0xFF cannot turn into -1 and pass for kEof.
  [[nodiscard]] int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  // What follows the current byte. With pointer_ at -1 this is the whole input, and past the end
  // it is empty, so callers can test a prefix without a bounds check.
  [[nodiscard]] std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  [[nodiscard]] std::string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }
  [[nodiscard]] bool special() const { return is_special_scheme(url_.scheme_); }
  // The backslash counts as a slash only for special schemes, so the answer depends on
  // url_.scheme_ being set first.
  [[nodiscard]] bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  // Copies the host together with its kind and numeric forms, which must stay in step. Requires a
  // non-null base_.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.ipv4_ = base_->ipv4_;
    url_.ipv6_ = base_->ipv6_;
    url_.port_ = base_->port_;
  }
  void set_host(detail::ParsedHost host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.serialised);
    url_.ipv4_ = host.ipv4;
    url_.ipv6_ = host.ipv6;
  }
  void set_empty_host() { set_host(detail::ParsedHost{UrlHostKind::Empty, {}, 0, {}}); }
  // Makes the query present, though empty, and discards one inherited from the base. Query then
  // dereferences query_ without a check, so this must be the way into that state.
  void begin_query() {
    url_.query_ = std::string();
    state_ = State::Query;
  }
  void begin_fragment() {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  }

  std::string input_;
  // Not owned and may be null; the base must outlive the run.
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Text gathered for the part being read: scheme, credentials, host, port, path segment or query.
  // States clear it before handing over, except where FileHost passes a drive letter on to Path.
  std::string buffer_;
  // Signed because states step back with --pointer_ to have a byte read again, which can reach -1
  // before the loop's increment.
  std::ptrdiff_t pointer_ = 0;
  bool at_sign_seen_ = false;
  // While set, a ':' belongs to an IPv6 address and does not begin the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Each turn feeds one byte, or kEof, to the current state, then advances. A state that wants its
// successor to see the same byte decrements pointer_ first. The end of input is also delivered as
// a value, so that each state can finish its buffered part before the loop ends.
std::expected<Url, UrlError> UrlParser::run() {
  for (;;) {
    const int c = at(pointer_);
    switch (state_) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer_ += ascii_lower(static_cast<char>(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --pointer_;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '+' ||
                          c == '-' || c == '.')) {
          buffer_ += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          // "file" has to be tested before special(), which is true for it as well but leads to
          // the authority states.
          if (url_.scheme_ == "file") {
            state_ = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            // Steps onto the '/' already seen in remaining(); the loop's increment then moves past
            // it.
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // No scheme after all, as in "a/b": with the loop's increment, reading restarts at the
          // first byte.
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) return std::unexpected(UrlError::RelativeUrlWithoutBase);
        // An opaque path has no segments to resolve against, so only a fragment may be applied to
        // it: "#f" on "mailto:x" gives "mailto:x#f", while "y" or an empty input is an error.
        if (base_->opaque_path_ && c != '#') return std::unexpected(UrlError::RelativeUrlWithOpaqueBase);
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          begin_fragment();
        } else if (base_->scheme_ != "file") {
          state_ = State::Relative;
          --pointer_;
        } else {
          state_ = State::File;
          --pointer_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::Relative;
          --pointer_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (is_slash(c)) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            --pointer_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          state_ = State::Path;
          --pointer_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --pointer_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to be part of the credentials, so it is put back in escaped
          // form: "a@b@h" has the user name "a%40b" and the host "h". The '%' is not in the
          // Userinfo set, so the escape is not encoded twice.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (std::size_t i = 0; i < buffer_.size(); ++i) {
            // Only the first ':' separates name and password. Later ones are encoded, so "u:a:b@"
            // gives the password "a%3Ab". The flag lasts across further '@' signs, whose text then
            // continues the password.
            if (buffer_[i] == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            detail::percent_encode_append(password_token_seen_ ? url_.password_ : url_.username_,
                                          std::string_view(buffer_).substr(i, 1), EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::unexpected(UrlError::EmptyHost);
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::unexpected(UrlError::EmptyHost);
          auto host = detail::parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Leaves the delimiter for PathStart, which chooses between path, query and fragment by
          // it.
          --pointer_;
          if (special() && buffer_.empty()) return std::unexpected(UrlError::EmptyHost);
          auto host = detail::parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            // Saturates above the largest port, so no count of digits can overflow.
            unsigned long port = 0;
            for (const char digit : buffer_)
              port = std::min(port * 10 + static_cast<unsigned long>(digit - '0'), 65536ul);
            if (port > 65535) return std::unexpected(UrlError::InvalidPort);
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme_) == value) {
              url_.port_.reset();
            } else {
              url_.port_ = value;
            }
            buffer_.clear();
          }
          state_ = State::PathStart;
          --pointer_;
        } else {
          return std::unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        set_empty_host();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          copy_authority_from_base();
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.segments_.clear();
            }
            state_ = State::Path;
            --pointer_;
          }
        } else {
          state_ = State::Path;
          --pointer_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            copy_authority_from_base();
            url_.username_.clear();
            url_.password_.clear();
            url_.port_.reset();
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0])) {
              url_.segments_.push_back(base_->segments_[0]);
            }
          }
          state_ = State::Path;
          --pointer_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            set_empty_host();
            state_ = State::PathStart;
          } else {
            auto host = detail::parse_host(buffer_, false);
            if (!host) return std::unexpected(host.error());
            if (host->serialised == "localhost") {
              set_empty_host();
            } else {
              set_host(std::move(*host));
            }
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --pointer_;
        }
        break;

      case State::Path:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          const bool slash = is_slash(c);
          // Closes a segment at each delimiter. For "/a/b/../c" the list grows to a, b, shrinks to
          // a, and ends as a, c. A dot segment that ends the path leaves an empty segment, so
          // "/a/b/.." gives "/a/" and not "/a".
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot_segment(buffer_) && !slash) {
            url_.segments_.emplace_back();
          } else if (!is_single_dot_segment(buffer_)) {
            if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.segments_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          }
        } else {
          const char byte = static_cast<char>(c);
          // Encoding happens before the segment tests above. That works because neither '%', '.',
          // ':' nor '|' is in the Path set, so dot segments and drive letters reach them
          // unaltered.
          detail::percent_encode_append(buffer_, std::string_view(&byte, 1), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          const char byte = static_cast<char>(c);
          detail::percent_encode_append(url_.opaque_, std::string_view(&byte, 1), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // Encoded in one go when the query ends. Special schemes also escape the apostrophe, as
          // "%27".
          detail::percent_encode_append(*url_.query_, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (c == '#') {
            begin_fragment();
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          const char byte = static_cast<char>(c);
          detail::percent_encode_append(*url_.fragment_, std::string_view(&byte, 1), EncodeSet::Fragment);
        }
        break;
    }
    // Tested before the increment, so the loop ends only after a state has consumed kEof. A state
    // that stepped back at the end keeps it going, and the next state gets kEof too.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    ++pointer_;
  }
  url_.serialise();
  return std::move(url_);
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  return UrlParser(prepare_input(input), base).run();
}

bool has_loopback_host(const Url& url) {
  switch (url.host_kind()) {
    case UrlHostKind::Domain:
      return url.host() == kLoopbackName;
    case UrlHostKind::Ipv4:
      return url.ipv4() == kLoopbackIpv4;
    case UrlHostKind::Ipv6:
      return url.ipv6() == kLoopbackIpv6;
    default:
      return false;
  }
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The space is handled before encoding, since the Form set would make it "%20". "a b&c"
    // becomes "a+b%26c".
    if (c == ' ') {
      out += '+';
    } else {
      detail::percent_encode_append(out, std::string_view(&c, 1), EncodeSet::Form);
    }
  }
  return out;
}

std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Works as a test for the first pair because every pair writes at least its '='.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

FormPairs parse_form_urlencoded(std::string_view query) {
  const auto decode = [](std::string_view text) {
    std::string plussed(text);
    // Must come before percent decoding, or an escaped plus would be lost: "1%2B1+2" decodes to
    // "1+1 2". UTF-8 is repaired last, once the escapes have formed whole characters.
    std::ranges::replace(plussed, '+', ' ');
    return text::utf8_lossy(detail::percent_decode(plussed));
  };
  FormPairs pairs;
  if (query.empty()) return pairs;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      // A piece without '=' is all name with an empty value, since substr accepts npos as a
      // length. "a=b=c" gives the name "a" and the value "b=c". Splitting before decoding keeps an
      // escaped "%3D" or "%26" inside its part.
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace ruded::network
