/*
 * Checks how bytes in a foreign encoding become UTF-8: an encoding is looked up by label or by
 * code page number and then handed to decode. Both lookups return null for what they do not know
 * and leave the choice of a fallback to the caller. The last test covers decode_text, which makes
 * that choice itself from a byte order mark, a label or UTF-8. Input bytes are written as escapes
 * and expected text as UTF-8 literals, so the source must be saved and compiled as UTF-8.
 */
#include "invitations/text_encoding.hpp"

#include <gtest/gtest.h>

#include "invitations/inspect.hpp"

namespace {

using text_encoding::decode;
using text_encoding::for_code_page;
using text_encoding::for_label;

TEST(TextEncoding, LabelsFollowTheEncodingStandard) {
  struct Row {
    const char* label;
    const char* name;
  };
  // Case and surrounding blanks do not matter. Several labels share one encoding under its
  // standard name, so the name returned is often not the one asked for.
  const Row rows[] = {
      {"utf-8", "UTF-8"},           {" UTF8\t", "UTF-8"},           {"latin1", "windows-1252"},
      {"US-ASCII", "windows-1252"}, {"iso-8859-1", "windows-1252"}, {"iso-8859-9", "windows-1254"},
      {"latin5", "windows-1254"},   {"iso-8859-15", "ISO-8859-15"}, {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},  {"gb2312", "GBK"},              {"ks_c_5601-1987", "EUC-KR"},
      {"windows-31j", "Shift_JIS"}, {"iso-2022-kr", "replacement"}, {"koi8-ru", "KOI8-U"},
      {"tis-620", "windows-874"},   {"x-user-defined", "x-user-defined"},
  };
  for (const Row& row : rows) {
    const auto* encoding = for_label(row.label);
    ASSERT_NE(encoding, nullptr) << row.label;
    EXPECT_EQ(text_encoding::name(*encoding), row.name) << row.label;
  }
  // Near misses must not be guessed. "cp850" has no label although code page 850 can be had by
  // number.
  for (const char* unknown : {"", "utf-7", "latin-1", "cp850", "iso-8859-9x", "utf 8"}) {
    EXPECT_EQ(for_label(unknown), nullptr) << unknown;
  }
}

TEST(TextEncoding, SingleByteTablesAsTheStandardReadsThem) {
  const auto& w1252 = *for_label("windows-1252");
  // Bytes glibc's CP1252 refuses are C1 controls for the standard.
  EXPECT_EQ(decode("\x80\x81\x8D\x8F\x90\x9D\x9F", w1252), "\u20AC\u0081\u008D\u008F\u0090\u009D\u0178");
  // The literal is split because e is a hex digit and would become part of the \xDF escape.
  EXPECT_EQ(decode("Gr\xFC\xDF" "e", *for_label("latin1")), "Grüße");
  EXPECT_EQ(decode("\xD0\xFD", *for_label("iso-8859-9")), "Ğı");
  EXPECT_EQ(decode("\xA4", *for_label("iso-8859-15")), "€");
  EXPECT_EQ(decode("\xA5", *for_label("iso-8859-3")), "\uFFFD");  // no character there
  EXPECT_EQ(decode("\xC1\xD2", *for_label("koi8-r")), "ар");
  // windows-1258 reads byte by byte: a base letter and a combining mark stay two characters.
  EXPECT_EQ(decode("a\xEC", *for_label("windows-1258")), "a\u0301");
  // Bytes from 0x80 up are moved by 0xF700 into the private use area: 0x80 gives U+F780.
  EXPECT_EQ(decode("\x41\x80\xFF", *for_label("x-user-defined")), "A\uF780\uF7FF");
  // The whole input becomes a single mark, however long it is; empty input gives none.
  EXPECT_EQ(decode("anything", *for_label("replacement")), "\uFFFD");
  EXPECT_EQ(decode("", *for_label("replacement")), "");
}

TEST(TextEncoding, Utf8AndUtf16WithReplacements) {
  const auto& u8 = text_encoding::utf8();
  EXPECT_EQ(decode("ok \xC3\xA4", u8), "ok ä");
  // One U+FFFD per maximal ill-formed prefix, as the standard's decoder gives.
  EXPECT_EQ(decode("\xF0\x9F\x98", u8), "\uFFFD");
  EXPECT_EQ(decode("\xE2\x82x", u8), "\uFFFDx");
  // After 0xED a second byte above 0x9F is not allowed, so no two bytes belong together and each
  // gets its mark. E2 82 is a valid start and counts once.
  EXPECT_EQ(decode("\xED\xA0\x80", u8), "\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(decode("\xC0\xAF", u8), "\uFFFD\uFFFD");

  const auto& le = *for_label("utf-16le");
  const auto& be = *for_label("utf-16be");
  EXPECT_EQ(decode(std::string("H\0\xE4\0", 4), le), "Hä");
  EXPECT_EQ(decode(std::string("\0H\0\xE4", 4), be), "Hä");
  // The units are D83D and DE00: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
  EXPECT_EQ(decode(std::string("\x3D\xD8\x00\xDE", 4), le), "\U0001F600");
  // The unit after a lone lead is read again on its own, so the H is kept.
  EXPECT_EQ(decode(std::string("\x3D\xD8H\0", 4), le), "\uFFFDH");  // lead without trail
  EXPECT_EQ(decode(std::string("\x00\xDEH\0", 4), le), "\uFFFDH");  // trail alone
  EXPECT_EQ(decode(std::string("H\0x", 3), le), "H\uFFFD");         // odd byte at the end
}

TEST(TextEncoding, MultiByteThroughIconv) {
  EXPECT_EQ(decode("\x93\xFA\x96\x7B", *for_label("shift_jis")), "日本");
  EXPECT_EQ(decode("\xC7\xD1\xB1\xB9", *for_label("euc-kr")), "한국");
  EXPECT_EQ(decode("\xC4\xE3\xBA\xC3", *for_label("gbk")), "你好");
  // The escape sequences switch to the two-byte set and back to ASCII; they leave no characters
  // behind.
  EXPECT_EQ(decode("\x1B$B$3$s\x1B(B", *for_label("iso-2022-jp")), "こん");
  EXPECT_EQ(decode("\xC4\xE3\xFF", *for_label("gbk")), "你\uFFFD");
}

TEST(TextEncoding, CodePagesByNumber) {
  struct Row {
    std::uint32_t code_page;
    const char* name;
  };
  // 28591 and 20127 are Latin-1 and ASCII and give windows-1252, just as their labels do.
  const Row rows[] = {{1252, "windows-1252"}, {28591, "windows-1252"}, {20127, "windows-1252"},
                      {28599, "windows-1254"}, {850, "IBM850"},        {437, "IBM437"},
                      {65001, "UTF-8"},        {1200, "UTF-16LE"},     {932, "Shift_JIS"},
                      {936, "GBK"},            {1251, "windows-1251"}, {866, "IBM866"}};
  for (const Row& row : rows) {
    const auto* encoding = for_code_page(row.code_page);
    ASSERT_NE(encoding, nullptr) << row.code_page;
    EXPECT_EQ(text_encoding::name(*encoding), row.name) << row.code_page;
  }
  // Zero is no default here but unknown like 12345.
  EXPECT_EQ(for_code_page(0), nullptr);
  EXPECT_EQ(for_code_page(12345), nullptr);
  EXPECT_EQ(decode("\x84\x94\x81\xE1", *for_code_page(850)), "äöüß");
}

TEST(DecodeText, ByteOrderMarkFirstThenLabelThenUtf8) {
  using invitations::decode_text;
  // The mark outranks a label that contradicts it and is not part of the result.
  EXPECT_EQ(decode_text("\xEF\xBB\xBF" "Gr\xC3\xBC\xC3\x9F" "e", "iso-8859-1"), "Grüße");
  EXPECT_EQ(decode_text(std::string("\xFF\xFEH\0i\0", 6), std::nullopt), "Hi");
  EXPECT_EQ(decode_text(std::string("\xFE\xFF\0H\0i", 6), "utf-8"), "Hi");
  EXPECT_EQ(decode_text("Gr\xFC\xDF" "e", "ISO-8859-1"), "Grüße");
  EXPECT_EQ(decode_text("Gr\xFC\xDF" "e", std::nullopt), "Gr\uFFFD\uFFFDe");
  // An unknown label counts as none. In UTF-8 neither 0xFC nor 0xDF before an e is valid, so each
  // becomes a mark and the e survives.
  EXPECT_EQ(decode_text("Gr\xFC\xDF" "e", "no-such-charset"), "Gr\uFFFD\uFFFDe");
}

}  // namespace
