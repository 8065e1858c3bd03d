/*
 * UTF-8 helpers without shared state, most of them built on next_code_point, which moves the
 * caller's position past one decoded scalar value. On malformed input it leaves the position
 * alone, so each loop over it must stop or step on by one byte itself. Trimming and splitting
 * return views into the caller's text, which has to outlive them.
 */
#include "core/text.hpp"

namespace core {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, the zero width space, which is not White_Space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The lead byte gives the length and the first bits, and each continuation byte adds six more: E2
// 82 AC goes 0x2, 0x82, 0x20AC. `pos` moves only once the whole sequence has passed.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) { length = 2; value = lead & 0x1F; minimum = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; value = lead & 0x0F; minimum = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; value = lead & 0x07; minimum = 0x10000; }
  else return std::nullopt;
  // Checked before the loop reads the continuation bytes, so a sequence cut off at the end fails
  // instead of reading past the text.
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // `minimum` rejects overlong forms: C0 AF decodes to 0x2F, which belongs in one byte. Surrogates
  // and values above U+10FFFF are not scalar values either.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

// The caller must pass a scalar value, as nothing is checked here: a surrogate would come out as
// three bytes that next_code_point rejects. U+00E4 becomes C3 A4.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    // Without this step a malformed byte would be decoded again forever. A cut-off E2 82 therefore
    // counts as two.
    if (!next_code_point(text, pos)) ++pos;
    ++count;
  }
  return count;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t pos = 0, units = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      ++units;
      continue;
    }
    // Code points above U+FFFF need a surrogate pair in UTF-16.
    units += *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    auto c = next_code_point(text, pos);
    if (!c || !is_white_space(*c)) break;
    start = pos;
  }
  // The text is walked forwards, with `end` moved behind each code point that is not white space,
  // so trailing blanks are never included: " a b " gives start 1 and end 4. Malformed bytes count
  // as content and are kept. An all-blank text leaves both at its size, giving an empty view.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      end = pos;
      continue;
    }
    if (!is_white_space(*c)) end = pos;
  }
  return text.substr(start, end - start);
}

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (is_white_space(*c)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, since a negative char would index outside `digits`.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    // Tested on decoded values, not bytes: the second byte of "Ä" (C3 84) lies in the C1 range but
    // is no control character.
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // `word` holds the start of the open word, npos between words. In "a  b" the first blank closes
  // the word begun at 0, the second finds none open, and "b" opens one at 3 that is closed after
  // the loop.
  std::size_t pos = 0, word = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto c = next_code_point(text, pos);
    if (!c) pos = at + 1;
    const bool blank = c && is_white_space(*c);
    if (blank && word != std::string_view::npos) {
      words.push_back(text.substr(word, at - word));
      word = std::string_view::npos;
    } else if (!blank && word == std::string_view::npos) {
      word = at;
    }
  }
  if (word != std::string_view::npos) words.push_back(text.substr(word));
  return words;
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps `value` within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however long the text is. 4294967295 passes and 4294967296 is
    // refused.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace core
