/*
 * Turns text into a Url by a state machine in the manner of the WHATWG URL Standard and writes a
 * Url back as text. parse decodes UTF-8, and run_parser then walks the code points once, stepping
 * back where a state must look again, and fills the fields in already percent-encoded form. Host
 * text goes through parse_host, which picks IPv6, opaque, IPv4 or domain handling. The accessors
 * only join the stored fields, so they rely on the parser having normalised case, dots, default
 * ports and escapes. A base is read while parsing and copied from, not kept.
 */
#include "net/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <idn2.h>

#include "core/text.hpp"

namespace net::url {
namespace {

using core::append_utf8;

// Lies above 0x10FFFF, the last Unicode code point, so it cannot collide with decoded input.
constexpr char32_t kEof = 0xFFFFFFFF;

using Text = std::u32string;

// A single malformed sequence rejects the whole input; nothing is replaced or skipped.
core::Result<Text> decode_utf8(std::string_view input) {
  Text out;
  out.reserve(input.size());
  std::size_t pos = 0;
  while (pos < input.size()) {
    auto c = core::next_code_point(input, pos);
    if (!c) return core::fail("invalid UTF-8");
    out.push_back(*c);
  }
  return out;
}

std::string encode_utf8(const Text& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII only, by offset: 'A' is 65 and becomes 97, 'a'. Other letters pass unchanged.
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Valid only for characters that is_hex accepts; 'F' gives 'f' - 'a' + 10 = 15.
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(lower(c) - 'a' + 10);
}

// ---- Percent-encoding ------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The range test settles controls, DEL and non-ASCII for every set, so the switch sees only
// printable ASCII. SpecialQuery and Path extend Query, and Userinfo extends Path; Fragment stands
// alone, which is why '#' is encoded in a query but not in a fragment. '%' is in no set, so
// escapes already in the input are not encoded twice.
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    // The cast loses nothing, because what is outside the set is at most 0x7E.
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  // Encodes the UTF-8 bytes and not the code point: U+00E9 is C3 A9 and becomes "%C3%A9".
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits behind it stays as it is, also at the very end, as in "a%4".
    // Only one pass is made: "%2541" gives "%41", not "A".
    if (input[i] == '%' && i + 2 < input.size() && is_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_hex(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// ---- Hosts -----------------------------------------------------------------

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds the remaining controls, '%' and DEL. Since parse_host has decoded once by then, a '%' still
// present is a malformed or doubly encoded escape, and the host is refused.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The text is ready for output: IPv6 with its brackets, IPv4 as four decimal numbers.
struct Host {
  std::string text;
  HostKind kind;
};

// One number of an IPv4 address; `std::nullopt` when the part is no number.
// Values beyond 32 bits are clamped: they fail later either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // The prefix chooses the base: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
  // for the octal branch and stays decimal. "0x" with nothing behind it counts as 0, while "08" is
  // no number.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_hex(c)) digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    // Keeps long digit strings from wrapping around 64 bits. Once at 2^32 the value cannot fall
    // below it again, and parse_ipv4 rejects it in any position.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// The result has at least one element, so callers may use back(): "" gives one empty part and
// "a.b." gives "a", "b" and "". The parts are views and must not outlive the text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must read a domain as IPv4. One trailing dot is ignored, so
// "1.2.3.4." counts.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone suffice even where the number is invalid: "a.08" goes to parse_ipv4 and fails
  // there instead of passing as a domain. What is left for the call below are the "0x" forms.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

core::Result<Host> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return core::fail("IPv4 address has too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return core::fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return core::fail("IPv4 address part out of range");
  }
  // Four parts leave one byte, a limit of 256; a single part leaves four, a limit of 2^32, which
  // the clamped value just misses.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return core::fail("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) text.push_back('.');
    text += std::to_string((address >> shift) & 0xFF);
  }
  return Host{text, HostKind::Ipv4};
}

// Fills eight 16-bit pieces from the left, remembers in compress where "::" stood, moves the
// pieces behind it to the right end and then writes the shortest form. The input comes without
// brackets; the result has them.
core::Result<Host> parse_ipv6(const Text& in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  const auto bad = [] { return core::fail("invalid IPv6 address"); };
  if (at(p) == ':') {
    // A leading colon is allowed only as half of "::".
    if (at(p + 1) != ':') return bad();
    p += 2;
    // The "::" takes up one piece itself, so it stands for at least one zero.
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    // The colon after a piece is consumed further down, so one seen here is the second of a "::".
    // Only one is allowed, because two would leave the number of zeros open.
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // Goes back to the start of the digits: they were read as hex but are the first decimal
      // number of an embedded IPv4 address.
      p -= length;
      // The IPv4 part fills two pieces, so it must begin at piece 6 or earlier.
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad();
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          unsigned digit = at(p) - '0';
          if (!part) part = digit;
          else if (*part == 0) return bad();
          else part = *part * 10 + digit;
          if (*part > 255) return bad();
          ++p;
        }
        // Two decimal numbers share one piece: "192.0" gives 192 * 256 + 0 = 0xC000. The piece
        // index therefore moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      // The pieces are already stored; going on would overwrite one with the hex reading.
      break;
    } else if (at(p) == ':') {
      ++p;
      // "1:" is refused here, while "1::" goes on to the compression branch above.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Counts the pieces read after "::" and swaps them to the end, last one first. For "::1"
    // compress is 1 and piece is 2, so one swap moves the 1 from index 1 to index 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must have been written out.
    return bad();
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict ">" keeps the first of two equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    // Starting from length 1 leaves a single zero piece written out.
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one colon is enough, because that piece has already added its own.
      text += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = address[i];
    // Runs at least once, so a zero piece is written as "0". Leading zeros do not appear.
    do { hex.insert(hex.begin(), digits[v & 0xF]); v >>= 4; } while (v != 0);
    text += hex;
    if (i != 7) text.push_back(':');
  }
  text.push_back(']');
  return Host{text, HostKind::Ipv6};
}

// For schemes outside special_scheme: no IDN mapping, no lower-casing and no IPv4 reading. Escapes
// stay undecoded, and an empty host is allowed.
core::Result<Host> parse_opaque_host(const Text& in) {
  for (char32_t c : in) {
    if (is_forbidden_host(c)) return core::fail("forbidden code point in host");
  }
  std::string out;
  for (char32_t c : in) percent_encode(out, c, EncodeSet::C0Control);
  return Host{out, out.empty() ? HostKind::Empty : HostKind::Opaque};
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && core::ascii_iequals(label.substr(0, 4), "xn--");
}

// The string was allocated inside libidn2 and has to go back through its own release function.
struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};

