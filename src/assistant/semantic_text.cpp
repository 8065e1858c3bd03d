#include "assistant/semantic_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.hpp"
#include "core/json_scan.hpp"
#include "core/text.hpp"

namespace semantic_text {

using core::json::Scanner;
using semantic::Document;
using semantic::Entry;
using semantic::Index;
using semantic::Space;

namespace {

constexpr std::size_t kDepth = core::json::kMaxDepth;

// The nearest 32-bit float of a number that from_chars found out of range: zero (with its sign)
// for one too small, absent for one too large.
std::optional<float> out_of_range(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // The decimal exponent of the first significant digit decides; from_chars gives up only far
  // beyond the range, where this estimate cannot be wrong.
  long long magnitude = 0;
  std::size_t i = 0;
  bool significant = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (significant) break;
      --magnitude;
      if (text[i] != '0') significant = true;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    long long exponent = 0;
    for (; i < text.size(); ++i) exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    magnitude += minus ? -exponent : exponent;
  }
  if (magnitude > 0) return std::nullopt;
  return negative ? -0.0f : 0.0f;
}

// The nearest 32-bit float of a JSON number: an integer directly, any other by way of its
// nearest 64-bit value. Absent beyond the 32-bit range.
std::optional<float> to_float(const Scanner::Number& number) {
  const char* first = number.text.data();
  const char* last = first + number.text.size();
  if (number.kind != Scanner::Kind::Float) {
    float value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range) return out_of_range(number.text);
    if (error != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
    return value;
  }
  double wide = 0;
  auto [end, error] = std::from_chars(first, last, wide);
  if (error == std::errc::result_out_of_range) return out_of_range(number.text);
  if (error != std::errc() || end != last) return std::nullopt;
  const auto value = static_cast<float>(wide);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// One JSON number of a vector, scanned in a single pass: its grammar checked as
// Scanner::number does, and what converting or range-checking it needs gathered on the way.
struct Decimal {
  const char* end = nullptr;  // past the number; null when the text is no number
  std::uint64_t digits = 0;   // the significant digits as an integer (exact up to 19 of them)
  int significant = 0;        // the number of significant digits
  int exponent = 0;           // the power of ten of the last digit
  int written_exponent = 0;   // after 'e' (its magnitude clamped)
  bool negative = false;
  bool integer = true;  // no fraction and no exponent

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Whether the eight bytes of `v` are all digits, and their value (the first in the lowest
  // byte): the byte-parallel forms of the usual checks and of three steps of "times ten".
  static bool eight_digits(std::uint64_t v) {
    return (((v & 0xF0F0F0F0F0F0F0F0u) | (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) ==
            0x3333333333333333u);
  }
  static std::uint64_t eight_value(std::uint64_t v) {
    v = ((v & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
    return ((v & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
  }

  // A run of digits: leading zeros of the value are not significant; the others are taken
  // eight at a time where they come so (the digits of a vector value mostly do). Answers how
  // many digits there were.
  int run(const char*& p, const char* const last) {
    const char* const start = p;
    if (digits == 0)
      while (p < last && *p == '0') ++p;
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t v;
      while (last - p >= 8 && (std::memcpy(&v, p, 8), eight_digits(v))) {
        digits = digits * 100'000'000 + eight_value(v);
        significant += 8;
        p += 8;
      }
    }
    for (; p < last && digit(*p); ++p) {
      digits = digits * 10 + static_cast<unsigned>(*p - '0');
      ++significant;
    }
    return static_cast<int>(p - start);
  }

  // An exponent at p, if one comes, into written_exponent (its magnitude clamped); false when
  // one starts without digits, which leaves the number unreadable.
  static bool exponent_part(const char*& p, const char* const last, Decimal& d) {
    if (p == last || (*p != 'e' && *p != 'E')) return true;
    d.integer = false;
    ++p;
    bool minus = false;
    if (p < last && (*p == '+' || *p == '-')) minus = *p++ == '-';
    if (p == last || !digit(*p)) return false;
    int e = 0;
    for (; p < last && digit(*p); ++p) e = std::min(e * 10 + (*p - '0'), 100'000);
    d.written_exponent = minus ? -e : e;
    return true;
  }

  static Decimal scan(const char* p, const char* const last) {
    Decimal d;
    if (p < last && *p == '-') {
      d.negative = true;
      ++p;
    }
    if (p == last || !digit(*p)) return d;
    if (*p == '0') ++p;
    else d.run(p, last);
    if (p < last && *p == '.') {
      d.integer = false;
      if (++p == last || !digit(*p)) return d;
      d.exponent -= d.run(p, last);
    }
    if (!exponent_part(p, last, d)) return d;
    d.exponent += d.written_exponent;
    d.end = p;
    return d;
  }

  // The value when it comes cheaply and exactly: at most 19 significant digits forming an
  // integer w up to 2^53, and a power of ten e within ±22. w and 10^|e| are then exact 64-bit
  // floats, one multiply or divide rounds correctly to the nearest 64-bit value, and its
  // magnitude (below 2^53 * 10^22) lies within the 32-bit range. For an integer (e = 0) the one
  // rounding to 32 bits also gives the nearest 32-bit float of the integer itself.
  std::optional<float> quick_value() const {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (digits == 0 && significant == 0) return negative ? -0.0f : 0.0f;
    if (significant > 19 || digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22)
      return std::nullopt;
    const double wide = static_cast<double>(digits);
    const double value = exponent < 0 ? wide / kPowers[-exponent] : wide * kPowers[exponent];
    return static_cast<float>(negative ? -value : value);
  }
};

// How many of the eight bytes at `p` come before the first that is no digit: a byte is a digit
// when its high half is 3 and stays 3 with 6 added. A carry out of a byte above 0xF9 reaches
// only bytes after it, which no longer count.
std::size_t leading_digits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kThree = 0x3030303030303030u, kSix = 0x0606060606060606u;
  const std::uint64_t other = ((v & kHigh) ^ kThree) | (((v + kSix) & kHigh) ^ kThree);
  return other ? static_cast<std::size_t>(std::countr_zero(other)) / 8 : 8;
}

void skip_run(const char*& p, const char* const last) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte is a digit when its distance above '0' is at most 9.
  while (last - p >= 16) {
    const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v);
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFu;
    if (other) {
      p += std::countr_zero(other);
      return;
    }
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (last - p >= 8) {
      const std::size_t n = leading_digits(p);
      p += n;
      if (n < 8) return;
    }
  }
  while (p < last && Decimal::digit(*p)) ++p;
}

bool space_byte(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The form nearly every value of a unit vector takes: "-0.d…d" or "0.d…d" with 1 to 15 digits
// and a comma or the closing bracket right after, where at least 32 bytes of text follow. The
// general readers accept all of it and give the same value.
struct Usual {
  const char* digits;  // the fraction's first digit
  int run;             // how many digits
  bool negative;
  char after;          // ',' or ']'
};

bool usual_form([[maybe_unused]] const char* p, [[maybe_unused]] const char* last, [[maybe_unused]] Usual& u) {
#if defined(__SSE2__)
  if (last - p < 32) return false;
  u.negative = *p == '-';
  const char* const q = p + u.negative;
  if (q[0] != '0' || q[1] != '.') return false;
  const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2)), _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v);
  const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFu;
  u.run = std::countr_zero(other | 0x10000u);
  u.digits = q + 2;
  u.after = q[2 + u.run];
  return u.run > 0 && u.run <= 15 && (u.after == ',' || u.after == ']');
#else
  return false;
#endif
}

std::uint64_t load8(const char* s) {
  std::uint64_t v;
  std::memcpy(&v, s, 8);
  return v;
}

constexpr std::uint64_t kIntTens[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000};
constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The value of the k digits at s (k up to 8; 8 bytes readable there): the word is shifted so
// that the digits are its last ones, the places before them filled with '0'.
std::uint64_t digits_value(const char* s, int k) {
  if (k == 0) return 0;
  std::uint64_t v;
  std::memcpy(&v, s, 8);
  v <<= 8 * (8 - k);
  if (k < 8) v |= 0x3030303030303030u >> (8 * k);
  return Decimal::eight_value(v);
}

// The numbers of a vector that is only checked, from just after its '[': the grammar of
// Decimal::scan and the range of a 32-bit float, in one loop that keeps nothing. A number below
// 10^(integer digits + exponent) <= 10^38 surely fits; only a larger one is converted to find
// out. Answers the place after the closing ']', or null where the text is no such vector (or
// ends first).
const char* check_numbers(const char* p, const char* const last) {
  for (;;) {
    if (Usual u; usual_form(p, last, u)) {
      p = u.digits + u.run + 1;
      if (u.after == ']') return p;
      continue;
    }
    while (p < last && space_byte(*p)) ++p;
    const char* const start = p;
    bool integer = true;
    const bool negative = p < last && *p == '-';
    p += negative;
    if (p == last || !Decimal::digit(*p)) return nullptr;
    const char* const first = p;
    if (*p == '0') ++p;
    else skip_run(p, last);
    long long magnitude = p - first;
    if (p < last && *p == '.') {
      integer = false;
      if (++p == last || !Decimal::digit(*p)) return nullptr;
      skip_run(p, last);
    }
    if (p < last && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      bool minus = false;
      if (p < last && (*p == '+' || *p == '-')) minus = *p++ == '-';
      if (p == last || !Decimal::digit(*p)) return nullptr;
      int e = 0;
      for (; p < last && Decimal::digit(*p); ++p) e = std::min(e * 10 + (*p - '0'), 100'000);
      magnitude += minus ? -e : e;
    }
    if (magnitude > 38) {
      const Scanner::Kind kind =
          integer ? (negative ? Scanner::Kind::Signed : Scanner::Kind::Unsigned) : Scanner::Kind::Float;
      if (!to_float(Scanner::Number{std::string_view(start, static_cast<std::size_t>(p - start)), kind}))
        return nullptr;
    }
    while (p < last && space_byte(*p)) ++p;
    if (p == last) return nullptr;
    const char c = *p++;
    if (c == ']') return p;
    if (c != ',') return nullptr;
  }
}

class Reader {
 public:
  Reader(std::string_view text, const Reading& reading) : text_(text), in_(text), reading_(reading) {}
  // A text in pieces, through a window of at least `window` bytes that grows for a longer value.
  Reader(const Source& more, std::size_t window, const Reading& reading)
      : text_(), in_(text_), reading_(reading), more_(&more), end_(false) {
    window_.resize(std::max<std::size_t>(window, 1));
    text_ = std::string_view(window_.data(), 0);
    in_ = Scanner(text_);
  }
  ~Reader() { core::secure_zero(scratch_); }

  bool read(Index& out) {
    return record<2>({"space", "entries"}, 1, [&](std::size_t i) {
      return i == 0 ? space(out.space) : entries(out);
    }) && at_end();
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Where the reading stands in the whole text.
  std::size_t position() const { return base_ + in_.offset(); }
  void go_to(std::size_t position) { in_.seek(position - base_); }

  // More of a text in pieces: the window keeps its bytes from `from` on (and from a kept
  // place), grows when it is full of them, and takes as much of the rest as fits.
  bool refill(std::size_t from) {
    if (end_ || !more_) return false;
    if (keep_ != kNone) from = std::min(from, keep_ - base_);
    const std::size_t at = in_.offset();
    std::memmove(window_.data(), window_.data() + from, used_ - from);
    used_ -= from;
    base_ += from;
    if (used_ == window_.size()) {
      core::SecureBuffer wider;
      wider.resize(window_.size() * 2);
      std::memcpy(wider.data(), window_.data(), used_);
      window_ = std::move(wider);
    }
    while (used_ < window_.size()) {
      const auto got = (*more_)(window_.data() + used_, window_.size() - used_);
      if (!got) {
        more_ = nullptr;
        return false;
      }
      if (*got == 0) {
        end_ = true;
        break;
      }
      used_ += *got;
    }
    text_ = std::string_view(window_.data(), used_);
    in_ = Scanner(text_);
    in_.seek(at - from);
    return true;
  }

  // One value or token read by `step`, which starts again from the same place whenever the
  // window ended before it was decided (a step that fails, or ends at the window's end, might
  // have been cut short). A whole text is always decided.
  template <class F>
  bool token(F&& step) {
    for (;;) {
      const std::size_t at = in_.offset();
      const bool ok = step();
      if (end_ || (ok && in_.offset() < text_.size())) return ok;
      in_.seek(at);
      if (!refill(at)) return false;
    }
  }

  // The window holds the next byte after white space, or the text ends before it.
  bool look() {
    for (;;) {
      in_.peek();
      if (end_ || in_.offset() < text_.size()) return true;
      if (!refill(in_.offset())) return false;
    }
  }
  bool take(char c) { return look() && in_.take(c); }
  char peek() { return look() ? in_.peek() : '\0'; }
  bool at_end() { return look() && end_ && in_.at_end(); }

  // A record of N members at nesting level `depth`, as an object or as an array of its values in
  // declaration order; `member(i)` reads the value of member i.
  template <std::size_t N, class F>
  bool record(std::array<std::string_view, N> names, std::size_t depth, F&& member) {
    if (depth > kDepth) return false;
    if (take('[')) {
      for (std::size_t i = 0; i < N; ++i) {
        if (i && !take(',')) return false;
        if (!member(i)) return false;
      }
      return take(']');
    }
    if (!take('{')) return false;
    std::array<bool, N> seen{};
    if (!take('}')) {
      do {
        std::size_t which = N;
        if (!token([&] {
              std::string_view key;
              if (!in_.string(key, scratch_) || !in_.take(':')) return false;
              which = N;
              for (std::size_t i = 0; i < N; ++i)
                if (key == names[i]) which = i;
              return true;
            }))
          return false;
        if (which == N) {
          if (!token([&] { return in_.skip(kDepth - depth); })) return false;
          continue;
        }
        if (seen[which]) return false;
        seen[which] = true;
        if (!member(which)) return false;
      } while (take(','));
      if (!take('}')) return false;
    }
    for (bool s : seen)
      if (!s) return false;
    return true;
  }

  bool text(std::string& out) {
    return token([&] {
      std::string_view value;
      if (in_.peek() != '"' || !in_.string(value, scratch_)) return false;
      out.assign(value);
      return true;
    });
  }

  bool integer(std::uint64_t& out) {
    return token([&] {
      Scanner::Number number;
      if (in_.peek() == '"' || !in_.number(number) || number.kind != Scanner::Kind::Unsigned) return false;
      auto value = core::json::unsigned_value(number.text);
      if (!value) return false;
      out = *value;
      return true;
    });
  }

  bool space(Space& out) {
    return record<3>({"model", "version", "dimensions"}, 2, [&](std::size_t i) {
      return i == 0 ? text(out.model) : i == 1 ? text(out.version) : integer(out.dimensions);
    });
  }

  bool document(Document& out) {
    return record<8>({"summary", "chunk", "account_id", "message_id", "content_hash", "subject", "folder", "source_id"},
                     4, [&](std::size_t i) {
                       switch (i) {
                         case 0: return text(out.summary);
                         case 1: return integer(out.chunk);
                         case 2: return text(out.account_id);
                         case 3: return text(out.message_id);
                         case 4: return text(out.content_hash);
                         case 5: return text(out.subject);
                         case 6: return text(out.folder);
                         default: return text(out.source_id);
                       }
                     });
  }

  // An array of numbers: converted into `out`, or only checked when `out` is null. Read
  // straight from the text, one pass over each number; the rare number the quick conversion
  // cannot take exactly goes the full way.
  bool vector(semantic::Vector* out) {
    return token([&] { return vector_text(out); });
  }
  bool vector_text(semantic::Vector* out) {
    if (!in_.take('[')) return false;
    if (out) {
      out->clear();
      out->reserve(size_hint_);
    }
    if (in_.take(']')) return true;
    const char* p = text_.data() + in_.offset();
    const char* const last = text_.data() + text_.size();
    if (!out) {
      const char* const end = check_numbers(p, last);
      if (!end) return false;
      in_.seek(static_cast<std::size_t>(end - text_.data()));
      return true;
    }
    const auto space = [&] {
      while (p < last && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    };
    const bool little = std::endian::native == std::endian::little;
    for (;;) {
      // As quick_value gives it: the digits w as an integer (below 10^15 < 2^53, exact), one
      // correctly rounded division by 10^run, then the nearest float.
      if (Usual u; little && usual_form(p, last, u)) {
        const std::uint64_t w = u.run <= 8 ? digits_value(u.digits, u.run)
                                           : Decimal::eight_value(load8(u.digits)) * kIntTens[u.run - 8] +
                                                 digits_value(u.digits + 8, u.run - 8);
        const double value = static_cast<double>(w) / kTens[u.run];
        out->push_back(static_cast<float>(u.negative ? -value : value));
        p = u.digits + u.run + 1;
        if (u.after == ']') break;
        continue;
      }
      space();
      const Decimal number = Decimal::scan(p, last);
      if (!number.end) return false;
      const auto full = [&] {
        const Scanner::Kind kind = number.integer ? (number.negative ? Scanner::Kind::Signed : Scanner::Kind::Unsigned)
                                                  : Scanner::Kind::Float;
        return to_float(Scanner::Number{std::string_view(p, static_cast<std::size_t>(number.end - p)), kind});
      };
      auto value = number.quick_value();
      if (!value) value = full();
      if (!value) return false;
      out->push_back(*value);
      p = number.end;
      space();
      if (p == last) return false;
      if (*p++ == ']') break;
      if (p[-1] != ',') return false;
    }
    in_.seek(static_cast<std::size_t>(p - text_.data()));
    size_hint_ = out->size();
    return true;
  }

  bool keep(const Document& document) const { return !reading_.account || document.account_id == *reading_.account; }

  bool entry(Entry& out, bool& kept) {
    bool have_document = false;
    std::size_t vector_at = 0;  // where a vector read before its document starts
    bool vector_pending = false;
    const bool ok = record<2>({"document", "vector"}, 3, [&](std::size_t i) {
      if (i == 0) {
        have_document = document(out.document);
        return have_document;
      }
      if (!have_document) {
        // The account is not known yet: check the vector now, convert it once it is.
        vector_at = position();
        keep_ = vector_at;
        vector_pending = true;
        return vector(nullptr);
      }
      return vector(keep(out.document) && reading_.vectors ? &out.vector : nullptr);
    });
    if (!ok) return false;
    kept = keep(out.document);
    if (vector_pending && kept && reading_.vectors) {
      const std::size_t end = position();
      go_to(vector_at);
      if (!vector(&out.vector)) return false;
      go_to(end);
    }
    keep_ = kNone;
    return true;
  }

  bool entries(Index& out) {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string key;
    // One entry at a time through the same scratch: its vector's buffer is reused, and the
    // index copies the values into its own storage.
    Entry entry;
    do {
      if (!text(key) || !take(':')) return false;
      entry.document = Document{};
      entry.vector.clear();
      bool kept = false;
      if (!this->entry(entry, kept)) return false;
      // A key given again keeps the later entry, whichever account either belongs to.
      if (kept) out.put(key, std::move(entry.document), entry.vector);
      else out.erase(key);
    } while (take(','));
    return take('}');
  }

  std::string_view text_;  // the whole text, or the window onto it
  Scanner in_;
  const Reading& reading_;
  std::string scratch_;
  std::size_t size_hint_ = 1024;
  // A text in pieces: the source, the window's bytes and where they start in the text, whether
  // they reach its end, and a place the window must keep (a vector read before its document).
  const Source* more_ = nullptr;
  core::SecureBuffer window_;
  std::size_t used_ = 0, base_ = 0;
  bool end_ = true;
  std::size_t keep_ = kNone;
};

// --- Writing -----------------------------------------------------------------------------

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;
  out.append(digits, end);
}

bool append_text(std::string& out, std::string_view text) {
  if (!core::is_valid_utf8(text)) return false;
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
  return true;
}

bool append_document(std::string& out, const Document& d) {
  out.append(R"({"summary":)");
  if (!append_text(out, d.summary)) return false;
  out.append(R"(,"chunk":)");
  append_unsigned(out, d.chunk);
  out.append(R"(,"account_id":)");
  if (!append_text(out, d.account_id)) return false;
  out.append(R"(,"message_id":)");
  if (!append_text(out, d.message_id)) return false;
  out.append(R"(,"content_hash":)");
  if (!append_text(out, d.content_hash)) return false;
  out.append(R"(,"subject":)");
  if (!append_text(out, d.subject)) return false;
  out.append(R"(,"folder":)");
  if (!append_text(out, d.folder)) return false;
  out.append(R"(,"source_id":)");
  if (!append_text(out, d.source_id)) return false;
  out.push_back('}');
  return true;
}

bool append_vector(std::string& out, std::span<const float> vector) {
  // The longest shortest form of a float ("-1.1754944e-38") has 14 characters.
  const std::size_t start = out.size();
  out.resize(start + 2 + vector.size() * 16);
  char* p = out.data() + start;
  char* const limit = out.data() + out.size();
  *p++ = '[';
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) return false;
    if (i) *p++ = ',';
    auto [end, error] = std::to_chars(p, limit, vector[i]);
    if (error != std::errc()) return false;
    p = end;
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return true;
}

}  // namespace

std::optional<Index> read(std::string_view text, const Reading& reading) {
  Index index;
  Reader reader(text, reading);
  if (!reader.read(index)) return std::nullopt;
  return index;
}

std::optional<Index> read_pieces(const Source& more, const Reading& reading, std::size_t window) {
  Index index;
  Reader reader(more, window, reading);
  if (!reader.read(index)) return std::nullopt;
  return index;
}

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

std::optional<core::SecureBuffer> write(const Index& index) {
  // Into a buffer reserved for the whole (a value takes at most 15 characters with its comma;
  // strings are rarely escaped).
  std::size_t estimate = 256 + index.space.model.size() + index.space.version.size();
  index.for_each([&](const semantic::EntryView& entry) {
    const Document& d = entry.document;
    estimate += entry.key.size() + d.summary.size() + d.account_id.size() + d.message_id.size() +
                d.content_hash.size() + d.subject.size() + d.folder.size() + d.source_id.size() + 200 +
                entry.vector.size() * 15;
  });
  core::SecureBuffer out;
  out.reserve(estimate);
  if (!write_pieces(index, [&](std::string_view piece) {
        out.append(piece);
        return true;
      }))
    return std::nullopt;
  return out;
}

bool write_pieces(const Index& index, const Sink& out) {
  // One entry at a time through a scratch text.
  std::string piece;
  struct Zero {
    std::string& text;
    ~Zero() { core::secure_zero(text); }
  } zero{piece};
  const auto hand_on = [&] {
    const bool taken = out(piece);
    core::secure_zero(piece.data(), piece.size());
    piece.clear();
    return taken;
  };

  piece.append(R"({"space":{"model":)");
  if (!append_text(piece, index.space.model)) return false;
  piece.append(R"(,"version":)");
  if (!append_text(piece, index.space.version)) return false;
  piece.append(R"(,"dimensions":)");
  append_unsigned(piece, index.space.dimensions);
  piece.append(R"(},"entries":{)");
  bool first = true, written = true;
  index.for_each([&](const semantic::EntryView& entry) {
    if (!written) return;
    if (!first) piece.push_back(',');
    first = false;
    written = append_text(piece, entry.key);
    piece.append(R"(:{"document":)");
    written = written && append_document(piece, entry.document);
    piece.append(R"(,"vector":)");
    written = written && append_vector(piece, entry.vector);
    piece.push_back('}');
    written = written && hand_on();
  });
  if (!written) return false;
  piece.append("}}");
  return hand_on();
}

}  // namespace semantic_text
