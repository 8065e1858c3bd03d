#pragma once
// A pull reader over JSON text for the readers of large records (the search index, the sealed
// envelope) that build no tree: strings come back as views where they hold no escapes, numbers
// as their checked text, and values a reader does not want are skipped, still checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::json {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after white space, or '\0' at the end.
  char peek() {
    skip_space();
    return p_ < end_ ? *p_ : '\0';
  }
  // Takes `c` when it comes next after white space.
  bool take(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  // Only white space is left.
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  // A string value: `out` views the text itself, or `scratch` when escapes had to be decoded.
  // Fails on malformed UTF-8, raw control characters, bad escapes and lone surrogates.
  bool string(std::string_view& out, std::string& scratch);

  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  struct Number {
    std::string_view text;
    Kind kind;  // Unsigned: no sign, fraction or exponent; Signed: a minus, no fraction or exponent
  };
  // A number in the JSON grammar.
  bool number(Number& out);

  // One whole value of any kind, checked, nested at most `depth` levels deep.
  bool skip(std::size_t depth);

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  void seek(std::size_t offset) { p_ = begin_ + offset; }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word);
  bool escaped_string(const char* start, std::string& scratch);

  const char* begin_;
  const char* p_;
  const char* end_;
};

// The first byte from `p` on that cannot stand unescaped in a JSON string as itself (a
// quotation mark, a reverse solidus, a control character or a byte above 0x7F), or `end`.
const char* plain_run(const char* p, const char* end);

// The value of an unsigned number's digits; absent beyond 64 bits.
std::optional<std::uint64_t> unsigned_value(std::string_view digits);

}  // namespace core::json
