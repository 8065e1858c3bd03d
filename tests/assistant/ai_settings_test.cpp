// The writing assistant's settings rules: the base address (its stored forms compared with
// Node's WHATWG URL serialisation), validation order, preparing new settings with the rule
// that keeps a stored key only for the same server, and the page's view.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "assistant/ai.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

constexpr const char* kNotAllowed =
    "Bitte eine HTTPS-API-Basisadresse ohne Zugangsdaten, Parameter oder Fragment verwenden. HTTP ist nur für "
    "localhost oder private IP-Adressen erlaubt.";
constexpr const char* kWithEndpoint =
    "Bitte die API-Basisadresse angeben, zum Beispiel https://ki.example.com/v1, ohne /responses oder "
    "/chat/completions.";
constexpr const char* kInvalid = "Bitte eine gültige KI-Serveradresse eingeben.";
constexpr const char* kTooLong = "Die KI-Serveradresse ist zu lang.";
constexpr const char* kModelOrExamples = "Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden.";
constexpr const char* kKeyMissing =
    "API-Schlüssel fehlt. Für einen Server ohne Anmeldung bitte „Ohne API-Schlüssel“ auswählen.";
constexpr const char* kBadKey = "Ungültiger API-Schlüssel.";
constexpr const char* kEnterKey = "Bitte einen API-Schlüssel eingeben oder „Ohne API-Schlüssel“ auswählen.";
constexpr const char* kServerChanged =
    "Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben oder „Ohne API-Schlüssel“ auswählen. Der "
    "bisherige Schlüssel wird nicht an einen anderen Server übertragen.";
constexpr const char* kKeyNeedsTls =
    "Ein API-Schlüssel wird nur über HTTPS oder an localhost gesendet. Bitte HTTPS verwenden oder „Ohne "
    "API-Schlüssel“ auswählen.";

// Node's serialisation of each input (trimmed), null where Node refuses it.
std::map<std::string, std::optional<std::string>> node_hrefs() {
  const json cases = json::parse(qv_test::read_file(std::string(QV_FIXTURES_DIR) + "/url/ai_base_urls.json"));
  std::map<std::string, std::optional<std::string>> out;
  for (const json& c : cases)
    out[c["input"].get<std::string>()] = c["href"].is_null() ? std::nullopt : std::optional(c["href"].get<std::string>());
  return out;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

TEST(AiBaseUrl, TableAgainstNodeSerialisation) {
  const auto hrefs = node_hrefs();
  // nullptr: accepted; the stored form is Node's serialisation without trailing slashes.
  const std::vector<std::pair<std::string, const char*>> table = {
      {"http://localhost:11434/v1", nullptr},
      {"http://10.1.2.3/v1", nullptr},
      {"http://127.0.0.1:8080/v1", nullptr},
      {"http://172.31.0.5/v1", nullptr},
      {"http://192.168.1.20/v1", nullptr},
      {"http://[::1]:8080/v1", nullptr},
      {"http://[fd00::1]/v1", nullptr},
      {"http://172.32.0.1/v1", kNotAllowed},
      {"http://169.254.1.1/v1", kNotAllowed},
      {"http://100.64.0.1/v1", kNotAllowed},
      {"http://[fe80::1]/v1", kNotAllowed},
      {"http://ai.example.com/v1", kNotAllowed},
      {"http://localhost.example/v1", kNotAllowed},
      {"http://[::ffff:10.0.0.1]/v1", kNotAllowed},
      {"https://x.example/v1?", kNotAllowed},
      {"https://x.example/v1#", kNotAllowed},
      {"https://user@x.example/v1", kNotAllowed},
      {"https://user:secret@x.example/v1", kNotAllowed},
      {"ftp://x.example/v1", kNotAllowed},
      {"https://x.example/v1/chat/completions/", kWithEndpoint},
      {"https://x.example/responses", kWithEndpoint},
      {"https://x.example/v1/Responses", nullptr},
      {"  https://x.example/v1/  ", nullptr},
      {"https://x.example", nullptr},
      {"HTTPS://X.Example:443/v1//", nullptr},
      {"https://x.example:8443/v1", nullptr},
      {"not a url", kInvalid},
      {"https://", kInvalid},
  };
  ASSERT_EQ(table.size(), hrefs.size()) << "table and fixture list the same inputs";
  for (const auto& [input, sentence] : table) {
    SCOPED_TRACE(input);
    ASSERT_TRUE(hrefs.contains(input));
    const auto& href = hrefs.at(input);
    auto url = ai::check_base_url(input);
    if (sentence) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), sentence);
      if (std::string(sentence) == kInvalid) {
        EXPECT_FALSE(href.has_value());
      }
      continue;
    }
    ASSERT_TRUE(url) << url.error();
    ASSERT_TRUE(href.has_value());
    EXPECT_EQ(url->href(), *href);
    EXPECT_EQ(ai::stored_base_url(*url), without_trailing_slashes(*href));
  }
  EXPECT_EQ(ai::stored_base_url(*ai::check_base_url("  https://x.example/v1/  ")), "https://x.example/v1");
}

