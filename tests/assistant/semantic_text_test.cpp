// The index plaintext: written in declaration order with shortest float texts, read back bit
// for bit, the reading rules for edited files, and the readings that keep one account only.
#include "assistant/semantic_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "support/index_entries.hpp"

namespace {

using semantic::Document;
using semantic::Entry;
using semantic::Index;
using semantic_text::Reading;

// Fills the fields the tests do not vary with fixed text, so entries differ only by account,
// message and chunk. The initializer is positional: the eight values must stay in the order in
// which Document declares its members.
Document document(std::string account, std::string message, std::uint64_t chunk = 0) {
  return Document{"Zusammenfassung", chunk, std::move(account), std::move(message), "hash", "Betreff", "INBOX", "7:1"};
}

// One entry for each of two accounts, with vectors as long as the two dimensions of the space. The
// second document has chunk 3, so a chunk other than zero takes part too. Each key is built from
// the document's own fields, so here keys and documents agree about the account.
Index small_index() {
  Index index;
  index.space = {"model", "v1", 2};
  Document a = document("mailbox-a", "m1");
  index.put(semantic::entry_key(a.account_id, a.message_id, a.chunk), Entry{a, {0.6f, 0.8f}});
  Document b = document("mailbox-b", "m2", 3);
  index.put(semantic::entry_key(b.account_id, b.message_id, b.chunk), Entry{b, {1.0f, 0.0f}});
  return index;
}

// The reading of a whole text, checked against the same reading of the text in pieces: small
// pieces through a window that starts smaller than one value (so that every value is cut
// somewhere), and larger ones.
std::optional<Index> read_checked(std::string_view text, const Reading& reading = {}) {
  // The reading in one go is the reference. The loop below only compares against it, so a fault
  // that both ways share has to be caught by the caller's own expectation.
  auto whole = semantic_text::read(text, reading);
  struct Split {
    std::size_t piece, window;
  };
  // One byte at a time from a window of one makes the window grow for nearly everything. Seven
  // bytes never line up with a window of 16, and 4096 is more than the first window of 64, so
  // there the room offered can be what limits a piece.
  for (const Split split : {Split{1, 1}, Split{7, 16}, Split{4096, 64}}) {
    std::size_t at = 0;
    auto pieces = semantic_text::read_pieces(
        [&](char* out, std::size_t max) -> std::optional<std::size_t> {
          // Takes the least of the piece size, the room offered and what is left. At the end of
          // the text this gives 0, which tells the reader that the source ended in good order; an
          // empty optional would mean that it failed. An empty text reports its end on the first
          // call.
          const std::size_t size = std::min({split.piece, max, text.size() - at});
          std::memcpy(out, text.data() + at, size);
          at += size;
          return size;
        },
        reading, split.window);
    // EXPECT and not ASSERT, because the fatal macros can only be used in functions that return
    // void. A refusal by both readings counts as agreement, and the contents are compared only
    // where both gave an index.
    EXPECT_EQ(pieces.has_value(), whole.has_value()) << "pieces of " << split.piece;
    if (pieces && whole) {
      EXPECT_TRUE(*pieces == *whole) << "pieces of " << split.piece;
    }
  }
  return whole;
}

// A failed write is recorded as a test failure and gives an empty string, so the caller goes on
// without touching an empty result. The view is copied into a string because the written text it
// points into ends with this function.
std::string text_of(const Index& index) {
  auto text = semantic_text::write(index);
  EXPECT_TRUE(text);
  return text ? std::string(text->view()) : std::string();
}

// Compares floats by their bit patterns, since == calls 0.0f and -0.0f equal although their bits
// are 0x00000000 and 0x80000000.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(IndexText, WritesMembersInDeclarationOrderCompact) {
  Index index;
  index.space = {"m", "v", 2};
  Document d{"S\"\\\n\x01", 10, "a", "b", "h", "Betreff ä", "F", "1:2"};
  index.put(semantic::entry_key("a", "b", 10), Entry{d, {0.1f, -0.0f}});
  // The entry key is itself the text of a JSON array, so its quotes are escaped once more when it
  // becomes a member name. In the vector, 0.1f is written as 0.1 and not as its longer exact
  // value, and the minus of -0 is kept.
  EXPECT_EQ(text_of(index),
            R"({"space":{"model":"m","version":"v","dimensions":2},"entries":{"[\"a\",\"b\",10]":{"document":)"
            R"({"summary":"S\"\\\n\u0001","chunk":10,"account_id":"a","message_id":"b","content_hash":"h",)"
            R"("subject":"Betreff ä","folder":"F","source_id":"1:2"},"vector":[0.1,-0]}}})");
  EXPECT_EQ(semantic::entry_key("mailbox-a", "x\ty\x1f", 0), "[\"mailbox-a\",\"x\\ty\\u001f\",0]");
}

