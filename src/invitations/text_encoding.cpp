/*
 * Turns bytes in a named or numbered encoding into UTF-8. A caller gets an Encoding from for_label
 * or for_code_page, handles the null that means unknown, and passes it to decode, which picks a
 * decoder by its kind. UTF-8 and UTF-16 are decoded by hand, single-byte encodings through tables
 * filled from iconv on first use, and multi-byte ones by streaming through iconv. Malformed input
 * gives U+FFFD in the output, not an error. The Encoding objects live in one static table, so
 * pointers to them stay valid, and their positions there are what the lookup tables and the cached
 * byte tables rely on.
 */
#include "invitations/text_encoding.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>
#include "core/text.hpp"

namespace text_encoding {

// Chooses the branch in decode. A new kind needs a case there, or its bytes fall through to the
// UTF-8 decoder.
enum class Kind : std::uint8_t { Utf8, Utf16Le, Utf16Be, SingleByte, MultiByte, Replacement, UserDefined };

struct Encoding {
  const char* name;
  Kind kind;
  // Null for the other kinds, whose decoders never open iconv.
  const char* iconv_name;  // SingleByte and MultiByte
  bool windows;            // Windows code pages: bytes 0x80-0x9F without a character are C1 controls
};

namespace {

using core::append_utf8;

// Marks a byte without a character. It lies far above U+10FFFF, so it cannot be mistaken for a
// mapped code point.
constexpr char32_t kNone = 0xFFFFFFFF;
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The order is the index into the label and code-page tables below.
const Encoding kEncodings[] = {
    {"UTF-8", Kind::Utf8, nullptr, false},                           // 0
    {"IBM866", Kind::SingleByte, "IBM866", false},                   // 1
    {"ISO-8859-2", Kind::SingleByte, "ISO-8859-2", false},           // 2
    {"ISO-8859-3", Kind::SingleByte, "ISO-8859-3", false},           // 3
    {"ISO-8859-4", Kind::SingleByte, "ISO-8859-4", false},           // 4
    {"ISO-8859-5", Kind::SingleByte, "ISO-8859-5", false},           // 5
    {"ISO-8859-6", Kind::SingleByte, "ISO-8859-6", false},           // 6
    {"ISO-8859-7", Kind::SingleByte, "ISO-8859-7", false},           // 7
    {"ISO-8859-8", Kind::SingleByte, "ISO-8859-8", false},           // 8
    {"ISO-8859-8-I", Kind::SingleByte, "ISO-8859-8", false},         // 9
    {"ISO-8859-10", Kind::SingleByte, "ISO-8859-10", false},         // 10
    {"ISO-8859-13", Kind::SingleByte, "ISO-8859-13", false},         // 11
    {"ISO-8859-14", Kind::SingleByte, "ISO-8859-14", false},         // 12
    {"ISO-8859-15", Kind::SingleByte, "ISO-8859-15", false},         // 13
    {"ISO-8859-16", Kind::SingleByte, "ISO-8859-16", false},         // 14
    {"KOI8-R", Kind::SingleByte, "KOI8-R", false},                   // 15
    {"KOI8-U", Kind::SingleByte, "KOI8-RU", false},                  // 16
    {"macintosh", Kind::SingleByte, "MACINTOSH", false},             // 17
    {"windows-874", Kind::SingleByte, "CP874", true},                // 18
    {"windows-1250", Kind::SingleByte, "CP1250", true},              // 19
    {"windows-1251", Kind::SingleByte, "CP1251", true},              // 20
    {"windows-1252", Kind::SingleByte, "CP1252", true},              // 21
    {"windows-1253", Kind::SingleByte, "CP1253", true},              // 22
    {"windows-1254", Kind::SingleByte, "CP1254", true},              // 23
    {"windows-1255", Kind::SingleByte, "CP1255", true},              // 24
    {"windows-1256", Kind::SingleByte, "CP1256", true},              // 25
    {"windows-1257", Kind::SingleByte, "CP1257", true},              // 26
    {"windows-1258", Kind::SingleByte, "CP1258", true},              // 27
    {"x-mac-cyrillic", Kind::SingleByte, "MS-MAC-CYRILLIC", false},  // 28
    {"GBK", Kind::MultiByte, "GB18030", false},                      // 29 (decoded as gb18030)
    {"gb18030", Kind::MultiByte, "GB18030", false},                  // 30
    {"Big5", Kind::MultiByte, "BIG5-HKSCS", false},                  // 31
    {"EUC-JP", Kind::MultiByte, "EUC-JP", false},                    // 32
    {"ISO-2022-JP", Kind::MultiByte, "ISO-2022-JP", false},          // 33
    {"Shift_JIS", Kind::MultiByte, "CP932", false},                  // 34
    {"EUC-KR", Kind::MultiByte, "CP949", false},                     // 35
    {"replacement", Kind::Replacement, nullptr, false},              // 36
    {"UTF-16BE", Kind::Utf16Be, nullptr, false},                     // 37
    {"UTF-16LE", Kind::Utf16Le, nullptr, false},                     // 38
    {"x-user-defined", Kind::UserDefined, nullptr, false},           // 39
    // OEM code pages that Outlook files name by number and no WHATWG label reaches.
    {"IBM437", Kind::SingleByte, "CP437", false},  // 40
    {"IBM737", Kind::SingleByte, "CP737", false},  // 41
    {"IBM775", Kind::SingleByte, "CP775", false},  // 42
    {"IBM850", Kind::SingleByte, "CP850", false},  // 43
    {"IBM852", Kind::SingleByte, "CP852", false},  // 44
    {"IBM855", Kind::SingleByte, "CP855", false},  // 45
    {"IBM857", Kind::SingleByte, "CP857", false},  // 46
    {"IBM858", Kind::SingleByte, "CP858", false},  // 47
    {"IBM860", Kind::SingleByte, "CP860", false},  // 48
    {"IBM861", Kind::SingleByte, "CP861", false},  // 49
    {"IBM862", Kind::SingleByte, "CP862", false},  // 50
    {"IBM863", Kind::SingleByte, "CP863", false},  // 51
    {"IBM864", Kind::SingleByte, "CP864", false},  // 52
    {"IBM865", Kind::SingleByte, "CP865", false},  // 53
    {"IBM869", Kind::SingleByte, "CP869", false},  // 54
};
// Also sizes g_tables, which gives every entry a slot of its own, used or not.
constexpr std::size_t kEncodingCount = sizeof kEncodings / sizeof kEncodings[0];

// Labels are stored in lower case, because for_label lowers its input and then compares exactly;
// an entry with a capital letter would never match.
struct Label {
  std::string_view label;
  // Position in kEncodings. Inserting an encoding in the middle shifts all later positions, so new
  // ones belong at the end unless both lookup tables are renumbered.
  unsigned char index;
};

// The WHATWG Encoding Standard's labels.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", 0}, {"unicode11utf8", 0}, {"unicode20utf8", 0}, {"utf-8", 0}, {"utf8", 0},
    {"x-unicode20utf8", 0},
    {"866", 1}, {"cp866", 1}, {"csibm866", 1}, {"ibm866", 1},
    {"csisolatin2", 2}, {"iso-8859-2", 2}, {"iso-ir-101", 2}, {"iso8859-2", 2}, {"iso88592", 2},
    {"iso_8859-2", 2}, {"iso_8859-2:1987", 2}, {"l2", 2}, {"latin2", 2},
    {"csisolatin3", 3}, {"iso-8859-3", 3}, {"iso-ir-109", 3}, {"iso8859-3", 3}, {"iso88593", 3},
    {"iso_8859-3", 3}, {"iso_8859-3:1988", 3}, {"l3", 3}, {"latin3", 3},
    {"csisolatin4", 4}, {"iso-8859-4", 4}, {"iso-ir-110", 4}, {"iso8859-4", 4}, {"iso88594", 4},
    {"iso_8859-4", 4}, {"iso_8859-4:1988", 4}, {"l4", 4}, {"latin4", 4},
    {"csisolatincyrillic", 5}, {"cyrillic", 5}, {"iso-8859-5", 5}, {"iso-ir-144", 5}, {"iso8859-5", 5},
    {"iso88595", 5}, {"iso_8859-5", 5}, {"iso_8859-5:1988", 5},
    {"arabic", 6}, {"asmo-708", 6}, {"csiso88596e", 6}, {"csiso88596i", 6}, {"csisolatinarabic", 6},
    {"ecma-114", 6}, {"iso-8859-6", 6}, {"iso-8859-6-e", 6}, {"iso-8859-6-i", 6}, {"iso-ir-127", 6},
    {"iso8859-6", 6}, {"iso88596", 6}, {"iso_8859-6", 6}, {"iso_8859-6:1987", 6},
    {"csisolatingreek", 7}, {"ecma-118", 7}, {"elot_928", 7}, {"greek", 7}, {"greek8", 7}, {"iso-8859-7", 7},
    {"iso-ir-126", 7}, {"iso8859-7", 7}, {"iso88597", 7}, {"iso_8859-7", 7}, {"iso_8859-7:1987", 7},
    {"sun_eu_greek", 7},
    {"csiso88598e", 8}, {"csisolatinhebrew", 8}, {"hebrew", 8}, {"iso-8859-8", 8}, {"iso-8859-8-e", 8},
    {"iso-ir-138", 8}, {"iso8859-8", 8}, {"iso88598", 8}, {"iso_8859-8", 8}, {"iso_8859-8:1988", 8},
    {"visual", 8},
    {"csiso88598i", 9}, {"iso-8859-8-i", 9}, {"logical", 9},
    {"csisolatin6", 10}, {"iso-8859-10", 10}, {"iso-ir-157", 10}, {"iso8859-10", 10}, {"iso885910", 10},
    {"l6", 10}, {"latin6", 10},
    {"iso-8859-13", 11}, {"iso8859-13", 11}, {"iso885913", 11},
    {"iso-8859-14", 12}, {"iso8859-14", 12}, {"iso885914", 12},
    {"csisolatin9", 13}, {"iso-8859-15", 13}, {"iso8859-15", 13}, {"iso885915", 13}, {"iso_8859-15", 13},
    {"l9", 13},
    {"iso-8859-16", 14},
    {"cskoi8r", 15}, {"koi", 15}, {"koi8", 15}, {"koi8-r", 15}, {"koi8_r", 15},
    {"koi8-ru", 16}, {"koi8-u", 16},
    {"csmacintosh", 17}, {"mac", 17}, {"macintosh", 17}, {"x-mac-roman", 17},
    {"dos-874", 18}, {"iso-8859-11", 18}, {"iso8859-11", 18}, {"iso885911", 18}, {"tis-620", 18},
    {"windows-874", 18},
    {"cp1250", 19}, {"windows-1250", 19}, {"x-cp1250", 19},
    {"cp1251", 20}, {"windows-1251", 20}, {"x-cp1251", 20},
    {"ansi_x3.4-1968", 21}, {"ascii", 21}, {"cp1252", 21}, {"cp819", 21}, {"csisolatin1", 21}, {"ibm819", 21},
    {"iso-8859-1", 21}, {"iso-ir-100", 21}, {"iso8859-1", 21}, {"iso88591", 21}, {"iso_8859-1", 21},
    {"iso_8859-1:1987", 21}, {"l1", 21}, {"latin1", 21}, {"us-ascii", 21}, {"windows-1252", 21},
    {"x-cp1252", 21},
    {"cp1253", 22}, {"windows-1253", 22}, {"x-cp1253", 22},
    {"cp1254", 23}, {"csisolatin5", 23}, {"iso-8859-9", 23}, {"iso-ir-148", 23}, {"iso8859-9", 23},
    {"iso88599", 23}, {"iso_8859-9", 23}, {"iso_8859-9:1989", 23}, {"l5", 23}, {"latin5", 23},
    {"windows-1254", 23}, {"x-cp1254", 23},
    {"cp1255", 24}, {"windows-1255", 24}, {"x-cp1255", 24},
    {"cp1256", 25}, {"windows-1256", 25}, {"x-cp1256", 25},
    {"cp1257", 26}, {"windows-1257", 26}, {"x-cp1257", 26},
    {"cp1258", 27}, {"windows-1258", 27}, {"x-cp1258", 27},
    {"x-mac-cyrillic", 28}, {"x-mac-ukrainian", 28},
    {"chinese", 29}, {"csgb2312", 29}, {"csiso58gb231280", 29}, {"gb2312", 29}, {"gb_2312", 29},
    {"gb_2312-80", 29}, {"gbk", 29}, {"iso-ir-58", 29}, {"x-gbk", 29},
    {"gb18030", 30},
    {"big5", 31}, {"big5-hkscs", 31}, {"cn-big5", 31}, {"csbig5", 31}, {"x-x-big5", 31},
    {"cseucpkdfmtjapanese", 32}, {"euc-jp", 32}, {"x-euc-jp", 32},
    {"csiso2022jp", 33}, {"iso-2022-jp", 33},
    {"csshiftjis", 34}, {"ms932", 34}, {"ms_kanji", 34}, {"shift-jis", 34}, {"shift_jis", 34}, {"sjis", 34},
    {"windows-31j", 34}, {"x-sjis", 34},
    {"cseuckr", 35}, {"csksc56011987", 35}, {"euc-kr", 35}, {"iso-ir-149", 35}, {"korean", 35},
    {"ks_c_5601-1987", 35}, {"ks_c_5601-1989", 35}, {"ksc5601", 35}, {"ksc_5601", 35}, {"windows-949", 35},
    {"csiso2022kr", 36}, {"hz-gb-2312", 36}, {"iso-2022-cn", 36}, {"iso-2022-cn-ext", 36}, {"iso-2022-kr", 36},
    {"replacement", 36},
    {"unicodefffe", 37}, {"utf-16be", 37},
    {"csunicode", 38}, {"iso-10646-ucs-2", 38}, {"ucs-2", 38}, {"unicode", 38}, {"unicodefeff", 38},
    {"utf-16", 38}, {"utf-16le", 38},
    {"x-user-defined", 39},
};

// Maps a number to a position in kEncodings; several numbers may share one, as 50220, 50221 and
// 50222 all lead to entry 33.
struct CodePage {
  std::uint32_t number;
  unsigned char index;
};

// Windows code page numbers; the ISO and ASCII ones go the WHATWG labels' way (28591 and 20127
// read as windows-1252, 28599 as windows-1254).
constexpr CodePage kCodePages[] = {
    {437, 40},    {708, 6},     {737, 41},    {775, 42},    {850, 43},    {852, 44},    {855, 45},
    {857, 46},    {858, 47},    {860, 48},    {861, 49},    {862, 50},    {863, 51},    {864, 52},
    {865, 53},    {866, 1},     {869, 54},    {874, 18},    {932, 34},    {936, 29},    {949, 35},
    {950, 31},    {1200, 38},   {1201, 37},   {1250, 19},   {1251, 20},   {1252, 21},   {1253, 22},
    {1254, 23},   {1255, 24},   {1256, 25},   {1257, 26},   {1258, 27},   {10000, 17},  {10007, 28},
    {20127, 21},  {20866, 15},  {20932, 32},  {20936, 29},  {21866, 16},  {28591, 21},  {28592, 2},
    {28593, 3},   {28594, 4},   {28595, 5},   {28596, 6},   {28597, 7},   {28598, 8},   {28599, 23},
    {28600, 10},  {28603, 11},  {28604, 12},  {28605, 13},  {28606, 14},  {38598, 9},   {50220, 33},
    {50221, 33},  {50222, 33},  {51932, 32},  {51936, 29},  {51949, 35},  {52936, 36},  {54936, 30},
    {65001, 0},
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Changes A to Z only and ignores the locale, so bytes above 0x7F pass through and the match does
// not depend on the environment.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The UTF-8 decoder of the Encoding Standard: a malformed sequence gives one U+FFFD for its
// longest valid prefix, and the byte that broke it is read again.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  // A first estimate only: valid text keeps its length, but a stray byte grows to the three bytes
  // of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      // A run of ASCII at once.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
      out.append(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    unsigned needed = 0;
    // Range allowed for the next continuation byte. Some lead bytes narrow it for the first one,
    // which is how overlong forms, surrogates and values above U+10FFFF are caught without
    // computing the code point.
    unsigned char lower = 0x80, upper = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; like stray
    // continuation bytes, they end in the last branch.
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      // E0 followed by less than A0 would be an overlong form of a character below U+0800.
      if (b == 0xE0) lower = 0xA0;
      // ED followed by more than 9F would encode a surrogate, U+D800 to U+DFFF.
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      // F0 needs at least 90 next, or the value would be below U+10000; F4 allows at most 8F, or
      // it would pass U+10FFFF.
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    unsigned seen = 0;
    while (seen < needed && j < n) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lower || c > upper) break;
      // The narrowed range holds for the first continuation byte only; later ones take the full 80
      // to BF.
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // Resumes at the byte that did not fit. For E2 82 41, 82 is accepted and 41 stops the loop, so
    // one U+FFFD is written and 41 is then read as "A". Since j starts at i + 1, each round
    // consumes at least one byte.
    i = j;
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // A lead surrogate waiting for its trail; it carries over from one unit to the next.
  std::optional<char16_t> lead;
  std::size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around on empty input. An odd last byte is
  // left for the check after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const char16_t unit = big_endian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    if (lead) {
      const char16_t first = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      out += kReplacement;  // a lead surrogate without its trail; this unit is read on its own
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, unit);
    }
  }
  // A waiting lead surrogate and an odd last byte together give a single U+FFFD.
  if (lead || i < bytes.size()) out += kReplacement;
  return out;
}