int idn2_label(const std::string& label, int flags, std::string& out) {
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &raw, flags);
  // Takes ownership before the return code is looked at, so the buffer is freed on the error path
  // too. out changes only on success.
  std::unique_ptr<char, IdnFree> owned(raw);
  if (rc != IDN2_OK) return rc;
  if (!owned) return IDN2_MALLOC;
  out = owned.get();
  return IDN2_OK;
}

// The code points that non-transitional processing keeps and transitional
// processing maps away.
bool has_deviation(const std::string& label) {
  auto text = decode_utf8(label);
  // Text that cannot be decoded counts as a deviation, which rules out the second attempt.
  if (!text) return true;
  for (char32_t c : *text) {
    if (c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D) return true;
  }
  return false;
}

// UTS #46 ToASCII of one label that is not plain ASCII (or is an A-label).
// Labels go one by one so that libidn2's DNS length limits do not apply to
// the ASCII labels it has nothing to do for.
core::Result<std::string> label_to_ascii(const std::string& label) {
  std::string out;
  int rc = idn2_label(label, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, out);
  if (rc == IDN2_OK) return out;
  // In non-transitional mode libidn2 adds IDNA2008's code point rules on top
  // of UTS #46, which lets symbols such as U+2603 through. Transitional mode
  // checks UTS #46 only and differs just for the deviation characters.
  if ((rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_UNASSIGNED) &&
      !has_deviation(label)) {
    // Deviation characters must not get here: transitional mapping turns U+00DF into "ss", which
    // would name a different host.
    rc = idn2_label(label, IDN2_NFC_INPUT | IDN2_TRANSITIONAL, out);
    if (rc == IDN2_OK) return out;
  }
  return core::fail("invalid international domain name");
}