TEST(IndexText, AwkwardFloatsComeBackBitForBit) {
  // The ends of the subnormal and normal ranges, both zeros, and the neighbours of 1, where one
  // wrong last digit gives another float. The literal 16777217.0f is already 16777216 here,
  // because a float has 24 significant bits; that is why the expected text further down says
  // 16777216.
  const float cases[] = {std::numeric_limits<float>::denorm_min(),
                         -std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::min(),
                         std::nextafter(std::numeric_limits<float>::min(), 0.0f),
                         std::numeric_limits<float>::max(),
                         -std::numeric_limits<float>::max(),
                         -0.0f,
                         0.0f,
                         1.0f / 3.0f,
                         0.1f,
                         16777217.0f,
                         std::nextafter(1.0f, 2.0f),
                         std::nextafter(1.0f, 0.0f),
                         1e-10f,
                         123456.789f,
                         std::bit_cast<float>(0x3f7fffffu),
                         std::bit_cast<float>(0x0000ffffu)};
  Index index;
  index.space = {"m", "v", std::size(cases)};
  index.put("k", Entry{document("a", "b"), std::vector<float>(std::begin(cases), std::end(cases))});
  auto text = semantic_text::write(index);
  ASSERT_TRUE(text);
  auto back = read_checked(text->view());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->at("k").vector.size(), std::size(cases));
  // The bits are compared one by one before the index as a whole, because a float comparison with
  // == would let a lost minus sign on zero pass.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(bits(back->at("k").vector[i]), bits(cases[i])) << i;
  EXPECT_EQ(*back, index);
  // Shortest texts: no more digits than a float needs.
  const std::string t(text->view());
  // The smallest float is about 1.4e-45, but 1e-45 already rounds back to it, so the shortest text
  // has a single digit.
  EXPECT_NE(t.find("[1e-45,-1e-45,1.1754944e-38,"), std::string::npos) << t;
  EXPECT_NE(t.find(",3.4028235e+38,-3.4028235e+38,-0,0,0.33333334,0.1,16777216,"), std::string::npos) << t;
}

TEST(IndexText, RefusesWhatWouldNotReadBack) {
  const std::string first = semantic::entry_key("mailbox-a", "m1", 0);
  Index index = small_index();
  Entry entry = index.at(first);
  // JSON has no number for infinity, so the writer must give no text at all instead of one that
  // its own reader would refuse.
  entry.vector[0] = std::numeric_limits<float>::infinity();
  index.put(first, entry);
  EXPECT_FALSE(semantic_text::write(index));
  // Starts again from a good index, so that the second refusal can only come from the subject. The
  // byte 0xff occurs nowhere in valid UTF-8.
  index = small_index();
  entry = index.at(first);
  entry.document.subject = "\xff";
  index.put(first, entry);
  EXPECT_FALSE(semantic_text::write(index));
}

// The reading rules on an index of one entry, the document given by `doc` and the vector by `vec`.
std::string one_entry(std::string doc, std::string vec = "[1,0]", std::string space = R"({"model":"m","version":"v","dimensions":2})") {
  // The parts are pasted in as they are, without escaping or checking, so a case can put broken
  // JSON exactly where it wants it. The key "k" is not in the form entry_key builds; the reader
  // accepts it all the same.
  return R"({"space":)" + space + R"(,"entries":{"k":{"document":)" + doc + R"(,"vector":)" + vec + "}}}";
}
const std::string kDoc =
    R"({"summary":"","chunk":0,"account_id":"a","message_id":"b","content_hash":"h","subject":"s","folder":"f","source_id":"1:2"})";
