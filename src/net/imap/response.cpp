/*
 * Finds the end of one server response in a growing buffer and parses its bytes into a Response.
 * Framer::scan comes first: it steps over literals by their announced size, so line breaks inside
 * them do not end the response. parse_response then needs exactly the framed bytes, because its
 * parser insists on ending at the last one. Parser methods share a single read position and do not
 * restore it on failure, so a failed rule is not followed by another attempt at the same place.
 * Both stages check sizes against Limits.
 */
#include "net/imap/response.hpp"

#include <limits>
#include <utility>

namespace net::imap {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters only and ignores the locale; other bytes pass through.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

// Decimal digits into an unsigned value; absent on an empty text, another byte or overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    T d = static_cast<T>(c - '0');
    // Tested before multiplying, so the value cannot wrap. For 32 bits, after 429496729 the digit
    // 5 still fits (4294967295), while 6 lowers the bound to 429496728 and is refused.
    if (value > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + d);
  }
  return value;
}

// The size a line announces with a trailing "{n}"; absent when it announces none.
// An announcement too large to represent counts as the largest size (and is refused).
std::optional<std::uint64_t> announced_literal(std::string_view line) {
  if (line.size() < 3 || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // The text is known to be all digits here, so overflow is the one failure left.
  auto n = parse_unsigned<std::uint64_t>(digits);
  return n ? *n : std::numeric_limits<std::uint64_t>::max();
}

bool atom_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  // Wider than the IMAP grammar: backslash, '*' and bytes above 0x7f pass, so flags such as
  // "\Seen" and "\*" are atoms.
  return c != '(' && c != ')' && c != '{' && c != '"';
}

// Compares exactly, so the word must already be upper case.
std::optional<Condition> condition_of(std::string_view word) {
  if (word == "OK") return Condition::ok;
  if (word == "NO") return Condition::no;
  if (word == "BAD") return Condition::bad;
  if (word == "BYE") return Condition::bye;
  if (word == "PREAUTH") return Condition::preauth;
  return std::nullopt;
}

// Untagged data whose syntax we rely on: a failure to parse them fails the response.
bool known_data(std::string_view keyword) {
  return keyword == "FETCH" || keyword == "LIST" || keyword == "LSUB" || keyword == "STATUS" ||
         keyword == "CAPABILITY" || keyword == "FLAGS" || keyword == "EXISTS" || keyword == "RECENT" ||
         keyword == "EXPUNGE";
}

// Reads forward through text it does not own; both the text and the limits must outlive the
// parser. At the end peek() gives NUL, which no rule accepts as a start, so running out of input
// fails like a wrong byte.
class Parser {
 public:
  Parser(std::string_view text, const Limits& limits) : s_(text), limits_(limits) {}

  bool at_end() const { return p_ >= s_.size(); }
  bool at_eol() const { return at_end() || s_[p_] == '\r' || s_[p_] == '\n'; }
  char peek() const { return at_end() ? '\0' : s_[p_]; }
  std::size_t pos() const { return p_; }
  // Not range-checked: the caller must pass a position within the text.
  void seek(std::size_t p) { p_ = p; }

  // CRLF or a bare LF; the whole input must end there.
  bool finish() {
    if (peek() == '\r') ++p_;
    if (peek() != '\n') return false;
    ++p_;
    return at_end();
  }

  void skip_spaces() {
    while (peek() == ' ') ++p_;
  }

  // Takes at most one space. Callers for whom it is optional ignore the result.
  bool space() {
    if (peek() != ' ') return false;
    ++p_;
    return true;
  }

  // Bytes up to the next space or line end.
  std::string_view word() {
    std::size_t start = p_;
    while (!at_eol() && s_[p_] != ' ') ++p_;
    return s_.substr(start, p_ - start);
  }

  // The rest of the current line, without moving past its end.
  std::string_view rest_of_line() {
    std::size_t start = p_;
    while (!at_eol()) ++p_;
    return s_.substr(start, p_ - start);
  }

