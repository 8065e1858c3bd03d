// The embeddings answer read from its text gives what parsing the text and reading the value
// gives: the same vectors bit for bit, or the same sentence, also for the unusual forms the
// one-pass reading leaves to the parsed one.
#include "assistant/embedding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace {

using nlohmann::json;

// The outcome as text: a sentence, or every vector's bits.
std::string outcome(const core::Result<std::vector<semantic::Vector>>& r) {
  // A sentence is returned as it is and a success starts with "[", which the test below uses to
  // tell them apart.
  if (!r) return r.error();
  std::string bits;
  for (const semantic::Vector& v : *r) {
    bits += "[";
    // Bits instead of decimal text, so that -0.0 and 0.0 differ and no rounding in the output can
    // hide a difference.
    for (float x : v) bits += std::to_string(std::bit_cast<std::uint32_t>(x)) + ",";
    bits += "]";
  }
  return bits;
}

// The long way: the exchange's parsing, then the reading of the value.
std::string parsed(const std::string& text, std::size_t count) {
  auto node = core::json::parse(text);
  // Text that does not parse has no value to read, so the sentence is put together here; the
  // direct reading must give the same one.
  if (!node) return std::string(semantic_service::kExchangePrefix) + norvash::kNotJson;
  return outcome(semantic_service::read_embeddings(core::json::to_value(*node), count));
}

// `first` values, then zeros up to 1,024, as JSON text.
std::string vector_text(const std::vector<std::string>& first) {
  std::string out = "[";
  // The values are pasted in as raw text, not as numbers, so that forms such as "01", "-0" or
  // "1e400" reach the reader exactly as written. Anything in `first` past 1,024 would be dropped.
  for (std::size_t i = 0; i < 1024; ++i) out += (i ? "," : "") + (i < first.size() ? first[i] : std::string("0"));
  return out + "]";
}

// nested(2) gives "[[]]". The table uses 200 levels, which are accepted, and 600, which are not.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(EmbeddingText, ReadsAsTheParsedValueDoes) {
  // The two vectors differ, so an exchange of their places changes the outcome.
  const std::string a = vector_text({"0.5", "-0.25"}), b = vector_text({"0", "1"});
  const std::string model = R"("model":"Qwen/Qwen3-Embedding-0.6B")";
  // `head` stands before the data and must hold at least one member, since a comma follows it.
  auto two = [&](const std::string& first, const std::string& second, const std::string& head = R"("stored":false)") {
    return "{" + head + ",\"data\":[" + first + "," + second + "]}";
  };
  // `extra` is appended behind the embedding and has to bring its own leading comma.
  auto element = [](const std::string& vector, const std::string& extra = "") {
    return "{\"embedding\":" + vector + extra + "}";
  };
  // `accepted` pins the outcome itself; without it a row would also pass if both ways refused it
  // by mistake. Some edges: 7e-46 is less than half the smallest float and becomes zero, which is
  // allowed, as is 1e-400, which is zero already as a double. 3.4028235e38 is refused because it
  // exceeds the largest float before rounding, although rounding would bring it back to that
  // float.
  struct Case {
    const char* what;
    std::string text;
    bool accepted;  // the outcome is two vectors
  } cases[] = {
      {"usual, in position", two(element(a), element(b), R"("stored":false,)" + model), true},
      {"usual, by index", two(element(a, R"(,"index":1)"), element(b, R"(,"index":0)")), true},
      {"keys in another order, white space, unknown members",
       " {\n\"data\" : [ {\"object\":\"embedding\",\"meta\":{\"x\":[1,{\"y\":null}]},\"embedding\":" + a +
           "} , " + element(b) + " ] , \"usage\":{\"tokens\":3}, \"stored\" : false }\t",
       true},
      {"an escaped key", two(element(a), element(b), R"("st\u006fred":false)"), true},
      {"stored given twice, the later false", two(element(a), element(b), R"("stored":true,"stored":false)"), true},
      {"stored given twice, the later true", two(element(a), element(b), R"("stored":false,"stored":true)"), false},
      {"an embedding given twice", two(element(a, ",\"embedding\":" + b), element(b)), true},
      {"an index given twice", two(element(a, R"(,"index":0,"index":1)"), element(b, R"(,"index":0)")), true},
      {"integers: minus zero, beyond 64 bits, beyond 2^24",
       two(element(vector_text({"-0", "1", "18446744073709551616", "-9223372036854775809", "16777217"})), element(b)),
       true},
      {"fractions and exponents", two(element(vector_text({"-0.0", "1E2", "2.5e-3", "1e-40", "7e-46"})), element(b)),
       true},
      {"far below the float range", two(element(vector_text({"1", "1e-400", "-1e-400"})), element(b)), true},
      {"just above the largest float", two(element(vector_text({"3.4028235e38"})), element(b)), false},
      {"the largest float", two(element(vector_text({"3.4028234663852886e38"})), element(b)), true},
      {"far beyond the float range", two(element(vector_text({"1e400"})), element(b)), false},
      {"an index beyond 64 bits", two(element(a, R"(,"index":18446744073709551616)"), element(b, R"(,"index":0)")),
       false},
      {"an index of 0.0", two(element(a, R"(,"index":1)"), element(b, R"(,"index":0.0)")), false},
      {"an unknown member nested deeply", two(element(a, ",\"x\":" + nested(200)), element(b)), true},
      {"an unknown member nested too deeply", two(element(a, ",\"x\":" + nested(600)), element(b)), false},
      {"a byte order mark", "\xEF\xBB\xBF" + two(element(a), element(b)), false},
      {"text after the value", two(element(a), element(b)) + "x", false},
      {"a second value", two(element(a), element(b)) + "{}", false},
      {"cut short", two(element(a), element(b)).substr(0, 300), false},
      {"a trailing comma", "{\"stored\":false,\"data\":[" + element(a) + "," + element(b) + ",]}", false},
      {"a lone surrogate in an unknown member", two(element(a, R"(,"x":"\ud800")"), element(b)), false},
      {"a number with a leading zero", two(element(vector_text({"01"})), element(b)), false},
      {"a vector value true", two(element(vector_text({"true"})), element(b)), false},
      {"an empty vector", two(element("[]"), element(b)), false},
      {"all zeros", two(element(vector_text({})), element(b)), false},
      {"one element", "{\"stored\":false,\"data\":[" + element(a) + "]}", false},
      {"an element that is no object", "{\"stored\":false,\"data\":[" + element(a) + ",7]}", false},
      {"another model", two(element(a), element(b), R"("stored":false,"model":"other")"), false},
  };
  for (const Case& c : cases) {
    const std::string expected = parsed(c.text, 2);
    // The explicit string_view selects the reading from text; parsed() goes through the overload
    // that takes a json value.
    EXPECT_EQ(outcome(semantic_service::read_embeddings(std::string_view(c.text), 2)), expected) << c.what;
    // Two vectors print as thousands of digits, hence the cut to 120 characters in the message.
    EXPECT_EQ(expected.starts_with("["), c.accepted) << c.what << ": " << expected.substr(0, 120);
  }
}

}  // namespace