// Plain ASCII is only lower-cased; everything else is split into labels that are converted one at
// a time. "Bücher.DE" becomes "xn--bcher-kva.de".
core::Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  bool any_xn = false;
  // A label that already starts with "xn--" is ASCII but still goes to libidn2, which can reject
  // an invalid one.
  for (auto label : split_dots(domain)) any_xn = any_xn || starts_with_xn(label);
  std::string result;
  if (ascii && !any_xn) {
    result = core::ascii_lower(domain);
  } else {
    auto text = decode_utf8(domain);
    if (!text) return core::fail("invalid host");
    // ASCII that is forbidden stays forbidden through the mapping; refusing it
    // here also keeps NUL away from libidn2's C strings.
    for (char32_t c : *text) {
      if (c < 0x80 && is_forbidden_domain(c)) return core::fail("forbidden code point in host");
    }
    std::string dotted;  // with the other label separators of UTS #46 as "."
    // Has to happen before the split, otherwise "a", U+3002, "b" would be taken as one label.
    for (char32_t c : *text) append_utf8(dotted, (c == 0x3002 || c == 0xFF0E || c == 0xFF61) ? '.' : c);
    bool first = true;
    for (auto label : split_dots(dotted)) {
      if (!first) result.push_back('.');
      first = false;
      bool plain = true;
      for (unsigned char c : label) plain = plain && c < 0x80;
      if (plain && !starts_with_xn(label)) {
        result += core::ascii_lower(label);
        continue;
      }
      auto converted = label_to_ascii(std::string(label));
      if (!converted) return converted;
      result += *converted;
    }
  }
  if (result.empty()) return core::fail("empty host");
  // The only character check on the pure ASCII path, and a second one for the other path, where
  // mapping may have produced new characters.
  for (unsigned char c : result) {
    if (c >= 0x80 || is_forbidden_domain(c)) return core::fail("forbidden code point in host");
  }
  return result;
}

core::Result<Host> parse_host(const Text& in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return core::fail("unclosed IPv6 address");
    // Brackets decide before the scheme does, so IPv6 works for opaque hosts too.
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) return parse_opaque_host(in);
  // The order matters: escapes are decoded first, then names are mapped, and only the result is
  // tested for a number. That way "%31.1" is seen as "1.1" and becomes the address 1.0.0.1.
  auto ascii = domain_to_ascii(percent_decode(encode_utf8(in)));
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return Host{*ascii, HostKind::Domain};
}

// ---- Paths -----------------------------------------------------------------

