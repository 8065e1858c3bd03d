/*
 * Tests and builds the pieces of an IMAP command line: atoms, quoted strings and literal markers.
 * One template does the quoting for both buffer types, and it tests the whole text before it
 * writes a byte, so a refusal leaves the output as it was.
 */
#include "net/imap/wire.hpp"

namespace net::imap {

namespace {

constexpr const char* kBadText = "Ungültige Zeichen im IMAP-Befehl.";

template <class Out>
bool append_quoted_to(Out& out, std::string_view text) {
  if (!is_quotable(text)) return false;
  out.push_back('"');
  for (char c : text) {
    // The escape goes in front of the character itself: a"b is written as "a\"b".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return true;
}

}  // namespace

bool is_atom_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
      return false;
    default:
      return true;
  }
}

bool is_atom(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_atom_char(c)) return false;
  }
  return true;
}

bool is_quotable(std::string_view text) { return is_safe_text(text); }

bool is_safe_text(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; a plain C string would end there and
  // leave only CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool append_quoted(std::string& out, std::string_view text) { return append_quoted_to(out, text); }

bool append_quoted(core::SecureBuffer& out, std::string_view text) { return append_quoted_to(out, text); }

core::Result<std::string> quoted(std::string_view text) {
  std::string out;
  if (!append_quoted(out, text)) return core::fail(kBadText);
  return out;
}

bool is_literal_content(std::string_view bytes) { return bytes.find('\0') == std::string_view::npos; }

std::string literal_marker(std::size_t size) { return "{" + std::to_string(size) + "}"; }

}  // namespace net::imap