// Single-byte tables, built from iconv once per encoding: each byte on its own, so that
// iconv's composition of base letters and combining marks (windows-1258) never applies.
struct Table {
  // Lets one thread fill the map while others wait; afterwards it is only read, so no further lock
  // is needed.
  std::once_flag once;
  std::array<char32_t, 256> map{};
};
Table g_tables[kEncodingCount];

// Gives the code point for one byte, or kNone if iconv refuses it or does not yield exactly one
// character. The descriptor must convert to UTF-32LE, as the result is put together from four
// little-endian bytes.
char32_t byte_through_iconv(iconv_t cd, unsigned char byte) {
  // Returns the descriptor to its initial state, so nothing left from the previous byte affects
  // this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in_byte = static_cast<char>(byte);
  char* in = &in_byte;
  std::size_t in_left = 1;
  unsigned char buffer[16];
  char* out = reinterpret_cast<char*>(buffer);
  std::size_t out_left = sizeof buffer;
  if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) return kNone;
  // Flushes a character iconv may hold back while it waits for a combining mark; without this such
  // a letter would look as if it had no mapping.
  iconv(cd, nullptr, nullptr, &out, &out_left);
  const std::size_t produced = sizeof buffer - out_left;
  if (produced != 4) return kNone;  // nothing, or more than one character
  return static_cast<char32_t>(buffer[0]) | (static_cast<char32_t>(buffer[1]) << 8) |
         (static_cast<char32_t>(buffer[2]) << 16) | (static_cast<char32_t>(buffer[3]) << 24);
}

