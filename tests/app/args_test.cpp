// The argument reader: one pass with the old checks' sentences and order, byte lists read once
// and never kept past their limit, records read once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/args.hpp"

namespace {

using app::ArgKind;
using app::Args;

// The last field is the list's limit, here 3; the unlimited table further down leaves it out.
const std::vector<app::Param> kParams{{"name", ArgKind::Text}, {"bytes", ArgKind::Bytes, nullptr, 3}};

// Values wrap at 256, so the generated elements stay valid bytes whatever the count. The tail goes
// in front of the closing bracket and brings its own comma: list_of(4, ",300") gives
// [0,1,2,3,300].
std::string list_of(std::size_t count, const std::string& tail = "") {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(i % 256);
  return text + tail + "]";
}

// With a limit of 3 the reader keeps at most 4 elements: enough to tell a list that is too long
// from one that just fits, while 1000 elements take no more room than 4.
TEST(ArgsBytes, AListPastItsLimitKeepsOneElementOverIt) {
  const std::string not_bytes =
      R"(invalid args for command "t": key "bytes" must be an array of integers from 0 to 255, found another array)";
  struct Case {
    std::string bytes;
    std::size_t kept;   // elements kept when read
    std::string error;  // empty: read
  };
  // A tail behind list_of(4) starts at the fifth element, the first that is no longer kept. The
  // "x]" string holds a bracket at which a plain search for the end of the list would stop. 07 is
  // broken JSON rather than a bad byte, and 600 open brackets report the depth rather than a wrong
  // element.
  const Case cases[] = {
      {"[]", 0, ""},
      {list_of(3), 3, ""},
      {list_of(4), 4, ""},
      {list_of(1000), 4, ""},
      {list_of(4, " , 255 ,\n0 "), 4, ""},
      // Past the limit every element is still checked: a bad one is the argument error there too.
      {list_of(4, ",300"), 0, not_bytes},
      {list_of(4, ",\"x\""), 0, not_bytes},
      {list_of(4, ",1.5"), 0, not_bytes},
      {list_of(1000, ",-2"), 0, not_bytes},
      {list_of(1000, ",[1]"), 0, not_bytes},
      {list_of(4, ",\"x]\",1"), 0, not_bytes},
      {list_of(4, ",07"), 0, R"(invalid args for command "t": the arguments are not valid JSON)"},
      {list_of(4, ",1,"), 0, R"(invalid args for command "t": the arguments are not valid JSON)"},
      {list_of(4, "," + std::string(600, '[') + std::string(600, ']')), 0,
       R"(invalid args for command "t": the arguments are nested too deeply)"},
      // Up to the limit every element counts.
      {list_of(3, ",\"x\""), 0, not_bytes},
      {list_of(2, ",256"), 0, not_bytes},
  };
  for (const Case& c : cases) {
    auto args = Args::read("t", R"({"name":"n","bytes":)" + c.bytes + "}", kParams);
    // The tail is where the failing cases differ, so the last 20 characters are enough for the
    // message; a shorter text is shown whole.
    const std::string end = c.bytes.substr(c.bytes.size() > 20 ? c.bytes.size() - 20 : 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(args) << end;
      EXPECT_EQ(args.error(), c.error) << end;
      continue;
    }
    ASSERT_TRUE(args) << c.bytes << ": " << args.error();
    EXPECT_EQ(args->bytes("bytes").size(), c.kept) << c.bytes;
    EXPECT_EQ(args->text("name"), "n");
  }
}

TEST(ArgsBytes, TheOtherMembersAreReadAsWithoutTheList) {
  const std::string big = list_of(100000);
  // Members before and after the list, in any order, with the list's last occurrence counting.
  auto args = Args::read("t", R"({"bytes":[9],"name":"vorher","bytes":)" + list_of(2) + "}", kParams);
  ASSERT_TRUE(args) << args.error();
  // The earlier [9] must leave nothing behind: the later list starts afresh, so the result is not
  // {9, 0, 1}.
  EXPECT_EQ(args->bytes("bytes"), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(args->text("name"), "vorher");
  const std::vector<app::Param> unlimited{{"name", ArgKind::Text}, {"bytes", ArgKind::Bytes}};
  args = Args::read("t", R"({"bytes":)" + big + R"(,"name":"danach"})", unlimited);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->bytes("bytes").size(), 100000u);
  // The last element is 99999 - 390 * 256 = 159, so a long list is checked for a value and not
  // just for its length.
  EXPECT_EQ(args->bytes("bytes")[99999], 99999 % 256);
  EXPECT_EQ(args->text("name"), "danach");
  // A bad member elsewhere still gets its own sentence.
  args = Args::read("t", R"({"bytes":)" + big + R"(,"name":7})", unlimited);
  ASSERT_FALSE(args);
  EXPECT_NE(args.error().find("key \"name\" must be a string"), std::string::npos) << args.error();
  args = Args::read("t", R"({"bytes":)" + big + R"(})", unlimited);
  ASSERT_FALSE(args);
  EXPECT_NE(args.error().find("missing required key \"name\""), std::string::npos) << args.error();
}

}  // namespace

