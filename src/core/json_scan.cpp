#include "core/json_scan.hpp"

#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/secret.hpp"
#include "core/text.hpp"

namespace core::json {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `p` (a lead byte of 0x80 or above), 0 if malformed.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Whether any of the eight bytes at `p` is a quotation mark, a reverse solidus, a control
// character or above 0x7F. The high bit of (x - 0x01..) & ~x is set in some byte exactly when x
// has a zero byte; the same with 0x20 finds a byte below 0x20 among bytes below 0x80.
bool special_byte(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const std::uint64_t quote = w ^ (kOnes * '"'), solidus = w ^ (kOnes * '\\');
  const std::uint64_t hits = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((solidus - kOnes) & ~solidus) | w;
  return (hits & kHigh) != 0;
}

}  // namespace

bool Scanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool Scanner::string(std::string_view& out, std::string& scratch) {
  if (!take('"')) return false;
  const char* start = p_;
  while (p_ < end_) {
    // Runs of plain bytes (printable ASCII other than the quotation mark and the reverse
    // solidus) eight at a time: the ciphertext of a large envelope is one such run.
    while (end_ - p_ >= 8 && !special_byte(p_)) p_ += 8;
    if (p_ == end_) break;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escaped_string(start, scratch)) return false;
      out = scratch;
      return true;
    }
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++p_;
      continue;
    }
    const std::size_t n =
        utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (!n) return false;
    p_ += n;
  }
  return false;
}

// Continues a string from its first escape, decoding it whole into `scratch`.
bool Scanner::escaped_string(const char* start, std::string& scratch) {
  scratch.assign(start, p_);
  auto read_hex4 = [&](char32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return false;
      value = value * 16 + static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  };
  while (p_ < end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (++p_ >= end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          char32_t unit = 0;
          if (!read_hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch, unit);
          break;
        }
        default: return false;
      }
      continue;
    }
    if (c < 0x20) return false;
    if (c < 0x80) {
      scratch.push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    const std::size_t n =
        utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (!n) return false;
    scratch.append(p_, n);
    p_ += n;
  }
  return false;
}

bool Scanner::number(Number& out) {
  skip_space();
  const char* start = p_;
  Kind kind = Kind::Unsigned;
  if (p_ < end_ && *p_ == '-') {
    kind = Kind::Signed;
    ++p_;
  }
  if (p_ >= end_ || !digit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    kind = Kind::Float;
    ++p_;
    if (p_ >= end_ || !digit(*p_)) return false;
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    kind = Kind::Float;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !digit(*p_)) return false;
    while (p_ < end_ && digit(*p_)) ++p_;
  }
  out = Number{std::string_view(start, static_cast<std::size_t>(p_ - start)), kind};
  return true;
}

bool Scanner::skip(std::size_t depth) {
  // Iterative, so that deep nesting costs no stack: one byte per open container.
  std::vector<char> open;
  std::string scratch;
  struct Zero {
    std::string& text;
    ~Zero() { secure_zero(text); }
  } zero{scratch};
  std::string_view text;
  Number n;
  for (;;) {
    // A value.
    switch (peek()) {
      case '{':
        ++p_;
        if (open.size() >= depth) return false;
        if (take('}')) break;
        open.push_back('}');
        if (!string(text, scratch) || !take(':')) return false;
        continue;
      case '[':
        ++p_;
        if (open.size() >= depth) return false;
        if (take(']')) break;
        open.push_back(']');
        continue;
      case '"':
        if (!string(text, scratch)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (!number(n)) return false;
    }
    // After a value: close containers, or go on to the next member.
    for (;;) {
      if (open.empty()) return true;
      if (take(',')) {
        if (open.back() == '}' && (!string(text, scratch) || !take(':'))) return false;
        break;
      }
      if (!take(open.back())) return false;
      open.pop_back();
    }
  }
}

const char* plain_run(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: plain bytes are those from 0x20 to 0x7F (above 0x1F as signed
  // bytes) but the quotation mark and the reverse solidus.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_cmpgt_epi8(_mm_set1_epi8(0x20), v),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8 && !special_byte(p)) p += 8;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

std::optional<std::uint64_t> unsigned_value(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace core::json
