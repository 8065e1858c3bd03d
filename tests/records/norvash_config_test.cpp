// The knowledge settings record: reading with defaults and refusals, the two written forms, the
// check's rules in their order, and the public view.
#include "records/norvash_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/norvash_settings.hpp"

namespace {

using nlohmann::json;
using norvash::Config;

// The text form has the writer's own key order, which the value form, sorted by key, cannot show.
std::string text(const Config& c) {
  core::json::Writer out;
  norvash::write_config(out, c);
  return out.take_string();
}

// Runs the value reader; norvash::read_config_text is the separate entry for text. Tests use both,
// because the two must agree.
core::Result<Config> read(const json& value) { return norvash::read_config(core::json::Value(value)); }

// Just the three required keys. Dropping any one of them makes the record unreadable, so
// everything else a test sees after reading this comes from defaults.
json minimal() { return json{{"apiKey", qv_test::norvash_key()}, {"categories", json::array()}, {"replyStyle", "formal"}}; }

TEST(NorvashSettingsRead, MissingKeysTakeTheirDefaults) {
  auto c = read(minimal());
  // The defaults are not uniform: classify_mail and automatic_summaries start as true, the other
  // switches as false. A record without classifyMail therefore has classification switched on.
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->knowledge_storage);
  EXPECT_FALSE(c->customer_mail_sync);
  EXPECT_TRUE(c->classify_mail);
  EXPECT_TRUE(c->automatic_summaries);
  EXPECT_FALSE(c->use_knowledge);
  EXPECT_EQ(c->model, "");
  EXPECT_FALSE(c->fallback_category_id);
  EXPECT_FALSE(c->knowledge_allowed);

  json with_category = minimal();
  with_category["categories"] = json::array({json{{"id", "a"}, {"name", "A"}}});
  // A null fallback reads the same as a missing one. It is the one key where null is allowed;
  // model, apiKey and a category's description refuse it.
  with_category["fallbackCategoryId"] = nullptr;
  auto d = read(with_category);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->categories.size(), 1u);
  EXPECT_EQ(d->categories[0].description, "");
  EXPECT_FALSE(d->fallback_category_id);
}

TEST(NorvashSettingsRead, EveryReaderRefusesTheSameFaults) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Fragments without outer braces or joining commas, so each case can assemble a record that is
  // good except for one fault.
  const std::string key = "\"apiKey\":\"" + qv_test::norvash_key() + "\"";
  const std::string rest = R"("categories":[],"replyStyle":"formal")";
  // Key names are matched exactly, so "apikey" is an unknown key and not the API key. Switches
  // must be real booleans; neither "false" nor 0 is converted. The same strictness holds inside a
  // category: no extra keys, no missing name, no key given twice.
  const std::vector<Case> cases = {
      {"not an object", "[]"},
      {"unknown key", "{" + key + "," + rest + R"(,"apikey":"x"})"},
      {"knowledge_allowed is never read", "{" + key + "," + rest + R"(,"knowledge_allowed":true})"},
      {"duplicate key", "{" + key + "," + rest + R"(,"model":"a","model":"a"})"},
      {"missing apiKey", "{" + rest + "}"},
      {"missing categories", "{" + key + R"(,"replyStyle":"formal"})"},
      {"missing replyStyle", "{" + key + R"(,"categories":[]})"},
      {"model null", "{" + key + "," + rest + R"(,"model":null})"},
      {"apiKey null", R"({"apiKey":null,)" + rest + "}"},
      {"boolean as text", "{" + key + "," + rest + R"(,"classifyMail":"false"})"},
      {"boolean as number", "{" + key + "," + rest + R"(,"useKnowledge":0})"},
      {"fallback as number", "{" + key + "," + rest + R"(,"fallbackCategoryId":1})"},
      {"categories as object", "{" + key + R"(,"categories":{},"replyStyle":"formal"})"},
      {"category with an extra key", "{" + key + R"(,"categories":[{"id":"a","name":"A","color":"red"}],)" +
                                         R"("replyStyle":"formal"})"},
      {"category without a name", "{" + key + R"(,"categories":[{"id":"a"}],"replyStyle":"formal"})"},
      {"category description null",
       "{" + key + R"(,"categories":[{"id":"a","name":"A","description":null}],"replyStyle":"formal"})"},
      {"category twice the same key", "{" + key + R"(,"categories":[{"id":"a","id":"b","name":"A"}],)" +
                                          R"("replyStyle":"formal"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(norvash::read_config_text(c.text));
    // The value reader sees the same rules (a repeated key cannot survive into a value).
    const json parsed = json::parse(c.text, nullptr, false);
    // With exceptions off, nlohmann marks unparsable text as discarded instead of throwing. The
    // two repeated-key cases are left out because the parsed value keeps a single entry:
    // {"id":"a","id":"b","name":"A"} turns into a perfectly good category, which the value reader
    // would accept.
    if (!parsed.is_discarded() && std::string(c.what).find("twice") == std::string::npos &&
        std::string(c.what) != "duplicate key") {
      EXPECT_FALSE(read(parsed));
    }
  }
}

