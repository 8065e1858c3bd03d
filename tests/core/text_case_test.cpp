// Unicode lower-casing and splitting at White_Space.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"

namespace {

TEST(TextCase, LowerCase) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"ÄÖÜ Straße", "äöü straße"},
      {"İstanbul", "i\xCC\x87stanbul"},  // full mapping: i and a combining dot
      {"IŞIK", "işik"},                  // no Turkish tailoring
      {"ΟΔΟΣ ΣΑΣ", "οδο\u03c2 \u03c3α\u03c2"},  // final sigma at word ends only
      {"Σ", "\u03c3"},
      {"ΑΣ'Α", "α\u03c3'α"},  // a case-ignorable between letters: not final
      {"ǅ", "ǆ"},                        // title case
      {"ＡＢＣ", "ａｂｃ"},
      {"Ab\xFF" "C", "ab\xFF" "c"},  // malformed bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::lower_case(c.text), c.lower) << c.text;
}

TEST(TextCase, SplitAtWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(core::split_white_space("  Max\u00a0von\u2003Beispiel \t"), (Words{"Max", "von", "Beispiel"}));
  // U+200B (zero width space) and U+180E are not White_Space.
  EXPECT_EQ(core::split_white_space("a\u200bb\u180Ec"), (Words{"a\u200bb\u180Ec"}));
  EXPECT_EQ(core::split_white_space(" \u3000 "), Words{});
  EXPECT_TRUE(core::is_ascii("plain ~"));
  EXPECT_FALSE(core::is_ascii("plän"));
}

}  // namespace
