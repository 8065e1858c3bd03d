#pragma once
// The plaintext of search-index.json: a single-purpose reader and writer of the index record's
// compact JSON text that build no tree. Vector values go straight from their text into each
// entry's float array, and a reader that wants one account only leaves the others' vectors
// unconverted (still checked).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/semantic.hpp"
#include "core/secret.hpp"

namespace semantic_text {

// What a reading keeps. Every reading checks the whole text by the same rules, so a text one
// of them refuses, all of them refuse.
struct Reading {
  // Only the entries whose document has this account_id (the entry key does not decide).
  std::optional<std::string> account;
  // Without vectors, the kept entries have empty vectors: such a record is for counting only
  // and is never saved.
  bool vectors = true;
};

// The record, or absent when the text is not a readable index: keys in any order, unknown keys
// skipped at every level, arrays in place of the four records, a repeated entry key keeps the
// later entry; a missing or repeated member, a wrong type, an integer that is negative,
// fractional or beyond 64 bits, a vector value beyond the 32-bit range, deep nesting or
// anything but white space after the record refuse the text.
std::optional<semantic::Index> read(std::string_view text, const Reading& reading = {});

// Where a text in pieces comes from: writes up to `max` next bytes to `out` and answers how
// many, 0 at the end, absent when the rest cannot be had.
using Source = std::function<std::optional<std::size_t>(char* out, std::size_t max)>;
// The same reading of a text that comes in pieces, through a window of `window` bytes that
// grows only for a value longer than it: the text is never held whole. Absent also when the
// source fails.
std::optional<semantic::Index> read_pieces(const Source& more, const Reading& reading = {},
                                           std::size_t window = std::size_t{1} << 20);

// The compact text: members in declaration order, entries by key, every vector value as the
// shortest text that reads back to the same 32-bit float. Absent when a text is not UTF-8 or a
// value is not finite (the text would not read back).
std::optional<core::SecureBuffer> write(const semantic::Index& index);

// Where a text written in pieces goes: each call takes the next bytes; false when it takes no
// more, which ends the writing.
using Sink = std::function<bool(std::string_view piece)>;
// The same text handed to `out` in pieces of about one entry, never held whole (each piece's
// buffer is zeroed once it was handed on): false where write is absent (after the pieces before
// the fault) or when `out` refused a piece.
bool write_pieces(const semantic::Index& index, const Sink& out);

// A JSON string of `text` as the index writes it: the quotation mark, the reverse solidus and
// the characters below U+0020 escaped, the short escapes where they exist; the rest unchanged.
void append_string(std::string& out, std::string_view text);

}  // namespace semantic_text
