// The argument reader's byte lists: read once, and never past their limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/args.hpp"

namespace {

using app::ArgKind;
using app::Args;

const std::vector<app::Param> kParams{{"name", ArgKind::Text}, {"bytes", ArgKind::Bytes, nullptr, 3}};

std::string list_of(std::size_t count, const std::string& tail = "") {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(i % 256);
  return text + tail + "]";
}

TEST(ArgsBytes, AListPastItsLimitKeepsOneElementOverIt) {
  struct Case {
    std::string bytes;
    std::size_t kept;  // elements read; 0 with `refused`
    bool refused;
  };
  const Case cases[] = {
      {"[]", 0, false},
      {list_of(3), 3, false},
      {list_of(4), 4, false},
      {list_of(1000), 4, false},
      // Past the limit the list is not read: what follows there is not looked at.
      {list_of(4, ",\"x\",1.5,-2"), 4, false},
      // Up to the limit every element counts.
      {list_of(3, ",\"x\""), 0, true},
      {list_of(2, ",256"), 0, true},
  };
  for (const Case& c : cases) {
    auto args = Args::read("t", R"({"name":"n","bytes":)" + c.bytes + "}", kParams);
    if (c.refused) {
      EXPECT_FALSE(args) << c.bytes;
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
  EXPECT_EQ(args->bytes("bytes"), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(args->text("name"), "vorher");
  const std::vector<app::Param> unlimited{{"name", ArgKind::Text}, {"bytes", ArgKind::Bytes}};
  args = Args::read("t", R"({"bytes":)" + big + R"(,"name":"danach"})", unlimited);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->bytes("bytes").size(), 100000u);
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
