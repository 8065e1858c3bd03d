#include "core/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/json_scan.hpp"

namespace {

using core::json::Fields;
using core::json::Node;
using core::json::parse;

TEST(JsonReader, AcceptsOnlyOneValueFollowedByWhiteSpace) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},         {" {} \n\t\r", true}, {"{} x", false},    {"{}{}", false},
      {"", false},          {"   ", false},       {"[1,]", false},    {"{\"a\":1,}", false},
      {"nul", false},       {"\"\\ud800\"", false}, {"\"\xc3\x28\"", false}, {"01", false},
      {"// c\n{}", false}, {"\xEF\xBB\xBF{}", false},  {"\"ok\"", true},     {"1e999", false},    {"[[[]]]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonReader, KeepsNumberKinds) {
  struct Case {
    std::string text;
    Node::Kind kind;
  };
  const Case cases[] = {
      {"0", Node::Kind::Unsigned},     {"4294967296", Node::Kind::Unsigned},
      {"-0", Node::Kind::Signed},      {"-1", Node::Kind::Signed},
      {"30.0", Node::Kind::Float},     {"1e3", Node::Kind::Float},
      {"18446744073709551616", Node::Kind::Float},
  };
  for (const auto& c : cases) {
    auto node = parse(c.text);
    ASSERT_TRUE(node) << c.text;
    EXPECT_EQ(node->kind, c.kind) << c.text;
  }
  for (const char* text : {"30.0", "1e3", "-0", "-1", "\"1\"", "null", "true"})
    EXPECT_FALSE(core::json::as_unsigned(*parse(text), UINT64_MAX)) << text;
  EXPECT_EQ(*core::json::as_unsigned(*parse("4294967295"), 4294967295u), 4294967295u);
  EXPECT_FALSE(core::json::as_unsigned(*parse("4294967296"), 4294967295u));
}

TEST(JsonReader, DepthIsCapped) {
  std::string deep(core::json::kMaxDepth, '[');
  deep += std::string(core::json::kMaxDepth, ']');
  EXPECT_TRUE(parse(deep));
  std::string deeper(core::json::kMaxDepth + 1, '[');
  deeper += std::string(core::json::kMaxDepth + 1, ']');
  EXPECT_FALSE(parse(deeper));
  // Far deeper than the stack could take if the reader recursed.
  EXPECT_FALSE(parse(std::string(200000, '[')));
}

TEST(JsonFields, RepeatedListedKeyFailsUnknownKeysAreSkipped) {
  auto node = parse(R"({"a":1,"x":{"deep":[1,2]},"b":"t","x":2})");
  ASSERT_TRUE(node);
  auto fields = Fields::of(*node, {"a", "b"});
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->find("b")->text, "t");
  EXPECT_EQ(fields->find("c"), nullptr);
  EXPECT_FALSE(fields->require("c"));
  EXPECT_FALSE(Fields::of(*node, {"a", "x"}));  // "x" twice
  EXPECT_FALSE(Fields::of_closed(*node, {"a", "b"}));
  EXPECT_FALSE(Fields::of(*parse("[]"), {"a"}));
  // Keys compare exactly, case included.
  auto upper = Fields::of(*parse(R"({"A":1})"), {"a"});
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->find("a"), nullptr);
}

TEST(JsonValue, RepeatedKeysKeepTheLastAndRoundTrip) {
  auto node = parse(R"({"b":1,"a":{"k":1,"k":2},"b":3})");
  ASSERT_TRUE(node);
  core::json::Value value = core::json::to_value(*node);
  EXPECT_EQ(value->dump(), R"({"a":{"k":2},"b":3})");
  Node back = core::json::from_value(value.get());
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back.members.size(), 2u);
  // Code-built small numbers read as unsigned, negative ones as signed.
  EXPECT_EQ(core::json::from_value(nlohmann::json(5)).kind, Node::Kind::Unsigned);
  EXPECT_EQ(core::json::from_value(nlohmann::json(-5)).kind, Node::Kind::Signed);
}

// An answer's text made beforehand goes with copies and moves, and goes away as soon as the
// value may change: a stale text would answer something else than the value.
TEST(JsonValue, AMadeTextLastsUntilTheValueMayChange) {
  const nlohmann::json tree = {{"a", 1}};
  core::json::Value value = core::json::Value::with_text(tree, tree.dump());
  const core::json::Value copy = value;
  ASSERT_NE(copy.text(), nullptr);
  EXPECT_EQ(*copy.text(), R"({"a":1})");
  EXPECT_EQ(copy->dump(), *copy.text());
  core::json::Value moved = std::move(value);
  ASSERT_NE(moved.text(), nullptr);
  moved.get()["b"] = 2;
  EXPECT_EQ(moved.text(), nullptr);
  core::json::Value arrow = copy;
  arrow->erase("a");
  EXPECT_EQ(arrow.text(), nullptr);
  EXPECT_EQ(core::json::Value(tree).text(), nullptr);
}

TEST(JsonWriter, WritesFixedOrderAndEscapesLikeTheLibrary) {
  const std::string tricky = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\xc3\xa4";
  core::json::Writer w;
  w.begin_object()
      .key("z").string(tricky)
      .key("a").begin_array().unsigned_number(18446744073709551615u).signed_number(-9223372036854775807 - 1)
      .boolean(true).null().begin_object().end_object().end_array()
      .key("v").value(nlohmann::json::parse(R"({"y":1,"x":[]})"))
      .end_object();
  const std::string text = w.take_string();
  EXPECT_EQ(text, "{\"z\":" + nlohmann::json(tricky).dump() +
                      R"(,"a":[18446744073709551615,-9223372036854775808,true,null,{}],"v":{"x":[],"y":1}})");
  EXPECT_TRUE(parse(text));
}

TEST(JsonReader, SurvivesDamagedInput) {
  const std::string good = R"({"a":[1,-2,3.5,"t\u00e4",{"b":null,"c":true}],"d":"\\\"","e":{}})";
  auto whole = parse(good);
  ASSERT_TRUE(whole);
  EXPECT_EQ(core::json::to_value(*whole).get(), nlohmann::json::parse(good));
  // A document cut short anywhere is refused, never read as far as it goes.
  for (std::size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(parse(good.substr(0, cut))) << cut;
  // A flipped bit is refused or still spells JSON; what is read then is what the text says.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = good;
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      auto node = parse(damaged);
      if (!node) continue;
      const auto oracle = nlohmann::json::parse(damaged, nullptr, false);
      ASSERT_FALSE(oracle.is_discarded()) << i << "/" << bit << ": " << damaged;
      EXPECT_EQ(core::json::to_value(*node).get(), oracle) << i << "/" << bit << ": " << damaged;
    }
  }
}

// The run of bytes that stand in a JSON string as themselves ends at the first quotation mark,
// reverse solidus, control character or byte above 0x7F, wherever it lies in the run: each
// byte value at each place of runs that end inside, at and past the wide steps.
TEST(JsonScan, APlainRunEndsAtTheFirstSpecialByte) {
  const auto special = [](unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; };
  for (std::size_t size : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 40u})
    for (std::size_t at = 0; at < size; ++at)
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(byte);
        const char* end = core::json::plain_run(text.data(), text.data() + text.size());
        const std::size_t want = special(static_cast<unsigned char>(byte)) ? at : size;
        ASSERT_EQ(static_cast<std::size_t>(end - text.data()), want) << size << " " << at << " " << byte;
      }
  const std::string empty;
  EXPECT_EQ(core::json::plain_run(empty.data(), empty.data()), empty.data());
}

}  // namespace