// The same values as kDoc in the array form, where position alone says which member a value
// belongs to. That is why one element too few or too many is refused, while an object may hold
// unknown members.
const std::string kDocArray = R"(["",0,"a","b","h","s","f","1:2"])";

TEST(IndexText, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // For a chunk the written form decides, not only the value: 1.0 and 1e0 are refused although
  // they are whole numbers, and 18446744073709551615 (2^64 - 1) is the last one accepted. For a
  // vector, too large is refused and too small is not: 1e39 fails, 1e-400 becomes zero. The
  // vector's length is not held against the dimensions, so an empty vector reads in a space of
  // two.
  const Case cases[] = {
      {"plain", one_entry(kDoc), true},
      {"white space around and inside", " \n" + one_entry(kDoc, "[ 1 , 0 ]") + "\t\r\n", true},
      {"array forms", R"([["m","v",2],{"k":[)" + kDocArray + R"(,[1,0]]}])", true},
      {"keys in another order",
       R"({"entries":{"k":{"vector":[1,0],"document":{"source_id":"1:2","folder":"f","subject":"s","content_hash":"h",)"
       R"("message_id":"b","account_id":"a","chunk":0,"summary":""}}},"space":{"dimensions":2,"version":"v","model":"m"}})",
       true},
      {"unknown keys at every level",
       R"({"x":[{"y":null}],"space":{"model":"m","z":1e5,"version":"v","dimensions":2},"entries":{"k":{"q":"",)"
       R"("document":{"summary":"","chunk":0,"account_id":"a","message_id":"b","content_hash":"h","subject":"s",)"
       R"("folder":"f","source_id":"1:2","extra":{"a":[1,2,{}]}},"vector":[1,0]}},"w":true})",
       true},
      {"escapes in strings", one_entry(R"({"summary":"\u00e4\ud83d\ude00\/","chunk":0,"account_id":"a","message_id":"b",)"
                                       R"("content_hash":"h","subject":"s","folder":"f","source_id":"1:2"})"),
       true},
      {"fractions and exponents in vectors", one_entry(kDoc, "[1.5e0,-2E-3]"), true},
      {"empty entries", R"({"space":{"model":"m","version":"v","dimensions":2},"entries":{}})", true},
      {"empty vector", one_entry(kDoc, "[]"), true},
      {"missing vector", R"({"space":{"model":"m","version":"v","dimensions":2},"entries":{"k":{"document":)" + kDoc + "}}}",
       false},
      {"missing member of the document", one_entry(R"({"summary":"","chunk":0,"account_id":"a","message_id":"b"})"), false},
      {"repeated member of the document",
       one_entry(R"({"summary":"","summary":"","chunk":0,"account_id":"a","message_id":"b","content_hash":"h",)"
                 R"("subject":"s","folder":"f","source_id":"1:2"})"),
       false},
      {"repeated member of the space", one_entry(kDoc, "[1,0]", R"({"model":"m","model":"m","version":"v","dimensions":2})"),
       false},
      {"repeated member of the index",
       R"({"space":{"model":"m","version":"v","dimensions":2},"space":{"model":"m","version":"v","dimensions":2},"entries":{}})",
       false},
      {"repeated vector", R"({"space":{"model":"m","version":"v","dimensions":2},"entries":{"k":{"document":)" + kDoc +
                              R"(,"vector":[1],"vector":[1]}}})",
       false},
      {"a short array form", one_entry(R"(["",0,"a","b","h","s","f"])"), false},
      {"a long array form", one_entry(R"(["",0,"a","b","h","s","f","1:2",""])"), false},
      {"entries as an array", R"({"space":{"model":"m","version":"v","dimensions":2},"entries":[]})", false},
      {"negative chunk", one_entry(R"(["",-1,"a","b","h","s","f","1:2"])"), false},
      {"fractional chunk", one_entry(R"(["",1.0,"a","b","h","s","f","1:2"])"), false},
      {"chunk with an exponent", one_entry(R"(["",1e0,"a","b","h","s","f","1:2"])"), false},
      {"chunk beyond 64 bits", one_entry(R"(["",18446744073709551616,"a","b","h","s","f","1:2"])"), false},
      {"largest chunk", one_entry(R"(["",18446744073709551615,"a","b","h","s","f","1:2"])"), true},
      {"string dimensions", one_entry(kDoc, "[1,0]", R"({"model":"m","version":"v","dimensions":"2"})"), false},
      {"a number as a string", one_entry(kDoc, R"([1,"0"])"), false},
      {"null in a vector", one_entry(kDoc, "[1,null]"), false},
      {"a nested vector", one_entry(kDoc, "[[1],0]"), false},
      {"a vector that is an object", one_entry(kDoc, R"({"0":1})"), false},
      {"a value beyond the float range", one_entry(kDoc, "[1e39,0]"), false},
      {"an integer beyond the float range", one_entry(kDoc, "[" + std::string(40, '9') + ",0]"), false},
      {"the float range's edge", one_entry(kDoc, "[3.4028235e38,-3.4028234e38]"), true},
      {"too small for a float", one_entry(kDoc, "[1e-400,-1e-50]"), true},
      {"a leading plus", one_entry(kDoc, "[+1,0]"), false},
      {"a leading zero", one_entry(kDoc, "[01,0]"), false},
      {"a bare fraction", one_entry(kDoc, "[.5,0]"), false},
      {"trailing comma", one_entry(kDoc, "[1,0,]"), false},
      {"text after the record", one_entry(kDoc) + " x", false},
      {"a second record", one_entry(kDoc) + one_entry(kDoc), false},
      {"a byte order mark", "\xEF\xBB\xBF" + one_entry(kDoc), false},
      {"invalid UTF-8", one_entry(R"(["\xff",0,"a","b","h","s","f","1:2"])"), false},
      {"an encoded surrogate", one_entry(R"(["\xed\xa0\x80",0,"a","b","h","s","f","1:2"])"), false},
      {"a lone escaped surrogate", one_entry(R"(["\ud800",0,"a","b","h","s","f","1:2"])"), false},
      {"a raw control character", one_entry("[\"\x01\",0,\"a\",\"b\",\"h\",\"s\",\"f\",\"1:2\"]"), false},
      {"a bad escape", one_entry(R"(["\x",0,"a","b","h","s","f","1:2"])"), false},
      {"an unknown value that is not JSON", one_entry(kDoc, "[1,0]", R"({"model":"m","version":"v","dimensions":2,"x":tru})"),
       false},
      {"truncated", one_entry(kDoc).substr(0, 60), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // No document in the table belongs to "other", so this reading keeps no entry, yet it has to
    // check the skipped ones just as strictly.
    EXPECT_EQ(read_checked(c.text).has_value(), c.readable) << c.what;
    // Every reading refuses what the full one refuses.
    EXPECT_EQ(read_checked(c.text, Reading{"other", false}).has_value(), c.readable) << c.what;
    // The documents here belong to "a", so this reading takes the path that keeps the entry and
    // converts its vector.
    EXPECT_EQ(read_checked(c.text, Reading{"a", true}).has_value(), c.readable) << c.what;
  }
}

// A vector that is only checked goes a quicker way than one that is converted, with a short cut
// for the usual "-0.ddd" form where enough text follows: each form, first and last in a long
// vector, is refused or read alike by every reading.
TEST(IndexText, CheckedVectorsRefuseWhatConvertedOnesRefuse) {
  struct Case {
    const char* form;
    bool readable;
  };
  // The forms sit close to "-0.ddd" and break it at one place each: no digit after the point, a
  // second sign or point, an exponent without digits. Range counts as well: 0.5e40 is 5e39 and too
  // large for a float, while -0.5e38 fits. The empty form leaves a comma with no value beside it.
  const Case cases[] = {
      {"-0.5", true},           {"0.5", true},
      {"0.1234567890123", true}, {"-0.12345678901234", true},
      {"0.1234567890123456789", true}, {"-0.5e3", true},
      {"0.5E-3", true},         {"0.5 ", true},
      {"\n-0.5", true},         {"0", true},
      {"-0", true},             {"1.5", true},
      {"0.", false},            {"-0.", false},
      {"-0.,", false},          {"0.5x", false},
      {"0.-5", false},          {"--0.5", false},
      {"-", false},             {"00.5", false},
      {"0..5", false},          {"0.5e", false},
      {"0.5e+", false},         {"0.5.5", false},
      {"0.5-", false},          {"0.5\"", false},
      {"1e39", false},          {"-0.5e38", true},
      {"0.5e40", false},        {"", false},
  };
  std::string pad;
  // Twelve values of 13 characters make 156 bytes. Put after the form, they leave plenty of text
  // to look ahead into; put before it, only the closing brackets follow. The padding ends in a
  // comma, so the first variant needs a last 0.5 and the second takes the form directly.
  for (int i = 0; i < 12; ++i) pad += "-0.012345678,";
  for (const Case& c : cases)
    for (const std::string& vector : {std::string("[").append(c.form).append(",").append(pad).append("0.5]"),
                                      std::string("[").append(pad).append(c.form).append("]")}) {
      const std::string text = one_entry(kDoc, vector);
      // Three paths over the same text: the full reading converts the vector, "other" skips the
      // entry, and "a" without vectors keeps the entry but not its values. A form accepted by one
      // and refused by another would make the verdict depend on who asks.
      EXPECT_EQ(read_checked(text).has_value(), c.readable) << vector;
      EXPECT_EQ(read_checked(text, Reading{"other", false}).has_value(), c.readable) << vector;
      EXPECT_EQ(read_checked(text, Reading{"a", false}).has_value(), c.readable) << vector;
    }
}

// The usual form of a unit vector's values, "-0.ddd" with up to 15 digits and more, written
// compact, reads as its reference conversion (by way of the nearest double), however many
// digits and wherever the run of digits ends.
TEST(IndexText, UsualVectorValuesReadAsTheirReferenceConversion) {
  // A fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937 random(5);
  std::vector<std::string> numbers = {"0.0", "-0.0", "0.000000000000001", "-0.999999999999999", "0.99999997",
                                      "0.5", "-0.30000001192092896", "0.1000000000000000055511151231257827"};
  // Six numbers for each length from 1 to 18 digits, on both sides of the 15 digits named above.
  // With the eight chosen ones this makes 116 values in one vector, so runs of digits end at many
  // different offsets.
  for (int digits = 1; digits <= 18; ++digits)
    for (int k = 0; k < 6; ++k) {
      std::string n = random() % 2 ? "-0." : "0.";
      for (int d = 0; d < digits; ++d) n.push_back(static_cast<char>('0' + random() % 10));
      numbers.push_back(n);
    }
  std::string vector = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) vector += (i ? "," : "") + numbers[i];
  vector += "]";
  const std::string space = R"({"model":"m","version":"v","dimensions":)" + std::to_string(numbers.size()) + "}";
  // Both readings keep and convert the vector, one for all accounts and one for the account of
  // kDoc, so both must give the same bits.
  for (const Reading& reading : {Reading{}, Reading{"a", true}}) {
    auto index = read_checked(one_entry(kDoc, vector, space), reading);
    ASSERT_TRUE(index);
    const std::vector<float> v = index->at("k").vector;
    ASSERT_EQ(v.size(), numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // The expected value is rounded twice, first to a double and then to a float. Parsing
      // straight to a float could differ in the last bit for a number close to the midpoint of two
      // floats.
      double wide = 0;
      std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), wide);
      EXPECT_EQ(bits(v[i]), bits(static_cast<float>(wide))) << numbers[i];
    }
  }
}

