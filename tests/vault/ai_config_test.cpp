// The writing assistant's settings record: its two reading forms, the strict rules of the
// reader, the fixed-order writer and what a bad `ai` member does to the whole vault file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "records/ai_config.hpp"
#include "vault/record.hpp"

namespace {

using nlohmann::json;

// Runs both stages, JSON parser and record reader, and returns the error of the one that refused.
// The "parse: " prefix tells a syntax error from a record the reader turned down.
core::Result<ai::AiConfig> read_text(const std::string& text) {
  auto node = core::json::parse(text);
  if (!node) return core::fail("parse: " + node.error());
  return ai::read_config(*node);
}

TEST(AiConfigRecord, ObjectFormWithDefaults) {
  // The unknown member "later" holds an object of its own and must be skipped without an error.
  auto full = read_text(
      R"({"baseUrl":"https://ki.example/v1","protocol":"chat-completions","anonymous":true,"apiKey":"k",)"
      R"("model":"m","examples":["a","b"],"later":{"any":1}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->base_url, "https://ki.example/v1");
  EXPECT_EQ(full->protocol, ai::Protocol::ChatCompletions);
  EXPECT_TRUE(full->anonymous);
  EXPECT_EQ(full->api_key.view(), "k");
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->examples, (std::vector<std::string>{"a", "b"}));

  // An empty apiKey is a value and is accepted, while a missing one is refused below. The three
  // absent keys take their defaults.
  auto minimal = read_text(R"({"apiKey":"","model":"m","examples":[]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->base_url, ai::kDefaultBaseUrl);
  EXPECT_EQ(minimal->protocol, ai::Protocol::Responses);
  EXPECT_FALSE(minimal->anonymous);
}

TEST(AiConfigRecord, RefusedRecords) {
  // The three required keys with valid values, so a text built from them can fail only because of
  // the member appended to it.
  const std::string keys = R"("apiKey":"k","model":"m","examples":[])";
  for (const std::string& text : {
           std::string(R"({"model":"m","examples":[]})"),                      // apiKey missing
           std::string(R"({"apiKey":"k","examples":[]})"),                     // model missing
           std::string(R"({"apiKey":"k","model":"m"})"),                       // examples missing
           "{" + keys + R"(,"baseUrl":null})",                                  // null for an optional key
           "{" + keys + R"(,"anonymous":null})",
           std::string(R"({"apiKey":null,"model":"m","examples":[]})"),
           std::string(R"({"apiKey":"k","model":5,"examples":[]})"),           // a number as model
           "{" + keys + R"(,"anonymous":"true"})",                             // a string as anonymous
           std::string(R"({"apiKey":"k","model":"m","examples":["a",1]})"),    // a non-string example
           "{" + keys + R"(,"protocol":"Responses"})",                         // protocol is case-sensitive
           "{" + keys + R"(,"protocol":"chat"})",
           "{" + keys + R"(,"model":"n"})",                                     // a key twice
           std::string(R"(["https://x.example/v1","responses",false,"k","m",[],"extra"])"),  // seven values
           std::string(R"(["https://x.example/v1","responses",false,"k","m"])"),             // five values
           std::string(R"(["https://x.example/v1","responses","no","k","m",[]])"),
           std::string("\"text\""),
       }) {
    // Either stage may do the refusing, since only failure is asserted. The streamed text tells
    // which entry was accepted by mistake.
    EXPECT_FALSE(read_text(text)) << text;
  }
}

TEST(AiConfigRecord, ArrayFormOfSixValues) {
  // Position replaces the keys here: base URL, protocol, anonymous, API key, model, examples. All
  // six are needed, with no defaults for a shorter array.
  auto config = read_text(R"(["https://x.example/v1","chat-completions",false,"k","m",["a"]])");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->base_url, "https://x.example/v1");
  EXPECT_EQ(config->protocol, ai::Protocol::ChatCompletions);
  EXPECT_EQ(config->examples, std::vector<std::string>{"a"});
}

TEST(AiConfigRecord, WrittenInRecordOrderAndReadBack) {
  ai::AiConfig config;
  config.base_url = "http://127.0.0.1:11434/v1";
  config.protocol = ai::Protocol::ChatCompletions;
  config.api_key = core::Secret("geheim");
  config.model = "llama";
  config.examples = {"Hallo \"du\"", "Gruß"};
  core::json::Writer out;
  ai::write_config(out, config);
  const std::string text = out.take_string();
  // Compared as exact text, so key order and escaping are pinned too: the inner quotes gain
  // backslashes, ß stays plain UTF-8, and anonymous is written although it was left at its
  // default.
  EXPECT_EQ(text,
            R"({"baseUrl":"http://127.0.0.1:11434/v1","protocol":"chat-completions","anonymous":false,)"
            R"("apiKey":"geheim","model":"llama","examples":["Hallo \"du\"","Gruß"]})");
  EXPECT_EQ(*read_text(text), config);
  // The same record must also survive the route through an in-memory value, without any text in
  // between.
  EXPECT_EQ(*ai::read_config(ai::config_to_value(config)), config);
}

// Because the record is a vault member, a bad `ai` object makes the whole file unreadable.
TEST(AiConfigRecord, InsideTheVaultFile) {
  // The record lacks "examples". Both entry points refuse it, but each with its own sentence: text
  // input counts as a damaged store, a ready value as an invalid profile.
  EXPECT_EQ(vault::from_json_text(R"({"ai":{"apiKey":"k","model":"m"}})").error(), "Der Passwortspeicher ist beschädigt.");
  EXPECT_EQ(vault::from_json_value(core::json::Value(json::parse(R"({"ai":{"apiKey":"k","model":"m"}})"))).error(),
            "Ungültiges Profil.");

  auto no_base = vault::from_json_text(R"({"ai":{"protocol":"responses","apiKey":"k","model":"m","examples":[]}})");
  ASSERT_TRUE(no_base) << no_base.error();
  EXPECT_EQ(no_base->ai->base_url, ai::kDefaultBaseUrl);

  auto no_protocol = vault::from_json_text(R"({"ai":{"baseUrl":"https://x.example/v1","apiKey":"k","model":"m","examples":[]}})");
  ASSERT_TRUE(no_protocol) << no_protocol.error();
  EXPECT_EQ(no_protocol->ai->protocol, ai::Protocol::Responses);

  // Null for the whole member means no assistant settings, unlike null for a key inside the
  // record, which is refused.
  auto none = vault::from_json_text(R"({"ai":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ai.has_value());
}

}  // namespace
