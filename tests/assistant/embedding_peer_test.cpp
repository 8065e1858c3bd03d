// The embedding client against the test knowledge service: which batches are sent and the exact
// body, what each kind of answer gives, and the space named by an API key.
#include "assistant/embedding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "net/host_override.hpp"
#include "support/fake_norvash.hpp"
#include "support/fake_norvash_suite.hpp"
#include "support/norvash_settings.hpp"
#include "support/trusted_ca.hpp"

namespace {

using nlohmann::json;
using semantic_service::embed;

// The same path serves twice: scripted answers are queued under it, and a sent request must carry
// it.
constexpr const char* kPath = "/api/mail/embeddings";

// SetUp resets the service and routes it again before each test, and TearDown clears the host
// overrides afterwards. A test therefore has to script its own answers and can't rely on what an
// earlier one left.
class Embedding : public qv_test::FakeNorvashSuite {
 protected:
  void SetUp() override {
    service_->reset();
    service_->route();
  }
  void TearDown() override { net::testing::clear_host_overrides(); }

  // Folds both results into one string, so a table row can hold either a sentence or "(2 vectors)"
  // and a mismatch prints readably.
  static std::string outcome(const core::Result<std::vector<semantic::Vector>>& r) {
    return r ? "(" + std::to_string(r->size()) + " vectors)" : r.error();
  }

};

// A vector of 1,024 values with `first` in front and zeros after it.
json values(std::vector<json> first = {1}) {
  // Only pads, never cuts: a `first` longer than 1,024 would come back at its own length. The
  // default of a single 1 gives a vector that is not all zeros, which the client would refuse.
  json v = json::array();
  for (const json& x : first) v.push_back(x);
  while (v.size() < 1024) v.push_back(0);
  return v;
}

TEST_F(Embedding, BatchesAndTheBodySent) {
  // The limit of 4,000 counts UTF-16 code units, not bytes or characters: 2,000 of these make
  // 4,000 units and pass, 2,001 make 4,002 and are refused, although 2,000 of them already take
  // 8,000 bytes of UTF-8.
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // `sent` false stands for two expectations, the bad batch sentence and no request at all. The
  // limits are 1 to 16 texts, each with something besides white space, which includes the
  // ideographic space U+3000. Length is taken before any trimming: one space, 3,999 letters and
  // one space make 4,001 and are refused.
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    bool sent;
  } cases[] = {
      {"one text", {"Hallo"}, true},
      {"sixteen texts", std::vector<std::string>(16, "Text"), true},
      {"seventeen texts", std::vector<std::string>(17, "Text"), false},
      {"no texts", {}, false},
      {"4,000 ASCII characters", {std::string(4000, 'a')}, true},
      {"4,001 ASCII characters", {std::string(4001, 'a')}, false},
      {"2,000 characters outside the BMP", {repeat(astral, 2000)}, true},
      {"2,001 characters outside the BMP", {repeat(astral, 2001)}, false},
      {"an empty text", {"gut", ""}, false},
      {"white space only", {" \t\r\n\xE3\x80\x80"}, false},
      {"white space around a word", {"  Wort \n"}, true},
      {"white space counts toward the length", {" " + std::string(3999, 'a') + " "}, false},
  };
  service_->service();
  for (const Case& c : cases) {
    // The service's list of requests grows over the whole loop, so a case is judged by what it
    // adds to this count.
    const std::size_t before = service_->requests().size();
    auto r = embed(qv_test::norvash_settings(), c.texts);
    if (!c.sent) {
      EXPECT_EQ(outcome(r), semantic_service::kBadBatch) << c.what;
      // The check has to happen before the exchange; a refused batch must not reach the service
      // even in part.
      EXPECT_EQ(service_->requests().size(), before) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->size(), c.texts.size()) << c.what;
    auto requests = service_->requests();
    // Exactly one more request means the texts travel in a single batch. The assertion also guards
    // the calls to back() that follow.
    ASSERT_EQ(requests.size(), before + 1) << c.what;
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().path, kPath);
    EXPECT_FALSE(requests.back().header("Idempotency-Key"));
    // Compared as text, so the order of the members counts too: they stand sorted by key, which is
    // how nlohmann::json writes an object. The texts must arrive unchanged; "  Wort \n" keeps its
    // white space.
    const std::string expected = R"({"excludeFromKnowledge":true,"input":)" + json(c.texts).dump() +
                                 R"(,"inputType":"mail","model":"Qwen/Qwen3-Embedding-0.6B"})";
    EXPECT_EQ(requests.back().body, expected) << c.what;
  }
}