TEST(AiBaseUrl, LengthCountsTheBlanks) {
  const std::string address = "https://x.example/v1";
  EXPECT_TRUE(ai::check_base_url(address + std::string(2000 - address.size(), ' ')));
  EXPECT_EQ(ai::check_base_url(address + std::string(2001 - address.size(), ' ')).error(), kTooLong);
  EXPECT_EQ(ai::check_base_url(std::string(2001, ' ')).error(), kTooLong);
}

ai::AiConfig record(std::string base, std::string key, bool anonymous = false) {
  ai::AiConfig c;
  c.base_url = std::move(base);
  c.api_key = core::Secret(key);
  c.anonymous = anonymous;
  c.model = "gpt-test";
  return c;
}

TEST(AiValidate, OrderAndLimits) {
  // Several faults: the base address speaks first, then model and examples, then the key.
  ai::AiConfig c = record("http://ai.example.com/v1", "", false);
  c.model = " ";
  EXPECT_EQ(ai::validate_config(c).error(), kNotAllowed);
  c.base_url = "https://ai.example.com/v1";
  EXPECT_EQ(ai::validate_config(c).error(), kModelOrExamples);
  c.model = "m";
  EXPECT_EQ(ai::validate_config(c).error(), kKeyMissing);
  c.api_key = core::Secret("   ");
  EXPECT_EQ(ai::validate_config(c).error(), kKeyMissing);

  c.api_key = core::Secret("sk-1");
  EXPECT_TRUE(ai::validate_config(c));
  c.model = "  " + std::string(198, 'm');  // 200 bytes with its blanks
  EXPECT_TRUE(ai::validate_config(c));
  c.model += "m";
  EXPECT_EQ(ai::validate_config(c).error(), kModelOrExamples);
  c.model = "m";
  c.examples.assign(10, std::string(15000, 'x'));
  c.examples.push_back("");
  EXPECT_EQ(ai::validate_config(c).error(), kModelOrExamples);
  c.examples.pop_back();
  EXPECT_TRUE(ai::validate_config(c));
  c.examples.back() += "x";
  EXPECT_EQ(ai::validate_config(c).error(), kModelOrExamples);
  c.examples.clear();

  // Control characters are refused in anonymous records too (one arriving with a profile).
  for (const std::string& key : std::vector<std::string>{"a\tb", "a\nb", "a\x7f", "a\xc2\x85", std::string(4097, 'k')}) {
    c.api_key = core::Secret(key);
    c.anonymous = false;
    EXPECT_EQ(ai::validate_config(c).error(), kBadKey);
    c.anonymous = true;
    EXPECT_EQ(ai::validate_config(c).error(), kBadKey);
  }
  c.api_key = core::Secret(std::string(4096, 'k'));
  EXPECT_TRUE(ai::validate_config(c));
  c.api_key = core::Secret("");
  EXPECT_TRUE(ai::validate_config(c)) << "an anonymous record needs no key";
}