TEST(IndexText, NumbersBecomeTheirNearestFloat) {
  // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and the tie goes to
  // the even one. 1e-50 is far below half of the smallest subnormal float and becomes a positive
  // zero.
  auto index = read_checked(one_entry(kDoc, "[16777217,0.1,-0,1e-50,1.00000005960464477539062500001]"));
  ASSERT_TRUE(index);
  const std::vector<float> v = index->at("k").vector;
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(bits(v[0]), bits(16777216.0f));
  EXPECT_EQ(bits(v[1]), bits(0.1f));
  EXPECT_EQ(bits(v[2]), bits(-0.0f));
  EXPECT_EQ(bits(v[3]), bits(0.0f));
  // Just above the midpoint between 1 and the next float: by way of its nearest double, which is
  // the midpoint itself, and that rounds to even.
  EXPECT_EQ(bits(v[4]), bits(1.0f));
}

// Every form of number a vector may hold reads as its reference conversion: an integer to its
// nearest float, any other by way of its nearest double. The forms lie on both sides of where
// the reader takes a short cut: runs of eight digits, leading zeros, 19 and 20 significant
// digits, 2^53, powers of ten up to and beyond 22, white space around the values.
TEST(IndexText, VectorNumbersReadAsTheirReferenceConversion) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so it shows whether
  // a short cut through a double is still exact. 1e22 is the largest power of ten that a double
  // holds exactly, and 1e23 is not. 3.4028235e38 lies slightly above the largest float but rounds
  // down to it, so it must not be refused as out of range.
  const std::vector<std::string> numbers = {
      "0", "-0", "7", "-16777217", "123456789", "9007199254740992", "9007199254740993", "18446744073709551615",
      "123456789012345678901234567890", "0.012345678", "-0.03125", "0.00000000012345678901", "12345678.87654321",
      "1.2345e-05", "-7.0E+3", "1e22", "1e23", "9007199254740993e-22", "1234567890123456789e-22",
      "12345678901234567890e-10", "0.1234567890123456789", "0.12345678901234567891", "3.4028235e38", "1e-45",
      "1.4e-45", "5e-324", "0e-99999", "1.00000005960464477539062500001", "0.30000001192092896"};
  std::string vector = "[ ";
  for (std::size_t i = 0; i < numbers.size(); ++i) vector += (i ? " ,\n" : "") + numbers[i];
  vector += " ]";
  const std::string space = R"({"model":"m","version":"v","dimensions":)" + std::to_string(numbers.size()) + "}";
  const std::string text = one_entry(kDoc, vector, space);
  auto index = read_checked(text);
  ASSERT_TRUE(index);
  const std::vector<float> v = index->at("k").vector;
  ASSERT_EQ(v.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string& n = numbers[i];
    float want = 0;
    // A point or an exponent sends the number by way of a double; without either it is an integer
    // and is rounded once, straight to a float. The text alone decides, so 1e22 takes the double
    // route although its value is whole.
    if (n.find_first_of(".eE") == std::string::npos) {
      std::from_chars(n.data(), n.data() + n.size(), want);
    } else {
      double wide = 0;
      std::from_chars(n.data(), n.data() + n.size(), wide);
      want = static_cast<float>(wide);
    }
    EXPECT_EQ(bits(v[i]), bits(want)) << n;
  }
  // The count checks the same numbers without converting them.
  EXPECT_TRUE(read_checked(text, Reading{"a", false}));
}