TEST(NorvashSettingsWrite, LeftOutKeysComeBackThroughTheDefaults) {
  // The sample has knowledgeStorage and customerMailSync false and classifyMail true, their
  // defaults, so all three are missing from the text. Other keys are written even at their
  // default: automaticSummaries true, useKnowledge false, an empty model and an empty description.
  Config c = qv_test::norvash_settings();
  EXPECT_EQ(text(c), R"({"automaticSummaries":true,"apiKey":")" + qv_test::norvash_key() +
                         R"(","categories":[{"id":"rechnung","name":"Rechnung","description":"Rechnungen und )"
                         R"(Mahnungen"},{"id":"anfrage","name":"Anfrage","description":""}],)"
                         R"("fallbackCategoryId":"anfrage","replyStyle":"friendly","useKnowledge":false,"model":""})");

  // Two records for the round trip. The first has no fallback; the second turns every switch away
  // from its default, so the keys that are otherwise left out have to appear.
  const std::vector<Config> records = [] {
    std::vector<Config> out;
    Config plain = qv_test::norvash_settings();
    plain.fallback_category_id.reset();
    out.push_back(plain);
    Config all = qv_test::norvash_settings();
    all.knowledge_storage = all.customer_mail_sync = true;
    all.classify_mail = all.automatic_summaries = false;
    all.use_knowledge = true;
    all.model = "norvash-mail-1";
    out.push_back(all);
    return out;
  }();
  for (const Config& r : records) {
    const std::string written = text(r);
    SCOPED_TRACE(written);
    // Each record goes through both pairs, text writer with text reader and value writer with
    // value reader. Changing a default in the reader without changing what the writer leaves out
    // would break this equality.
    auto back = norvash::read_config_text(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
    auto from_value = read(norvash::config_to_value(r).get());
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, r);
  }
  // A missing fallback is written as null and not left out, unlike the switches at their defaults.
  EXPECT_TRUE(text(records[0]).find(R"("fallbackCategoryId":null)") != std::string::npos);
  // The second record shows where the omitted keys belong: the four switches come first, ahead of
  // apiKey.
  EXPECT_TRUE(text(records[1]).starts_with(R"({"knowledgeStorage":true,"customerMailSync":true,"classifyMail":false,)"
                                           R"("automaticSummaries":false,)"));
  // The value form lists its keys ascending, with the same keys left out.
  const json value = norvash::config_to_value(records[0]).get();
  EXPECT_FALSE(value.contains("knowledgeStorage"));
  EXPECT_FALSE(value.contains("classifyMail"));
  EXPECT_TRUE(value.at("fallbackCategoryId").is_null());
}

TEST(NorvashSettingsWrite, TheInMemoryPermissionIsNeverWritten) {
  Config c = qv_test::norvash_settings();
  // This flag lives only in memory. If it reached the stored form, the next read would refuse the
  // whole record for an unknown key.
  c.knowledge_allowed = true;
  EXPECT_EQ(text(c).find("nowledge_allowed"), std::string::npos);
  EXPECT_FALSE(norvash::config_to_value(c)->contains("knowledge_allowed"));
}