// The argument must be an element of kEncodings itself, not a copy: its slot is found by
// subtracting addresses. The first call for an encoding fills the table, and later calls return
// the same one.
const std::array<char32_t, 256>& single_byte_table(const Encoding& encoding) {
  const auto index = static_cast<std::size_t>(&encoding - kEncodings);
  Table& table = g_tables[index];
  std::call_once(table.once, [&] {
    table.map.fill(kNone);
    iconv_t cd = iconv_open("UTF-32LE", encoding.iconv_name);
    for (unsigned b = 0; b < 256; ++b) {
      // The ASCII half starts out as itself, so plain text stays readable even if iconv cannot
      // open the encoding.
      char32_t c = b < 0x80 ? static_cast<char32_t>(b) : kNone;
      if (cd != reinterpret_cast<iconv_t>(-1)) {
        const char32_t mapped = byte_through_iconv(cd, static_cast<unsigned char>(b));
        // A refusal leaves an ASCII byte at its default, whereas an upper byte takes the result as
        // it is, kNone included. A successful mapping wins in both halves, so an encoding may
        // still redefine an ASCII position.
        if (mapped != kNone || b >= 0x80) c = mapped;
      }
      if (c == kNone && encoding.windows && b >= 0x80 && b <= 0x9F) c = b;  // C1 control, as Windows reads it
      table.map[b] = c;
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  });
  return table.map;
}

std::string decode_single_byte(std::string_view bytes, const Encoding& encoding) {
  const auto& map = single_byte_table(encoding);
  std::string out;
  // Leaves a quarter extra for characters that need two or three bytes in UTF-8; the string still
  // grows if that is too little.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    const char32_t c = map[static_cast<unsigned char>(ch)];
    if (c == kNone) {
      out += kReplacement;
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// Multi-byte encodings through iconv; a sequence it refuses costs one U+FFFD and one byte.
std::string decode_multi_byte(std::string_view bytes, const Encoding& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.iconv_name);
  // An encoding this iconv does not offer is read as UTF-8: ASCII survives and malformed bytes
  // become U+FFFD.
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  char buffer[8192];
  // iconv's interface wants a non-const pointer, but it only moves the pointer along and does not
  // write to the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Set once the input is used up. The calls then pass no input, which makes iconv hand over
  // anything it still holds.
  bool flushing = false;
  for (;;) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                    : iconv(cd, &in, &in_left, &dst, &dst_left);
    // errno is saved at once, because the append below may allocate and change it.
    const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
    // Output is kept before the error is looked at, since iconv may have converted good characters
    // ahead of the bad one.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // The buffer was full. The input pointer has already moved past what was converted, so the
    // next round carries on with an empty buffer, in either phase.
    if (error == E2BIG) continue;
    // With "A", a refused byte and "B", the result is "A", U+FFFD, "B". If the refused byte was
    // the last, the next round runs with no input left and then switches to flushing.
    if (error == EILSEQ && in_left > 0) {
      out += kReplacement;
      ++in;
      --in_left;
      continue;
    }
    if (error != 0) {
      out += kReplacement;  // a sequence cut off at the end
      // Drops the whole incomplete rest, so it costs one U+FFFD however many bytes it has, and
      // lets the loop go on to flushing.
      in_left = 0;
      if (flushing) break;
    }
    if (flushing) break;
    if (in_left == 0) flushing = true;
  }
  iconv_close(cd);
  return decode_utf8(out);  // iconv's own output, checked once more
}

}  // namespace

