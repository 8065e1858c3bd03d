/*
 * Turns the assistant's settings record into `AiConfig` and back. Both accepted input shapes, the
 * object and the six-value array, are reduced to one set of node pointers, so a single function
 * applies the type checks and the defaults. Input in value form is converted to nodes first and
 * meets the same rules. The text writer and the value builder each spell out the members
 * themselves, so a new member has to be added to both and to the reader.
 */
#include "records/ai_config.hpp"

#include <nlohmann/json.hpp>

namespace ai {

namespace json = core::json;

namespace {

// Has to match the number of pointers in `Parts`: `read_config` compares the array size with this
// and then indexes 0 to 5.
constexpr std::size_t kArrayValues = 6;

// The match is exact, so "Responses" fails. The spellings have to stay those of `protocol_name`,
// or a written record could not be read back.
core::Result<Protocol> read_protocol(const json::Node& node) {
  auto text = json::as_string(node);
  if (!text) return std::unexpected(text.error());
  if (*text == "responses") return Protocol::Responses;
  if (*text == "chat-completions") return Protocol::ChatCompletions;
  return core::fail("unknown protocol");
}

// One item that is not a string fails the whole list; an empty array gives an empty list.
core::Result<std::vector<std::string>> read_examples(const json::Node& node) {
  if (!node.is_array()) return core::fail("examples: not an array");
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const json::Node& item : node.items) {
    auto text = json::as_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// The six values in record order; a missing one (object form only) keeps the default when it
// has one.
struct Parts {
  // These pointers borrow from the node given to `read_config` and must not outlive it. A null
  // pointer means the key was absent, not that its JSON value was null.
  const json::Node* base_url = nullptr;
  const json::Node* protocol = nullptr;
  const json::Node* anonymous = nullptr;
  const json::Node* api_key = nullptr;
  const json::Node* model = nullptr;
  const json::Node* examples = nullptr;
};

// The three required pointers are tested first because they are dereferenced further down without
// another test. A pointer that is null for one of the other three leaves the initialiser of
// `AiConfig` in force, for example `kDefaultBaseUrl`.
core::Result<AiConfig> read_parts(const Parts& parts) {
  if (!parts.api_key) return core::fail("missing key apiKey");
  if (!parts.model) return core::fail("missing key model");
  if (!parts.examples) return core::fail("missing key examples");
  AiConfig config;
  if (parts.base_url) {
    auto v = json::as_string(*parts.base_url);
    if (!v) return std::unexpected(v.error());
    config.base_url = std::move(*v);
  }
  if (parts.protocol) {
    auto v = read_protocol(*parts.protocol);
    if (!v) return std::unexpected(v.error());
    config.protocol = *v;
  }
  if (parts.anonymous) {
    auto v = json::as_bool(*parts.anonymous);
    if (!v) return std::unexpected(v.error());
    config.anonymous = *v;
  }
  auto key = json::as_secret(*parts.api_key);
  if (!key) return std::unexpected(key.error());
  config.api_key = std::move(*key);
  auto model = json::as_string(*parts.model);
  if (!model) return std::unexpected(model.error());
  config.model = std::move(*model);
  auto examples = read_examples(*parts.examples);
  if (!examples) return std::unexpected(examples.error());
  config.examples = std::move(*examples);
  return config;
}

}  // namespace

std::string_view protocol_name(Protocol protocol) {
  return protocol == Protocol::ChatCompletions ? "chat-completions" : "responses";
}

core::Result<AiConfig> read_config(const json::Node& node) {
  if (node.is_array()) {
    // The size test has to come before the indexing: an array of five values fails here instead of
    // being read past its end.
    if (node.items.size() != kArrayValues) return core::fail("a settings array has exactly six values");
    const auto& v = node.items;
    return read_parts(Parts{&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]});
  }
  auto fields = json::Fields::of(node, {"baseUrl", "protocol", "anonymous", "apiKey", "model", "examples"});
  if (!fields) return std::unexpected(fields.error());
  return read_parts(Parts{fields->find("baseUrl"), fields->find("protocol"), fields->find("anonymous"),
                          fields->find("apiKey"), fields->find("model"), fields->find("examples")});
}

// The temporary node lives until the call returns, which is long enough for the pointers in
// `Parts`; the result owns its strings.
core::Result<AiConfig> read_config(const json::Value& value) { return read_config(json::from_value(value.get())); }

void write_config(json::Writer& out, const AiConfig& config) {
  out.begin_object();
  out.key("baseUrl").string(config.base_url);
  out.key("protocol").string(protocol_name(config.protocol));
  out.key("anonymous").boolean(config.anonymous);
  out.key("apiKey").string(config.api_key.view());
  out.key("model").string(config.model);
  out.key("examples").begin_array();
  for (const std::string& example : config.examples) out.string(example);
  out.end_array();
  out.end_object();
}

json::Value config_to_value(const AiConfig& config) {
  nlohmann::json v = nlohmann::json::object();
  v["baseUrl"] = config.base_url;
  v["protocol"] = std::string(protocol_name(config.protocol));
  v["anonymous"] = config.anonymous;
  // The key leaves its `Secret` here and becomes an ordinary string, so the returned value has to
  // be handled as a secret itself.
  v["apiKey"] = std::string(config.api_key.view());
  v["model"] = config.model;
  v["examples"] = config.examples;
  return json::Value(std::move(v));
}

}  // namespace ai