TEST(NorvashSettingsCheck, RulesInOrderFirstFaultOnly) {
  // The change is a plain function pointer, which works because none of the lambdas captures
  // anything. The sentence is compared word for word with the error that validate returns.
  struct Case {
    const char* what;
    void (*change)(Config&);
    const char* sentence;  // null: valid
  };
  // A key is the prefix plus 64 hex digits of either case; with 63 digits it has 71 bytes, so 72
  // is the only length that fits. The cases with a g, another prefix or a leading blank are all 72
  // bytes long, so the content has to be checked and not just the length.
  const std::vector<Case> cases = {
      {"sample", [](Config&) {}, nullptr},
      {"upper-case digits", [](Config& c) { c.api_key = core::Secret(std::string(norvash::kKeyPrefix) + std::string(64, 'F')); },
       nullptr},
      {"mixed-case digits",
       [](Config& c) { c.api_key = core::Secret(std::string(norvash::kKeyPrefix) + std::string(32, 'a') + std::string(32, 'B')); },
       nullptr},
      {"a digit replaced by g",
       [](Config& c) { c.api_key = core::Secret(std::string(norvash::kKeyPrefix) + std::string(63, 'A') + "g"); },
       norvash::kBadKey},
      {"71 bytes", [](Config& c) { c.api_key = core::Secret(std::string(norvash::kKeyPrefix) + std::string(63, 'A')); },
       norvash::kBadKey},
      {"73 bytes", [](Config& c) { c.api_key = core::Secret(std::string(norvash::kKeyPrefix) + std::string(65, 'A')); },
       norvash::kBadKey},
      {"another prefix", [](Config& c) { c.api_key = core::Secret("nv_admin" + std::string(64, 'A')); }, norvash::kBadKey},
      {"surrounding blanks are not trimmed here",
       [](Config& c) { c.api_key = core::Secret(" " + std::string(norvash::kKeyPrefix) + std::string(63, 'A')); },
       norvash::kBadKey},
      {"a bad key hides bad categories",
       [](Config& c) {
         // Key, categories and style are all wrong here, but only the key's sentence comes back:
         // validate stops at the first broken rule.
         c.api_key = core::Secret("x");
         c.categories.clear();
         c.reply_style = "Formal";
       },
       norvash::kBadKey},
      {"no category", [](Config& c) { c.categories.clear(); c.fallback_category_id.reset(); }, norvash::kCategoryCount},
      {"101 categories",
       [](Config& c) {
         c.categories.clear();
         // Distinct ids from k0 to k100 and no fallback, so the count of 101 is the only thing
         // left to object to.
         for (int i = 0; i < 101; ++i) c.categories.push_back({"k" + std::to_string(i), "Name", ""});
         c.fallback_category_id.reset();
       },
       norvash::kCategoryCount},
      {"100 categories",
       [](Config& c) {
         c.categories.clear();
         for (int i = 0; i < 100; ++i) c.categories.push_back({"k" + std::to_string(i), "Name", ""});
         // The last id of the list, k99, is a valid fallback, so the search has to cover all 100
         // entries. Ids are compared exactly: "Anfrage" does not match "anfrage", and "rechnung "
         // with a trailing blank is a different id from "rechnung". Still, an id or name made up
         // only of blanks is refused, a no-break space included.
         c.fallback_category_id = "k99";
       },
       nullptr},
      {"one category", [](Config& c) { c.categories.resize(1); c.fallback_category_id.reset(); }, nullptr},
      {"same id twice", [](Config& c) { c.categories[1].id = "rechnung"; c.fallback_category_id.reset(); },
       norvash::kBadCategory},
      {"ids differing by a trailing blank",
       [](Config& c) { c.categories[1].id = "rechnung "; c.fallback_category_id.reset(); }, nullptr},
      {"same names, other ids", [](Config& c) { c.categories[1].name = "Rechnung"; }, nullptr},
      {"a name of three blanks", [](Config& c) { c.categories[1].name = "   "; }, norvash::kBadCategory},
      {"an id of a no-break space", [](Config& c) { c.categories[0].id = "\xc2\xa0"; }, norvash::kBadCategory},
      {"fallback empty", [](Config& c) { c.fallback_category_id = ""; }, norvash::kBadFallback},
      {"fallback of another letter case", [](Config& c) { c.fallback_category_id = "Anfrage"; }, norvash::kBadFallback},
      {"fallback null", [](Config& c) { c.fallback_category_id.reset(); }, nullptr},
      {"Formal", [](Config& c) { c.reply_style = "Formal"; }, norvash::kBadReplyStyle},
      {"neutral", [](Config& c) { c.reply_style = "neutral"; }, nullptr},
      {"formal", [](Config& c) { c.reply_style = "formal"; }, nullptr},
      {"bad fallback before bad style",
       [](Config& c) {
         // Fallback and style are both bad; the fallback's sentence wins because that rule runs
         // first.
         c.fallback_category_id = "x";
         c.reply_style = "";
       },
       norvash::kBadFallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sample for each case keeps one change from leaking into the next. The first case,
    // which changes nothing, shows that the sample itself is valid.
    Config settings = qv_test::norvash_settings();
    c.change(settings);
    const core::Status checked = settings.validate();
    if (c.sentence) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.sentence);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

TEST(NorvashSettingsCheck, TheKeySentenceShowsThePrefix) {
  // The prefix appears inside the fixed error sentence as "(prefix…)". Whoever changes kKeyPrefix
  // has to keep kBadKey in step, and this check catches it if they don't.
  EXPECT_NE(std::string(norvash::kBadKey).find(std::string("(") + std::string(norvash::kKeyPrefix) + "…)"),
            std::string::npos);
  // Ties the sample key to the length constant; were the sample to drift, the cases built on it
  // would fail for the wrong reason.
  EXPECT_EQ(qv_test::norvash_key().size(), norvash::kKeyBytes);
}

TEST(NorvashSettingsView, HoldsEverythingButTheKey) {
  Config c = qv_test::norvash_settings();
  c.model = "m";
  const json view = c.public_view().get();
  // The view is not the stored form without the key. It spells out the switches that storage
  // leaves out at their defaults, and it adds "configured":true. Comparing the whole object means
  // any new member in the view has to be added here on purpose.
  EXPECT_EQ(view, json::parse(R"({"automaticSummaries":true,"categories":[{"description":"Rechnungen und Mahnungen",)"
                              R"("id":"rechnung","name":"Rechnung"},{"description":"","id":"anfrage","name":"Anfrage"}],)"
                              R"("classifyMail":true,"configured":true,"customerMailSync":false,)"
                              R"("fallbackCategoryId":"anfrage","knowledgeStorage":false,"model":"m",)"
                              R"("replyStyle":"friendly","useKnowledge":false})"));
  c.fallback_category_id.reset();
  // An absent fallback stays in the view as null, so a consumer can rely on the key being there.
  EXPECT_TRUE(c.public_view()->at("fallbackCategoryId").is_null());
  // Searches the whole dumped text for the key itself, so it would be found under any member name,
  // not just under apiKey.
  EXPECT_EQ(c.public_view()->dump().find(qv_test::norvash_key()), std::string::npos);
}

}  // namespace