TEST_F(Embedding, AnswersTable) {
  const json good = {{"embedding", values({0.5})}};
  // Builds a whole answer around `data`. `stored` defaults to false, the one value the client
  // accepts; a discarded json value is used as a marker that leaves the member out, because null
  // would be a value of its own.
  auto answer = [&](json data, json stored = false) {
    json a = {{"model", "Qwen/Qwen3-Embedding-0.6B"}, {"data", std::move(data)}};
    if (!stored.is_discarded()) a["stored"] = std::move(stored);
    return a;
  };
  // Uses the same marker for `index`: without the argument the element has none and is placed by
  // its position.
  auto element = [](json embedding, json index = json(json::value_t::discarded)) {
    json e = {{"embedding", std::move(embedding)}, {"object", "embedding"}};
    if (!index.is_discarded()) e["index"] = std::move(index);
    return e;
  };
  const json absent(json::value_t::discarded);
  // A missing model is accepted, while a present one has to be the expected string; the three
  // variants here cover missing, different and not a string.
  auto without_model = answer({good, good});
  without_model.erase("model");
  auto other_model = answer({good, good});
  other_model["model"] = "Qwen/Qwen3-Embedding-8B";
  auto model_number = answer({good, good});
  model_number["model"] = 1;

  // Each refused row carries one fault, so its sentence names the check that found it. The edges:
  // values up to 1e-12 in size count as zero, while a single 1e-11 makes the vector usable; 3.4e38
  // still fits a float, whose largest value is about 3.4028e38, and 1e39 does not. An index must
  // be an integer, so 1.0 is refused although it equals 1.
  struct Case {
    const char* what;
    std::string body;
    std::string sentence;  // empty: two vectors
  } cases[] = {
      {"plain", answer({good, good}).dump(), ""},
      {"no model", without_model.dump(), ""},
      {"stored true", answer({good, good}, true).dump(), semantic_service::kStored},
      {"stored the string false", answer({good, good}, "false").dump(), semantic_service::kStored},
      {"stored missing", answer({good, good}, absent).dump(), semantic_service::kStored},
      {"not an object", "[]", semantic_service::kStored},
      {"another model", other_model.dump(), semantic_service::kOtherModel},
      {"a model that is no string", model_number.dump(), semantic_service::kOtherModel},
      {"one element too few", answer({good}).dump(), semantic_service::kIncomplete},
      {"one element too many", answer({good, good, good}).dump(), semantic_service::kIncomplete},
      {"data not an array", answer(json::object()).dump(), semantic_service::kIncomplete},
      {"index on some only", answer({element(values(), 1), element(values())}).dump(), semantic_service::kBadOrder},
      {"index -1", answer({element(values(), -1), element(values(), 0)}).dump(), semantic_service::kBadOrder},
      {"index 1.0", answer({element(values(), 1.0), element(values(), 0)}).dump(), semantic_service::kBadOrder},
      {"index out of range", answer({element(values(), 2), element(values(), 0)}).dump(), semantic_service::kBadOrder},
      {"index used twice", answer({element(values(), 0), element(values(), 0)}).dump(), semantic_service::kBadOrder},
      {"index a string", answer({element(values(), "1"), element(values(), 0)}).dump(), semantic_service::kBadOrder},
      {"1,023 values", answer({good, element(json(std::vector<int>(1023, 1)))}).dump(), semantic_service::kBadDimensions},
      {"1,025 values", answer({good, element(json(std::vector<int>(1025, 1)))}).dump(), semantic_service::kBadDimensions},
      {"no embedding", answer({good, json{{"object", "embedding"}}}).dump(), semantic_service::kBadDimensions},
      {"element no object", answer({good, 7}).dump(), semantic_service::kBadDimensions},
      {"embedding not an array", answer({good, element("x")}).dump(), semantic_service::kBadDimensions},
      {"all zeros", answer({good, element(values({0}))}).dump(), semantic_service::kEmptyVector},
      {"all within 1e-12", answer({good, element(values({1e-12, -1e-12, 5e-13}))}).dump(), semantic_service::kEmptyVector},
      {"one 1e-11 among zeros", answer({good, element(values({0, 1e-11}))}).dump(), ""},
      {"1e39", answer({good, element(values({1e39}))}).dump(), semantic_service::kBadValue},
      {"3.4e38", answer({good, element(values({3.4e38}))}).dump(), ""},
      {"a string value", answer({good, element(values({"1"}))}).dump(), semantic_service::kBadValue},
      {"null value", answer({good, element(values({nullptr}))}).dump(), semantic_service::kBadValue},
  };
  for (const Case& c : cases) {
    // One answer is queued for one call. The two texts sent below set the number of elements the
    // client expects, which is why one or three elements are incomplete.
    service_->push(kPath, 200, c.body);
    auto r = embed(qv_test::norvash_settings(), {"eins", "zwei"});
    EXPECT_EQ(outcome(r), c.sentence.empty() ? "(2 vectors)" : c.sentence) << c.what;
  }

  // The exchange's own sentence behind the prefix.
  service_->push(kPath, 503, R"({"error":"busy"})");
  // The status decides the sentence; the "busy" from the body does not show up in it.
  EXPECT_EQ(outcome(embed(qv_test::norvash_settings(), {"eins"})),
            "Norvash-Embeddings: Norvash ist vorübergehend nicht verfügbar (503). Bitte später erneut versuchen.");
}