TEST(IndexText, ALaterEntryKeyWins) {
  // The second entry gives its document in the array form, so the two forms also mix within one
  // index. Only entry keys may repeat in this way: a repeated member of the index, the space, an
  // entry or a document refuses the text.
  const std::string two = R"({"space":{"model":"m","version":"v","dimensions":2},"entries":{"k":{"document":)" + kDoc +
                          R"(,"vector":[1,0]},"k":{"document":)" + kDocArray + R"(,"vector":[0,1]}}})";
  auto index = read_checked(two);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ(index->at("k").vector, (std::vector<float>{0, 1}));
}

// An index of accounts a and b whose entry keys lie about the account; the vector of an entry
// may come before its document.
TEST(IndexText, OneAccountsReadingFollowsTheDocumentsAndTheFullReader) {
  auto doc = [](const char* account, const char* message) {
    return std::string(R"({"summary":"","chunk":0,"account_id":")") + account + R"(","message_id":")" + message +
           R"(","content_hash":"h","subject":"s","folder":"f","source_id":"1:2"})";
  };
  // Six entries under four keys, and the space comes last, so entries have to be read before the
  // dimensions are known. The account is taken from the document, never from the key, and a vector
  // that comes first has to be dealt with before its account is known.
  const std::string text =
      R"({"entries":{)"
      R"("[\"b\",\"m1\",0]":{"vector":[1,0],"document":)" + doc("a", "m1") + "},"   // key says b, document a
      R"("k2":{"document":)" + doc("b", "m2") + R"(,"vector":[0,1]},)"
      R"("k3":{"vector":[0.5,0.5],"document":)" + doc("a", "m3") + "},"
      R"("k3":{"document":)" + doc("b", "m4") + R"(,"vector":[0.25,1]},)"             // replaces a's k3
      R"("k4":{"document":)" + doc("b", "m5") + R"(,"vector":[1,1]},)"
      R"("k4":{"vector":[2,2],"document":)" + doc("a", "m6") + "}"                    // replaces b's k4
      R"(},"space":{"model":"m","version":"v","dimensions":2}})";
  auto full = read_checked(text);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 4u);

  // For account a the first key and k4 remain. Its own k3 has to go, because b's later entry takes
  // that key in the full index, even though b's entry is not kept either. Account b loses k4 to a
  // in the same way and keeps k2 and k3.
  for (bool vectors : {true, false}) {
    auto a = read_checked(text, Reading{"a", vectors});
    ASSERT_TRUE(a);
    std::vector<std::string> keys;
    for (const auto& [key, entry] : qv_test::entries_of(*a)) {
      keys.push_back(key);
      EXPECT_EQ(entry.document, full->at(key).document);
      // Without vectors the entry still appears with its whole document, and only its vector is
      // empty.
      EXPECT_EQ(entry.vector, vectors ? full->at(key).vector : std::vector<float>{});
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"[\"b\",\"m1\",0]", "k4"})) << vectors;
    EXPECT_EQ(a->entry_ids_for_account("a"), 2u);
    auto b = read_checked(text, Reading{"b", vectors});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->entry_ids_for_account("b"), 2u);  // m2 and m4
    EXPECT_EQ(b->size(), 2u);
  }
  // A vector of the wrong type in an entry that the reading skips still refuses the text.
  std::string bad = text;
  // Changes the vector of b's k3, which a reading for account a drops. The text searched for
  // occurs once and has eight characters, which is the length replaced.
  bad.replace(bad.find("[0.25,1]"), 8, R"([0.25,"1"])");
  EXPECT_FALSE(read_checked(bad, Reading{"a", true}));
  EXPECT_FALSE(read_checked(bad, Reading{"a", false}));
}