// The one pass answers what the separate checks answered: invalid JSON before too deep, too
// deep before not an object, then the listed keys in their order.
namespace {

// The order here, not the order in the text, decides which fault is named: with both "enabled" and
// "operation" wrong, the answer speaks of "operation".
const std::vector<app::Param> kTyped{{"operation", ArgKind::Text}, {"enabled", ArgKind::Bool}, {"payload", ArgKind::Json}};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ArgsPass, EachFaultGetsItsSentenceInTheOldOrder) {
  const std::string prefix = "invalid args for command \"t\": ";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // The enclosing object counts as a level: nested(511) inside it makes 512 and is read,
  // nested(512) makes 513 and is refused, under an unlisted key too. Broken syntax further on
  // still wins over depth, so the reader has to go on to the end of the text. In the last case the
  // later "operation" replaces the number 5, and a null payload counts as present.
  const Case cases[] = {
      {R"({"operation":"x","enabled":true,"payload":)" + nested(511) + "}", ""},
      {R"({"operation":"x","enabled":true,"payload":)" + nested(512) + "}", "the arguments are nested too deeply"},
      {R"({"unlisted":)" + nested(512) + R"(,"operation":"x","enabled":true,"payload":1})",
       "the arguments are nested too deeply"},
      {R"({"payload":)" + nested(600) + R"(,"operation":tru})", "the arguments are not valid JSON"},
      {nested(600), "the arguments are nested too deeply"},
      {nested(600) + "]", "the arguments are not valid JSON"},
      {"[]", "the arguments must be a JSON object"},
      {"\xEF\xBB\xBF{}", "the arguments must be a JSON object"},
      {"\xEF\xBB\xBF" + nested(600), "the arguments are nested too deeply"},
      {" \xEF\xBB\xBF{}", "the arguments are not valid JSON"},
      {R"({"x":1e400,"operation":"x","enabled":true,"payload":1})", "the arguments are not valid JSON"},
      {R"({"x":"\ud800","operation":"x"})", "the arguments are not valid JSON"},
      {R"({"operation":"x","enabled":true,"payload":1} {})", "the arguments are not valid JSON"},
      {R"({"enabled":"no","operation":5})", R"(key "operation" must be a string, found a number)"},
      {R"({"operation":"x","enabled":"no"})", R"(key "enabled" must be a boolean, found a string)"},
      {R"({"operation":"x","enabled":true})", R"(missing required key "payload")"},
      {R"({"operation":5,"enabled":true,"payload":null,"operation":"x"})", ""},
  };
  for (const Case& c : cases) {
    auto args = Args::read("t", c.text, kTyped);
    if (c.error.empty()) {
      EXPECT_TRUE(args) << c.text.substr(0, 60) << ": " << args.error();
    } else {
      ASSERT_FALSE(args) << c.text.substr(0, 60);
      EXPECT_EQ(args.error(), prefix + c.error) << c.text.substr(0, 60);
    }
  }
}

TEST(ArgsPass, NumbersKeepTheirKinds) {
  const std::vector<app::Param> params{{"payload", ArgKind::Json}};
  struct Case {
    const char* number;
    const char* dumped;
  };
  // Integers stay exact up to the unsigned and down to the signed 64-bit limit; one step beyond,
  // they become doubles. An exponent makes 1e2 a double as well, hence 100.0. 1E-400 underflows to
  // zero and is accepted, whereas 1e400 above is refused.
  const Case cases[] = {{"18446744073709551615", "18446744073709551615"},
                        {"18446744073709551616", "1.8446744073709552e+19"},
                        {"-9223372036854775808", "-9223372036854775808"},
                        {"-9223372036854775809", "-9.223372036854776e+18"},
                        {"-0", "0"},
                        {"1e2", "100.0"},
                        {"1E-400", "0.0"}};
  for (const Case& c : cases) {
    auto args = Args::read("t", std::string(R"({"payload":)") + c.number + "}", params);
    ASSERT_TRUE(args) << c.number << ": " << args.error();
    EXPECT_EQ(args->json("payload").get().dump(), c.dumped) << c.number;
  }
}

// A record is read once, by the table's reader, and the body gets what that reader made.
int reads = 0;
// Passes over a "name" that is not a string, so a wrong type and a missing key end in the same
// error.
core::Result<std::string> read_name(const core::json::Node& node) {
  ++reads;
  for (const auto& [key, value] : node.members)
    if (key == "name" && value.is_string()) return value.text;
  return core::fail("no name");
}

TEST(ArgsPass, ARecordIsReadOnceAndKept) {
  const std::vector<app::Param> params{{"config", ArgKind::Record, app::record_reader<std::string, read_name>}};
  reads = 0;
  auto args = Args::read("t", R"({"config":{"name":"Max"}})", params);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->record<std::string>("config"), "Max");
  EXPECT_TRUE(args->node("config").is_object());
  // Fetching the record and its node has not called the reader again.
  EXPECT_EQ(reads, 1);
  args = Args::read("t", R"({"config":{"name":5}})", params);
  ASSERT_FALSE(args);
  // The reader's own text is put behind the command and the key, so a reader need not name either.
  EXPECT_EQ(args.error(), R"(invalid args for command "t": key "config": no name)");
}

}  // namespace