TEST_F(Embedding, VectorsComeBackInTextOrder) {
  // Position mode: array order. Index mode: index 1 then 0 swaps them back.
  const json first = values({1, 2}), second = values({0, 0, 3});
  service_->push(kPath, 200, json{{"stored", false}, {"data", {{{"embedding", first}}, {{"embedding", second}}}}}.dump());
  auto positional = embed(qv_test::norvash_settings(), {"a", "b"});
  ASSERT_TRUE(positional) << positional.error();
  // The 2 in slot 1 marks the first vector and the 3 in slot 2 the second, so a swapped result
  // would read 0 in both places.
  EXPECT_EQ((*positional)[0][1], 2.0f);
  EXPECT_EQ((*positional)[1][2], 3.0f);

  // The elements are listed in reverse, second vector first, and only their index values say where
  // they belong.
  service_->push(kPath, 200,
                 json{{"stored", false},
                      {"data", {{{"index", 1}, {"embedding", second}}, {{"index", 0}, {"embedding", first}}}}}
                     .dump());
  auto indexed = embed(qv_test::norvash_settings(), {"a", "b"});
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ((*indexed)[0][1], 2.0f);
  EXPECT_EQ((*indexed)[1][2], 3.0f);
  ASSERT_EQ((*indexed)[0].size(), 1024u);

  // Values become their nearest float; integers as such.
  service_->push(kPath, 200,
                 json{{"stored", false}, {"data", {{{"embedding", values({0.1, 1, -0.0, 16777217})}}}}}.dump());
  auto nearest = embed(qv_test::norvash_settings(), {"a"});
  ASSERT_TRUE(nearest) << nearest.error();
  // Comparing bits shows that the double 0.1 from the JSON was rounded to the same float as the
  // literal 0.1f, not merely to one close by.
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*nearest)[0][0]), std::bit_cast<std::uint32_t>(0.1f));
  EXPECT_EQ((*nearest)[0][1], 1.0f);
  // 16777217 is 2^24 + 1 and lies halfway between the floats 16777216 and 16777218; rounding to
  // even picks the lower one.
  EXPECT_EQ((*nearest)[0][3], 16777216.0f);
}

TEST(EmbeddingSpace, VersionNamesTheKey) {
  const semantic::Space a = semantic_service::index_space("nv_mail_key_one");
  EXPECT_EQ(a.model, "Qwen/Qwen3-Embedding-0.6B");
  EXPECT_EQ(a.dimensions, 1024u);
  // The version holds a hash of the API key in place of the key itself, so it can be stored with
  // the index. The length follows: 18 characters of prefix and 64 hex digits make 82.
  EXPECT_EQ(a.version, "mail-embedding-v1:" + core::crypto::sha256_hex("nv_mail_key_one"));
  EXPECT_EQ(a.version.size(), 82u);
  EXPECT_EQ(semantic_service::index_space("nv_mail_key_one"), a);
  // The model and dimensions are the same for both keys, so the version alone tells the two spaces
  // apart.
  EXPECT_NE(semantic_service::index_space("nv_mail_key_two").version, a.version);
  EXPECT_EQ(semantic_service::index_space("").version,
            "mail-embedding-v1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