bool is_drive_letter(std::u32string_view s) {
  // Takes both "C:" and "C|". The normalised test below takes only the colon form, which is what
  // stored paths contain.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter must be a complete segment: "C:/x" and "C:" match, "C:x" does not.
bool starts_with_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Segments keep their escapes, so the encoded spellings have to be recognised here in either case.
bool is_single_dot(const std::string& s) { return s == "." || core::ascii_iequals(s, "%2e"); }

bool is_double_dot(const std::string& s) {
  return s == ".." || core::ascii_iequals(s, ".%2e") || core::ascii_iequals(s, "%2e.") ||
         core::ascii_iequals(s, "%2e%2e");
}

// These schemes need a host (except file), treat '\' like '/' and have domain hosts instead of
// opaque ones.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

void shorten_path(Url& url) {
  auto& path = url.path;
  // Keeps ".." from climbing above a drive: with the path "C:" alone, nothing is removed.
  if (url.scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.port = base.port;
}

// Kind and text change together. After this the host is present even if its text is empty, and
// href then writes "//".
void set_host(Url& url, Host host) {
  url.host_kind = host.kind;
  url.host = std::move(host.text);
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

bool c0_or_space(char32_t c) { return c <= 0x20; }
bool tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

// Each round handles one code point; a state that does --p hands the same one to the next state.
// After the last code point there is one more round with kEof, in which open buffers are finished.
// A null base means that only absolute URLs are accepted.
core::Result<Url> run_parser(const Text& raw, const Url* base) {
  // Outer C0 controls and spaces go, then every tab and line break.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && c0_or_space(raw[begin])) ++begin;
  while (end > begin && c0_or_space(raw[end - 1])) --end;
  Text in;
  in.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (!tab_or_newline(raw[i])) in.push_back(raw[i]);
  }

  // Signed, because the position goes to -1 when a state steps back from the first character or
  // starts over.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  const auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < n) ? in[i] : kEof; };
  const auto rest = [&](std::ptrdiff_t i) {
    return std::u32string_view(in).substr(static_cast<std::size_t>(std::min(i, n)));
  };

  Url url;
  State state = State::SchemeStart;
  Text buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Evaluated at each call, so the answer is right only once url.scheme is set.
  const auto special = [&] { return special_scheme(url.scheme); };

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme = encode_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special() && base && base->scheme == url.scheme) {
            // "https:x" with an https base is read as relative; with another base or none, the x
            // becomes the host.
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            // Steps over the '/' it has just peeked at, so the next state sees what follows it.
            ++p;
          } else {
            // No slash after the colon, as in "mailto:a@b": the rest is one opaque string without
            // segments.
            url.opaque_path = std::string();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // No scheme after all: the loop's ++p makes this 0, and the whole input is read again as
          // a relative reference.
          p = -1;
        }
        break;

      case State::NoScheme:
        // An opaque base has no path to resolve against, so only a reference that begins with '#'
        // can use it.
        if (!base || (base->opaque_path && c != '#')) {
          return core::fail("relative URL without a usable base");
        } else if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Must come first, as special() in the next line depends on it.
        url.scheme = base->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          // An empty reference keeps path and query of the base, but not its fragment.
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // Drops the last segment of the base: "c" against "/a/b?x" gives "/a/c".
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the authority of the base and starts the path from nothing.
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A further '@' shows that the one before belonged to the credentials. In "a@b@h" the
          // user name is first "a", then "%40b" is added, giving "a%40b".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // Only the first colon separates user name and password; later ones are encoded into
            // the password.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, cp,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return core::fail("credentials without a host");
          // Goes back to the start of the host. For "u@h:80/" the slash is at 6 and the buffer
          // holds "h:80"; 6 - 5 = 1, and the loop's ++p arrives at the h.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return core::fail("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          set_host(url, std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return core::fail("missing host");
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          set_host(url, std::move(*host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // An empty port, as in "h:/", is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char32_t d : buffer) {
              value = value * 10 + (d - '0');
              // Checked after each digit, so a long number cannot overflow the 32-bit value.
              if (value > 65535) return core::fail("port out of range");
            }
            auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = port;
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return core::fail("invalid port");
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = std::string();
        url.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(rest(p))) shorten_path(url);
            else url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            if (!starts_with_drive_letter(rest(p)) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            url.host_kind = HostKind::Empty;
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            // "localhost" means this machine, just like an empty host, and is stored as one.
            if (host->text == "localhost") host = Host{std::string(), HostKind::Empty};
            set_host(url, std::move(*host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          std::string segment = encode_utf8(buffer);
          if (is_double_dot(segment)) {
            shorten_path(url);
            // When dots end the path, the empty segment keeps the closing slash: "/a/b/.." gives
            // "a" and "", written as "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Applies to the first segment only; "C|" is stored as "C:", the form the normalised
            // test expects.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) {
              segment[1] = ':';
            }
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          std::string encoded;
          percent_encode(encoded, c, EncodeSet::Path);
          // The buffer now holds only ASCII, so encode_utf8 returns the segment unchanged when it
          // is closed.
          for (char ch : encoded) buffer.push_back(static_cast<unsigned char>(ch));
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost on a
          // second parse, so it is written encoded.
          const char32_t next = at(p + 1);
          *url.opaque_path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(*url.opaque_path, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // The apostrophe is encoded for special schemes only.
          percent_encode(*url.query, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // Tested after the switch so that kEof is handled as well. A state that steps back at the end
    // leaves p at n - 1 and gets another round.
    if (p >= n) break;
  }
  return url;
}

// Each segment brings its own leading slash, so "a" and "" give "/a/" and no segments give an
// empty text.
std::string path_text(const Url& url) {
  if (url.opaque_path) return *url.opaque_path;
  std::string out;
  for (const auto& segment : url.path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

}  // namespace

// Schemes without an entry, file among them, answer nothing, which compares unequal to every port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  out += path_text(*this);
  // Present but empty still writes the '?', so "x?" survives a round trip; search() answers an
  // empty text for the same Url.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

// The port shows up only if it differs from the scheme's default, since the parser drops the
// others.
std::string Url::host_text() const {
  if (!host) return {};
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const { return path_text(*this); }

std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : ""; }

std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : ""; }

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(path_text(*this));
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (special() && scheme != "file") return scheme + "://" + host_text();
  return "null";
}

// The base needs to live only for the duration of the call, since its fields are copied into the
// result.
core::Result<Url> parse(std::string_view input, const Url* base) {
  auto text = decode_utf8(input);
  if (!text) return std::unexpected(text.error());
  return run_parser(*text, base);
}

core::Result<Url> parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return core::fail("invalid base URL");
  return parse(input, &*parsed_base);
}

// Mirrors the trimming at the start of run_parser and has to change along with it. Controls and
// spaces count at either end, but inside the text only tabs and line breaks do.
bool would_strip(std::string_view input) {
  if (input.empty()) return false;
  const auto c0_or_space_byte = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  if (c0_or_space_byte(input.front()) || c0_or_space_byte(input.back())) return true;
  return input.find_first_of("\t\n\r") != std::string_view::npos;
}

}  // namespace net::url
