#pragma once
// The writing assistant's settings record as the vault and the cloud profile hold it: the API
// base address, the interface form, whether the server needs a key, the key, the model and
// the user's writing examples. Its checks and the view the page sees are assistant/ai.hpp.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace ai {

// The OpenAI API's v1 base address: the default base address, and its host is the one whose
// chat-completions requests take the newer token member.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

enum class Protocol { Responses, ChatCompletions };

// "responses" or "chat-completions".
std::string_view protocol_name(Protocol protocol);

struct AiConfig {
  std::string base_url = std::string(kDefaultBaseUrl);
  Protocol protocol = Protocol::Responses;
  bool anonymous = false;
  core::Secret api_key;
  std::string model;
  std::vector<std::string> examples;

  friend bool operator==(const AiConfig&, const AiConfig&) = default;
};

// An object (keys outside the record skipped, none twice, no null, `baseUrl`, `protocol` and
// `anonymous` may be missing) or an array of exactly the six values in record order. Errors
// are the reader's own; each caller answers its own sentence.
core::Result<AiConfig> read_config(const core::json::Node& node);
core::Result<AiConfig> read_config(const core::json::Value& value);
// {baseUrl, protocol, anonymous, apiKey, model, examples}, in this order, the key included.
void write_config(core::json::Writer& out, const AiConfig& config);
// The same six members as a value, for the profile snapshot.
core::json::Value config_to_value(const AiConfig& config);

}  // namespace ai