  // Spaces between values are optional, so "(a)(b)" gives two lists, as the adjacent parts in a
  // BODYSTRUCTURE require. An empty rest of line succeeds with no values.
  bool values_until_eol(std::vector<Value>& out) {
    for (;;) {
      skip_spaces();
      if (at_eol()) return true;
      Value v;
      if (!value(v, 0)) return false;
      out.push_back(std::move(v));
    }
  }

  bool value(Value& out, std::size_t depth) {
    // The count covers nested items too: "(a b)" uses three, one for the list and two for its
    // atoms.
    if (++values_ > limits_.max_values) return false;
    char c = peek();
    if (c == '(') return list(out, depth);
    if (c == '"') return quoted(out);
    if (c == '{') return literal(out);
    if (atom_byte(c)) return atom(out);
    return false;
  }

  // SEARCH: numbers, optionally followed by a parenthesised modifier (CONDSTORE) we skip.
  bool search_numbers(std::vector<std::uint32_t>& out) {
    for (;;) {
      skip_spaces();
      if (at_eol()) return true;
      if (peek() == '(') {
        Value ignored;
        if (!list(ignored, 0)) return false;
        continue;
      }
      // Neither a space nor a line end is next, so word() takes at least one byte and the loop
      // moves on. "2 5 (MODSEQ 917)" gives 2 and 5.
      auto n = parse_unsigned<std::uint32_t>(word());
      if (!n || *n == 0) return false;
      out.push_back(*n);
    }
  }

 private:
  bool list(Value& out, std::size_t depth) {
    // Bounds the recursion between list() and value(). An outermost list has depth 0, so a
    // max_depth of 1 accepts "(a)" and refuses "(a (b))".
    if (depth >= limits_.max_depth) return false;
    ++p_;  // '('
    out.kind = Value::Kind::list;
    for (;;) {
      skip_spaces();
      if (peek() == ')') {
        ++p_;
        return true;
      }
      // A line break here means the list was left open; breaks belonging to a literal were already
      // consumed by literal().
      if (at_eol()) return false;
      Value item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
    }
  }

  bool quoted(Value& out) {
    ++p_;  // '"'
    out.kind = Value::Kind::string;
    for (;;) {
      if (at_end()) return false;
      char c = s_[p_++];
      if (c == '"') return true;
      if (c == '\r' || c == '\n') return false;
      // The backslash is dropped and the next byte taken as it is, so an escaped quote does not
      // end the string.
      if (c == '\\') {
        if (at_end()) return false;
        c = s_[p_++];
        if (c == '\r' || c == '\n') return false;
      }
      out.text.push_back(c);
    }
  }

  bool literal(Value& out) {
    std::size_t close = s_.find('}', p_);
    if (close == std::string_view::npos) return false;
    // An empty size, or one with anything but digits before the '}', fails here.
    auto size = parse_unsigned<std::uint64_t>(s_.substr(p_ + 1, close - p_ - 1));
    if (!size || *size > limits_.max_literal) return false;
    p_ = close + 1;
    if (peek() == '\r') ++p_;
    if (peek() != '\n') return false;
    ++p_;
    // Never past the bytes actually there, whatever was announced.
    if (*size > s_.size() - p_) return false;
    out.kind = Value::Kind::string;
    // Copied by length alone, so the bytes may include line breaks, quotes and parentheses. The
    // cast loses nothing, as the size was just checked against the bytes present. Parsing then
    // continues on the rest of the line.
    out.text.assign(s_.substr(p_, static_cast<std::size_t>(*size)));
    p_ += static_cast<std::size_t>(*size);
    return true;
  }

