// The AI server's answers, read strictly: only a finished text counts, tool calls never do.
#include <nlohmann/json.hpp>

#include "assistant/ai.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace ai {

namespace {

using nlohmann::json;

constexpr const char* kNotJson = "Der KI-Server hat keine gültige JSON-Antwort geliefert.";
constexpr const char* kChatIncomplete =
    "Der KI-Server hat keinen vollständigen Text geliefert. Bitte Modell und Ausgabelimit prüfen.";
constexpr const char* kToolCalls = "Werkzeugaufrufe werden vom Schreibassistenten nicht ausgeführt.";
constexpr const char* kNoText = "Der KI-Server hat keinen Antworttext geliefert.";
constexpr const char* kEmpty = "Es wurde kein Antworttext erstellt.";
constexpr const char* kResponsesIncomplete =
    "Der KI-Entwurf wurde nicht vollständig erstellt. Bitte eine kürzere Anfrage versuchen.";

// Lives at namespace scope because chat_text keeps a reference to it when there is no first
// choice; the lookups then run on null and end in a refusal.
const json kNull;

using core::json::member_or_null;

// The type test comes first because get_ref on a value that is no string is an error; such a value
// simply does not match.
bool is_text(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const json::string_t&>() == text;
}

bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

}  // namespace

// Reads the first choice only, and the first failing check picks the sentence. A text cut off with
// finish_reason "length" is kChatIncomplete although it has content, and so is "tool_calls";
// kToolCalls is left for answers that say "stop" and still carry a call.
core::Result<std::string> chat_text(const core::json::Value& answer) {
  const json& choices = member_or_null(answer.get(), "choices");
  const json& choice = choices.is_array() && !choices.empty() ? choices.front() : kNull;
  if (!is_text(member_or_null(choice, "finish_reason"), "stop")) return core::fail(kChatIncomplete);
  const json& message = member_or_null(choice, "message");
  const json& tool_calls = member_or_null(message, "tool_calls");
  // An empty `tool_calls` array or a null `function_call` is no call and passes; any other
  // `function_call` value is refused.
  if ((tool_calls.is_array() && !tool_calls.empty()) || !member_or_null(message, "function_call").is_null())
    return core::fail(kToolCalls);
  const json& content = member_or_null(message, "content");
  if (!content.is_string()) return core::fail(kNoText);
  const auto& text = content.get_ref<const json::string_t&>();
  if (blank(text)) return core::fail(kEmpty);
  // Blankness is only tested on a trimmed view; the text goes back with its own white space.
  return text;
}

// Collects the text parts of all output items in their order, one line break between two parts.
// Items without a content array and parts of another type are skipped, not refused.
core::Result<std::string> responses_text(const core::json::Value& answer) {
  if (!is_text(member_or_null(answer.get(), "status"), "completed")) return core::fail(kResponsesIncomplete);
  std::string joined;
  bool first = true;
  const json& output = member_or_null(answer.get(), "output");
  if (output.is_array()) {
    for (const json& item : output) {
      const json& content = member_or_null(item, "content");
      if (!content.is_array()) continue;
      for (const json& part : content) {
        const json& text = member_or_null(part, "text");
        if (!is_text(member_or_null(part, "type"), "output_text") || !text.is_string()) continue;
        // The flag, not an empty `joined`, decides on the line break: parts "" and "a" give a line
        // break followed by "a", so an empty first part keeps its place.
        if (!first) joined += '\n';
        joined += text.get_ref<const json::string_t&>();
        first = false;
      }
    }
  }
  // This also catches a completed answer without an `output` array or without a single text part,
  // since `joined` is then still empty.
  if (blank(joined)) return core::fail(kEmpty);
  return joined;
}

core::Result<std::string> answer_text(Protocol protocol, std::string_view body) {
  auto node = core::json::parse(body);
  if (!node) return core::fail(kNotJson);
  const core::json::Value answer = core::json::to_value(*node);
  // Every protocol value other than ChatCompletions is read in the Responses form, the same split
  // request_body makes.
  return protocol == Protocol::ChatCompletions ? chat_text(answer) : responses_text(answer);
}

}  // namespace ai