// Finds an encoding by label, ignoring ASCII case and surrounding whitespace. Null means empty or
// unknown, and the choice of a fallback stays with the caller.
const Encoding* for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  // Bounds the work on overlong input before it is copied. The longest label in the table,
  // "cseucpkdfmtjapanese", has 19 characters, so no known one is lost.
  if (label.empty() || label.size() > 32) return nullptr;
  std::string lower;
  for (char c : label) lower += ascii_lower(c);
  for (const Label& entry : kLabels) {
    if (entry.label == lower) return &kEncodings[entry.index];
  }
  return nullptr;
}

// Looks the number up exactly and returns null for one not listed, 0 included; 932, for example,
// leads to entry 34, Shift_JIS.
const Encoding* for_code_page(std::uint32_t code_page) {
  for (const CodePage& entry : kCodePages) {
    if (entry.number == code_page) return &kEncodings[entry.index];
  }
  return nullptr;
}

// These two accessors rely on fixed positions, 0 and 21, and must change if the order of
// kEncodings does.
const Encoding& utf8() { return kEncodings[0]; }
const Encoding& windows_1252() { return kEncodings[21]; }

// Gives the table's name, not iconv's: entry 29 reports "GBK" though its bytes are converted as
// GB18030.
std::string_view name(const Encoding& encoding) { return encoding.name; }

// Expects an element of kEncodings, since the single-byte branch works out its table from the
// address. It does not look for a byte order mark; a caller that wants one removed does so first.
std::string decode(std::string_view bytes, const Encoding& encoding) {
  switch (encoding.kind) {
    case Kind::Utf8:
      return decode_utf8(bytes);
    case Kind::Utf16Le:
      return decode_utf16(bytes, false);
    case Kind::Utf16Be:
      return decode_utf16(bytes, true);
    case Kind::SingleByte:
      return decode_single_byte(bytes, encoding);
    case Kind::MultiByte:
      return decode_multi_byte(bytes, encoding);
    case Kind::Replacement:
      // The content is not decoded at all: any non-empty input, whatever its length, becomes one
      // U+FFFD.
      return bytes.empty() ? std::string() : std::string(kReplacement);
    case Kind::UserDefined: {
      std::string out;
      for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // Upper bytes go to a private-use range: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
        append_utf8(out, b < 0x80 ? static_cast<char32_t>(b) : static_cast<char32_t>(0xF780 + b - 0x80));
      }
      return out;
    }
  }
  // Every enumerator returns inside the switch, so this is reached only by a kind without a case.
  return decode_utf8(bytes);
}

}  // namespace text_encoding