  // An atom, with bracketed sections kept inside it: BODY[HEADER.FIELDS (FROM TO)]<0>.
  bool atom(Value& out) {
    std::size_t start = p_;
    while (!at_end()) {
      char c = s_[p_];
      if (c == '[') {
        // section() consumes spaces, parentheses and quotes that would otherwise end the atom, so
        // a whole FETCH item name stays one value for read_fetch to split.
        if (!section()) return false;
        continue;
      }
      if (!atom_byte(c)) break;
      ++p_;
    }
    std::string_view text = s_.substr(start, p_ - start);
    // NIL counts in any letter case, but only unquoted; a quoted "NIL" stays a string.
    if (text.size() == 3 && upper(text) == "NIL") {
      out.kind = Value::Kind::nil;
      return true;
    }
    out.kind = Value::Kind::atom;
    out.text.assign(text);
    return true;
  }

  // From '[' to its ']' on the same line; quoted strings inside may hold ']'.
  bool section() {
    ++p_;  // '['
    bool in_quote = false;
    while (!at_end()) {
      char c = s_[p_++];
      if (c == '\r' || c == '\n') return false;
      if (in_quote) {
        if (c == '\\') {
          // The escaped byte is skipped, so an escaped quote does not close the quoted string and
          // expose a ']' inside it.
          if (at_end() || s_[p_] == '\r' || s_[p_] == '\n') return false;
          ++p_;
        } else if (c == '"') {
          in_quote = false;
        }
      } else if (c == '"') {
        in_quote = true;
      } else if (c == ']') {
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  const Limits& limits_;
  std::size_t p_ = 0;
  // Runs for the parser's whole life and is never reset between values.
  std::size_t values_ = 0;
};

// After the condition word: an optional [CODE args] and the human text.
bool resp_text(Parser& in, std::string_view raw, const Limits& limits, Response& out) {
  // Optional, so a bare "A1 OK" with no text is accepted.
  in.space();
  if (in.peek() == '[') {
    std::size_t open = in.pos();
    std::size_t close = open + 1;
    while (close < raw.size() && raw[close] != ']' && raw[close] != '\r' && raw[close] != '\n') ++close;
    // Without a ']' on the line no code is taken, and the '[' stays part of the human text.
    if (close < raw.size() && raw[close] == ']') {
      std::string_view inner = raw.substr(open + 1, close - open - 1);
      // "UIDVALIDITY 38" splits into the name and raw "38"; with no space the whole inner text is
      // the name.
      std::size_t sp = inner.find(' ');
      Code code;
      code.name = upper(inner.substr(0, sp));
      if (sp != std::string_view::npos) code.raw.assign(inner.substr(sp + 1));
      if (!code.name.empty()) {
        // Arguments we cannot read leave the code's name usable.
        if (auto args = parse_values(code.raw, limits)) code.args = std::move(*args);
        out.code = std::move(code);
      }
      // Skips the brackets even when they were empty and gave no code.
      in.seek(close + 1);
      in.space();
    }
  }
  out.text.assign(in.rest_of_line());
  return in.finish();
}

}  // namespace

std::optional<std::uint32_t> Value::as_u32() const {
  // A quoted "12" is a string and therefore not a number.
  if (kind != Kind::atom) return std::nullopt;
  return parse_unsigned<std::uint32_t>(text);
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (kind != Kind::atom) return std::nullopt;
  return parse_unsigned<std::uint64_t>(text);
}

// Progress is kept between calls, so bytes already searched are not searched again. Until reset(),
// each call must pass the same response from its first byte, with new bytes added at the end.
Framer::State Framer::scan(std::string_view b) {
  for (;;) {
    if (in_literal_) {
      if (b.size() < literal_end_) return State::incomplete;
      in_literal_ = false;
      // The line resumes after the literal and may announce another one.
      line_start_ = search_from_ = literal_end_;
    }
    std::size_t lf = b.find('\n', search_from_);
    if (lf == std::string_view::npos) {
      // The unfinished line is counted too, so an endless line is refused without waiting for its
      // line feed. Literal bytes do not count towards text_.
      if (text_ + (b.size() - line_start_) > limits_.max_text) return State::invalid;
      if (b.size() > limits_.max_response) return State::invalid;
      search_from_ = b.size();
      return State::incomplete;
    }
    text_ += lf + 1 - line_start_;
    if (text_ > limits_.max_text || lf + 1 > limits_.max_response) return State::invalid;
    std::string_view line = b.substr(line_start_, lf - line_start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto n = announced_literal(line)) {
      // lf + 1 is known to be within max_response, so the subtraction cannot wrap, while adding a
      // huge announced size to it could.
      if (*n > limits_.max_literal || *n > limits_.max_response - (lf + 1)) return State::invalid;
      in_literal_ = true;
      // For "* 1 FETCH (BODY[] {5}" with CRLF, lf is 22 and the literal ends at 28. A closing ")"
      // with CRLF then puts the next line feed at 30 and makes length_ 31.
      literal_end_ = lf + 1 + static_cast<std::size_t>(*n);
      continue;
    }
    length_ = lf + 1;
    return State::complete;
  }
}

// Due after each complete response, once its bytes have been taken off the front of the buffer;
// the stored positions would otherwise point into the wrong response.
void Framer::reset() {
  line_start_ = search_from_ = literal_end_ = text_ = length_ = 0;
  in_literal_ = false;
}

std::optional<std::vector<Value>> parse_values(std::string_view text, const Limits& limits) {
  Parser in(text, limits);
  std::vector<Value> out;
  // Parsing stops at a line break, so the at_end() test refuses text that holds one outside a
  // literal. Empty text gives an empty vector.
  if (!in.values_until_eol(out) || !in.at_end()) return std::nullopt;
  return out;
}

std::optional<Response> parse_response(std::string_view raw, const Limits& limits) {
  if (raw.size() > limits.max_response) return std::nullopt;
  Parser in(raw, limits);
  Response r;
  r.size = raw.size();

  if (in.peek() == '+') {
    r.kind = Response::Kind::continuation;
    in.seek(1);
    in.space();
    r.text.assign(in.rest_of_line());
    if (!in.finish()) return std::nullopt;
    return r;
  }

  if (in.peek() == '*') {
    r.kind = Response::Kind::untagged;
    in.seek(1);
    if (!in.space()) return std::nullopt;
    std::string_view first = in.word();
    if (first.empty()) return std::nullopt;
    // Numbered data puts the number before the keyword: "* 12 FETCH (UID 7)" gives number 12,
    // keyword FETCH and one list in data.
    if (is_digit(first.front())) {
      auto n = parse_unsigned<std::uint32_t>(first);
      if (!n || !in.space()) return std::nullopt;
      r.number = *n;
      r.keyword = upper(in.word());
      if (r.keyword.empty()) return std::nullopt;
    } else {
      r.keyword = upper(first);
    }
    if (!r.number) {
      if (auto c = condition_of(r.keyword)) {
        r.condition = c;
        if (!resp_text(in, raw, limits, r)) return std::nullopt;
        return r;
      }
      // The numbers go straight into r.numbers, without a Value for each, and a malformed list
      // fails the response.
      if (r.keyword == "SEARCH") {
        if (!in.search_numbers(r.numbers) || !in.finish()) return std::nullopt;
        return r;
      }
    }
    if (in.values_until_eol(r.data) && in.finish()) return r;
    // Failing keeps broken data of these kinds from passing for an empty answer.
    if (known_data(r.keyword)) return std::nullopt;
    // Something we do not use: its end is known from the framing, so it can be passed over.
    r.data.clear();
    // Tells an answer that was passed over from one that really had no data.
    r.parsed = false;
    return r;
  }

  // Whatever starts with neither '+' nor '*' is read as a tag; matching it to a sent command is
  // left to the caller.
  r.kind = Response::Kind::tagged;
  r.tag.assign(in.word());
  if (r.tag.empty() || !in.space()) return std::nullopt;
  r.keyword = upper(in.word());
  r.condition = condition_of(r.keyword);
  // PREAUTH is a greeting and has no place in a tagged answer.
  if (!r.condition || *r.condition == Condition::preauth) return std::nullopt;
  if (!resp_text(in, raw, limits, r)) return std::nullopt;
  return r;
}

}  // namespace net::imap
