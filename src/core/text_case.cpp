// Unicode lower-casing, apart from text.cpp so that what needs no GLib can be built without it.
#include <glib.h>

#include <optional>
#include <vector>

#include "core/text.hpp"

namespace core {

namespace {

// g_utf8_strdown would do this too, but it tailors I and dotted I to the process locale
// (Turkish, Lithuanian) once a toolkit has called setlocale; the search must not depend on that.

bool is_cased(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027:
    case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// One decoded unit: a scalar value, or a malformed byte kept as it is.
struct Unit {
  std::optional<char32_t> c;
  char byte = 0;
};

// Final_Sigma: a cased letter before (case-ignorables between) and none after.
bool is_final_sigma(const std::vector<Unit>& units, std::size_t at) {
  bool before = false;
  for (std::size_t i = at; i-- > 0;) {
    if (!units[i].c) break;
    if (is_case_ignorable(*units[i].c)) continue;
    before = is_cased(*units[i].c);
    break;
  }
  if (!before) return false;
  for (std::size_t i = at + 1; i < units.size(); ++i) {
    if (!units[i].c) break;
    if (is_case_ignorable(*units[i].c)) continue;
    return !is_cased(*units[i].c);
  }
  return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::vector<Unit> units;
  units.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (auto c = next_code_point(text, pos)) {
      units.push_back({c, 0});
    } else {
      units.push_back({std::nullopt, text[at]});
      pos = at + 1;
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!units[i].c) {
      out.push_back(units[i].byte);
      continue;
    }
    const char32_t c = *units[i].c;
    if (c < 0x80) {
      out.push_back(c >= U'A' && c <= U'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    } else if (c == 0x130) {
      out += "i\xCC\x87";  // the one unconditional lower-case mapping to two code points
    } else if (c == 0x3A3) {
      append_utf8(out, is_final_sigma(units, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, g_unichar_tolower(static_cast<gunichar>(c)));
    }
  }
  return out;
}

}  // namespace core
