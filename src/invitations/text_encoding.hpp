#pragma once
// Bytes of a declared encoding to UTF-8 text. Labels follow the WHATWG Encoding Standard
// (so "latin1" and "us-ascii" read as windows-1252 and "iso-8859-9" as windows-1254, as mail
// programs and browsers do); Outlook files name Windows and OEM code pages by number.
// Decoding never fails: what cannot be read becomes U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

namespace text_encoding {

// One of the fixed encodings this module knows; compare them by address.
struct Encoding;

// The encoding a label names (ASCII white space around it and ASCII case ignored); null for a
// label of no encoding.
const Encoding* for_label(std::string_view label);

// The encoding of a Windows or OEM code page number (1252, 850, 65001, 1200, ...); null for a
// code page without one here.
const Encoding* for_code_page(std::uint32_t code_page);

const Encoding& utf8();
const Encoding& windows_1252();

// The WHATWG name ("UTF-8", "windows-1252", "UTF-16LE", ...); OEM code pages outside that
// standard carry names such as "IBM850".
std::string_view name(const Encoding& encoding);

// Valid UTF-8 for any bytes. A byte-order mark is not looked at here: it decodes as U+FEFF
// like any other character.
std::string decode(std::string_view bytes, const Encoding& encoding);

}  // namespace text_encoding