TEST(AiPrepare, Table) {
  const ai::AiConfig stored = record("https://ai.example.com/v1", "sk-stored");
  const ai::AiConfig stored_anonymous = record("https://ai.example.com/v1", "", true);
  struct Case {
    const char* what;
    ai::AiConfig submitted;
    std::optional<ai::AiConfig> previous;
    const char* sentence;  // nullptr: stored
    std::string key;       // the stored key when accepted
  };
  ai::AiConfig tab_key = record("https://ai.example.com/v1", "sk\t1");
  ai::AiConfig many = record("https://ai.example.com/v1", "k");
  many.examples.assign(11, "x");
  ai::AiConfig long_example = record("https://ai.example.com/v1", "k");
  long_example.examples = {std::string(15001, 'x')};
  ai::AiConfig long_model = record("https://ai.example.com/v1", "k");
  long_model.model = std::string(201, 'm');
  const std::vector<Case> cases = {
      {"anonymous drops a typed key", record("https://ai.example.com/v1", "sk-typed", true), stored, nullptr, ""},
      {"same server keeps the key", record("https://ai.example.com/v1", ""), stored, nullptr, "sk-stored"},
      {"same server with a slash", record("https://ai.example.com/v1/", "  "), stored, nullptr, "sk-stored"},
      {"another host", record("https://other.example.com/v1", ""), stored, kServerChanged, ""},
      {"another path", record("https://ai.example.com/v2", ""), stored, kServerChanged, ""},
      {"nothing stored", record("https://ai.example.com/v1", ""), std::nullopt, kEnterKey, ""},
      {"kept empty key of an anonymous record", record("https://ai.example.com/v1", ""), stored_anonymous, kKeyMissing,
       ""},
      {"a tab in the key", tab_key, std::nullopt, kBadKey, ""},
      {"eleven examples", many, std::nullopt, kModelOrExamples, ""},
      {"an example of 15,001 bytes", long_example, std::nullopt, kModelOrExamples, ""},
      {"a model of 201 bytes", long_model, std::nullopt, kModelOrExamples, ""},
      {"a new key replaces the stored one", record("https://other.example.com/v1", " sk-new "), stored, nullptr,
       "sk-new"},
      {"a key over plain HTTP to a private address", record("http://192.168.1.20/v1", "sk-1"), std::nullopt,
       kKeyNeedsTls, ""},
      {"a kept key over plain HTTP to a private address", record("http://192.168.1.20/v1", ""),
       record("http://192.168.1.20/v1", "sk-synced"), kKeyNeedsTls, ""},
      {"anonymous plain HTTP to a private address", record("http://192.168.1.20/v1", "", true), std::nullopt, nullptr,
       ""},
      {"a key over plain HTTP to loopback", record("http://127.0.0.1:11434/v1", "sk-1"), std::nullopt, nullptr, "sk-1"},
      {"a key over plain HTTP to localhost", record("http://localhost:11434/v1", "sk-1"), std::nullopt, nullptr,
       "sk-1"},
      {"a key over plain HTTP to ::1", record("http://[::1]:11434/v1", "sk-1"), std::nullopt, nullptr, "sk-1"},
      {"a key over plain HTTP to a unique local address", record("http://[fd00::1]/v1", "sk-1"), std::nullopt,
       kKeyNeedsTls, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepared = ai::prepare_config(c.submitted, c.previous);
    if (c.sentence) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), c.sentence);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->api_key.view(), c.key);
  }
}

TEST(AiPrepare, NormalForm) {
  ai::AiConfig n = record("  HTTPS://AI.Example.com:443/v1/ ", "  sk-1  ");
  n.model = "  gpt-test \n";
  n.protocol = ai::Protocol::ChatCompletions;
  n.examples = {"  eins  ", ""};
  auto prepared = ai::prepare_config(n, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->base_url, "https://ai.example.com/v1");
  EXPECT_EQ(prepared->model, "gpt-test");
  EXPECT_EQ(prepared->api_key.view(), "sk-1");
  EXPECT_EQ(prepared->protocol, ai::Protocol::ChatCompletions);
  EXPECT_EQ(prepared->examples, (std::vector<std::string>{"  eins  ", ""})) << "examples are taken as sent";

  EXPECT_EQ(ai::prepare_config(record("https://x.example", "k"), std::nullopt)->base_url, "https://x.example");
  // A stored record whose address no longer passes speaks with the address sentence.
  EXPECT_EQ(ai::prepare_config(record("https://x.example/v1", ""), record("https://x.example/v1?", "k")).error(),
            kNotAllowed);
}

TEST(AiView, WithAndWithoutRecord) {
  EXPECT_EQ(ai::config_view(std::nullopt).get().dump(),
            R"({"anonymous":false,"baseUrl":"https://api.openai.com/v1","configured":false,"examples":[],)"
            R"("model":"gpt-5-mini","protocol":"responses"})");
  ai::AiConfig c = record("http://127.0.0.1:1234/v1", "sk-secret");
  c.protocol = ai::Protocol::ChatCompletions;
  c.examples = {"a"};
  const std::string view = ai::config_view(c).get().dump();
  EXPECT_EQ(view,
            R"({"anonymous":false,"baseUrl":"http://127.0.0.1:1234/v1","configured":true,"examples":["a"],)"
            R"("model":"gpt-test","protocol":"chat-completions"})");
  EXPECT_EQ(view.find("sk-secret"), std::string::npos);
}

}  // namespace
