#pragma once
// Reading IMAP server responses: framing (where one response ends, literals included)
// and parsing one framed response into a small value tree. Both stop at the limits
// below before allocating for what a server merely announces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net::imap {

struct Limits {
  std::size_t max_literal = 100'000'000;   // the largest message we ever open
  std::size_t max_text = 16u << 20;        // bytes outside literals in one response
  std::size_t max_response = 120'000'000;  // everything in one response
  std::size_t max_values = 1'000'000;      // parsed values in one response
  std::size_t max_depth = 64;              // nesting of parenthesised lists
};

// Finds the end of the response at the start of a growing buffer. Scanning resumes where
// the last call stopped, so a large literal arriving in pieces is not examined twice.
class Framer {
 public:
  enum class State { complete, incomplete, invalid };

  explicit Framer(Limits limits = {}) : limits_(limits) {}

  // `buffer` must begin at a response boundary and only grow between calls until reset().
  State scan(std::string_view buffer);
  // Length of the complete response, CRLF included (after scan answered complete).
  std::size_t length() const { return length_; }
  void reset();

 private:
  Limits limits_;
  std::size_t line_start_ = 0;   // start of the current line
  std::size_t search_from_ = 0;  // where to look for LF next
  std::size_t literal_end_ = 0;  // first byte after the literal being read
  std::size_t text_ = 0;         // bytes outside literals so far
  std::size_t length_ = 0;
  bool in_literal_ = false;
};

struct Value {
  enum class Kind : std::uint8_t { nil, atom, string, list };
  Kind kind = Kind::nil;
  std::string text;          // atom or string bytes (quoted strings unescaped, literals as sent)
  std::vector<Value> items;  // list elements

  bool is_nil() const { return kind == Kind::nil; }
  bool is_atom() const { return kind == Kind::atom; }
  bool is_string() const { return kind == Kind::string; }
  bool is_list() const { return kind == Kind::list; }
  // An atom or string (NIL is not text).
  bool is_text() const { return kind == Kind::atom || kind == Kind::string; }
  // An atom of decimal digits that fits.
  std::optional<std::uint32_t> as_u32() const;
  std::optional<std::uint64_t> as_u64() const;
};

enum class Condition : std::uint8_t { ok, no, bad, bye, preauth };

// A response code: "[UIDVALIDITY 3857529045]" gives name "UIDVALIDITY", args {atom}.
struct Code {
  std::string name;  // upper case
  std::string raw;   // the text after the name, as sent
  std::vector<Value> args;
};

struct Response {
  enum class Kind : std::uint8_t { tagged, untagged, continuation };
  Kind kind = Kind::untagged;
  std::string tag;                      // tagged responses
  std::optional<std::uint32_t> number;  // "* 5 EXISTS", "* 3 FETCH (...)"
  std::string keyword;                  // upper case: "OK", "FETCH", "LIST", ...
  std::optional<Condition> condition;   // status responses (OK, NO, BAD, BYE, PREAUTH)
  std::optional<Code> code;
  std::string text;                     // human text of a status, or continuation text
  std::vector<Value> data;              // what follows the keyword of other data
  std::vector<std::uint32_t> numbers;   // SEARCH results
  bool parsed = true;                   // false for unknown data whose syntax was not understood
  std::size_t size = 0;                 // bytes the response took on the wire

  bool is_status() const { return condition.has_value(); }
  bool is_tagged() const { return kind == Kind::tagged; }
  bool is_continuation() const { return kind == Kind::continuation; }
};

// Parses one framed response (the bytes up to and including its final line end); absent
// when it is malformed. Unknown untagged data that does not parse still answers, with
// `parsed` false. (No std::expected here: the fuzz build's clang lacks it.)
std::optional<Response> parse_response(std::string_view raw, const Limits& limits = {});

// Parses a run of values separated by spaces (a code's arguments, for instance).
std::optional<std::vector<Value>> parse_values(std::string_view text, const Limits& limits = {});

}  // namespace net::imap