TEST(IndexText, DeepNestingIsRefusedWithoutACrash) {
  // Over five million levels, 10 MiB of brackets in all. A reader that calls itself once for each
  // level without a limit could run out of stack and end the whole test program instead of
  // refusing the text.
  const std::size_t depth = 10 * 1024 * 1024 / 2;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // The nesting stands in three places: as the whole text, as the value of an unknown member and
  // as a vector. Each may be read by different code, so a depth limit in one does not cover the
  // others.
  for (const std::string& text :
       {nested, one_entry(kDoc, "[1,0]", R"({"model":"m","version":"v","dimensions":2,"x":)" + nested + "}"),
        one_entry(kDoc, nested)}) {
    EXPECT_FALSE(read_checked(text));
    EXPECT_FALSE(read_checked(text, Reading{"a", false}));
  }
  // Moderate nesting in an unknown member is fine.
  EXPECT_TRUE(read_checked(
      one_entry(kDoc, "[1,0]", R"({"model":"m","version":"v","dimensions":2,"x":)" + std::string(100, '[') +
                                   std::string(100, ']') + "}")));
}

// A text in pieces counts only once its source says it ended: a source that fails, even after
// the last byte (as a tag that no longer verifies does), fails the reading.
TEST(IndexText, AReadingInPiecesFailsWhenItsSourceFails) {
  const std::string text = text_of(small_index());
  // Shows first that the text itself is good, so the refusals below can only come from the source.
  ASSERT_TRUE(read_checked(text));
  // Failing at once, halfway, and after the last byte. In the last case the reader has been given
  // a complete record and must still refuse it.
  for (const std::size_t fail_at : {std::size_t{0}, text.size() / 2, text.size()}) {
    std::size_t at = 0;
    auto read = semantic_text::read_pieces(
        [&](char* out, std::size_t max) -> std::optional<std::size_t> {
          // An empty optional reports failure where a good source would return 0 at its end. The
          // two must not be mixed up: taken as the end, the failure after the last byte would let
          // the text through.
          if (at == fail_at) return std::nullopt;
          // Bounding the piece by the distance to fail_at keeps the position from stepping over
          // it; otherwise the comparison above would never match and the source would not fail
          // where it should.
          const std::size_t size = std::min({max, fail_at - at, std::size_t{5}});
          std::memcpy(out, text.data() + at, size);
          at += size;
          return size;
        },
        {}, 8);
    EXPECT_FALSE(read) << fail_at;
  }
}

}  // namespace
