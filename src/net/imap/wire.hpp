#pragma once
// Writing IMAP command arguments. Every piece that goes on the wire passes one of
// these checks first: a CR, LF or NUL in a name, a credential or caller text would
// end the command line early and let the rest run as a command of its own.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace net::imap {

// Bytes that may appear in an atom (RFC 3501 ATOM-CHAR, 8-bit bytes excluded).
bool is_atom_char(char c);

// True when the text may be written as one atom: not empty, only atom characters.
bool is_atom(std::string_view text);

// True when the text may travel as a quoted string: no CR, LF or NUL.
bool is_quotable(std::string_view text);

// True when caller-supplied command text (search criteria, fetch items, store items,
// a plain command) holds no CR, LF or NUL.
bool is_safe_text(std::string_view text);

// Appends the text as an IMAP quoted string, backslash and double quote escaped.
// False (and nothing appended) for text that is not quotable.
bool append_quoted(std::string& out, std::string_view text);
bool append_quoted(core::SecureBuffer& out, std::string_view text);

// The quoted form, or "Ungültige Zeichen im IMAP-Befehl." for text that is not quotable.
core::Result<std::string> quoted(std::string_view text);

// Literal content may hold any byte but NUL (RFC 3501 CHAR8).
bool is_literal_content(std::string_view bytes);

// "{n}" for a literal of n bytes (the CRLF that follows is the sender's).
std::string literal_marker(std::size_t size);

}  // namespace net::imap
