// The AI server's answers: what counts as a finished text in each interface form, and the
// sentence for everything else.
#include <gtest/gtest.h>

#include <string>

#include "assistant/ai.hpp"

namespace {

constexpr const char* kNotJson = "Der KI-Server hat keine gültige JSON-Antwort geliefert.";
// Also the answer when the choices are missing, empty or of the wrong shape, not only when the
// text was cut off.
constexpr const char* kChatIncomplete =
    "Der KI-Server hat keinen vollständigen Text geliefert. Bitte Modell und Ausgabelimit prüfen.";
constexpr const char* kToolCalls = "Werkzeugaufrufe werden vom Schreibassistenten nicht ausgeführt.";
// For content that is no string. A string with nothing but white space gets kEmpty.
constexpr const char* kNoText = "Der KI-Server hat keinen Antworttext geliefert.";
constexpr const char* kEmpty = "Es wurde kein Antworttext erstellt.";
constexpr const char* kResponsesIncomplete =
    "Der KI-Entwurf wurde nicht vollständig erstellt. Bitte eine kürzere Anfrage versuchen.";

// Exactly one of text and sentence is set; run() chooses its branch by sentence alone.
struct Case {
  const char* body;
  const char* text;      // the answer, or nullptr
  const char* sentence;  // the refusal, or nullptr
};

void run(ai::Protocol protocol, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the answer being tested in any failure, since all cases share the lines below.
    SCOPED_TRACE(c.body);
    auto text = ai::answer_text(protocol, c.body);
    if (c.sentence) {
      // The message is evaluated only when the assertion fails, which is just when there is a text
      // to dereference. A failed ASSERT returns from run(), so the remaining cases of that table
      // are skipped.
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error(), c.sentence);
    } else {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, c.text);
    }
  }
}

// Shows the order of the checks: valid JSON, then finish_reason, then tool calls, then the
// content. That is why finish_reason "tool_calls" without a list of calls is reported as
// incomplete and not with kToolCalls.
TEST(AiAnswer, ChatCompletions) {
  // Only the first choice counts, so a second one with "length" does no harm. The text comes back
  // untrimmed, "  Hallo\n" with its spaces, although trimming decides whether it is empty. An
  // empty tool_calls list and a null function_call mean no call, but false counts as one.
  run(ai::Protocol::ChatCompletions,
      {
          {R"({"choices":[{"finish_reason":"stop","message":{"content":"  Hallo\n"}}]})", "  Hallo\n", nullptr},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":"A","tool_calls":[],"function_call":null}}]})",
           "A", nullptr},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":"A"}},{"finish_reason":"length"}]})", "A",
           nullptr},
          {R"({"choices":[{"finish_reason":"length","message":{"content":"A"}}]})", nullptr, kChatIncomplete},
          {R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"A"}}]})", nullptr, kChatIncomplete},
          {R"({"choices":[{"finish_reason":null,"message":{"content":"A"}}]})", nullptr, kChatIncomplete},
          {R"({"choices":[{"message":{"content":"A"}}]})", nullptr, kChatIncomplete},
          {R"({"choices":[]})", nullptr, kChatIncomplete},
          {R"({"choices":{"finish_reason":"stop"}})", nullptr, kChatIncomplete},
          {R"({})", nullptr, kChatIncomplete},
          {R"([1,2])", nullptr, kChatIncomplete},
          {R"({"choices":["stop"]})", nullptr, kChatIncomplete},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":"A","tool_calls":[{"id":"x"}]}}]})", nullptr,
           kToolCalls},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":"A","function_call":{"name":"f"}}}]})", nullptr,
           kToolCalls},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":"A","function_call":false}}]})", nullptr,
           kToolCalls},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":[{"type":"text","text":"A"}]}}]})", nullptr,
           kNoText},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":null}}]})", nullptr, kNoText},
          {R"({"choices":[{"finish_reason":"stop","message":"A"}]})", nullptr, kNoText},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":" \n\u3000\t"}}]})", nullptr, kEmpty},
          {R"({"choices":[{"finish_reason":"stop","message":{"content":""}}]})", nullptr, kEmpty},
          {"", nullptr, kNotJson},
          {R"({"choices":[]} x)", nullptr, kNotJson},
          {"<html>", nullptr, kNotJson},
      });
}

// The status must be exactly "completed": "Completed", a missing status or a body that is no
// object gives the incomplete sentence, and so does "incomplete" even with a text present.
TEST(AiAnswer, Responses) {
  // Texts from all items are joined with a line break, so "A" and "B" give "A\nB". Once the status
  // is right, a missing or misshapen output is no error of its own; it just adds no text and ends
  // as kEmpty. The same holds for " " and "", which together are only white space.
  run(ai::Protocol::Responses,
      {
          {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"A"}]},)"
           R"({"type":"message","content":[{"type":"output_text","text":"B"}]}]})",
           "A\nB", nullptr},
          // Items of any type take part; parts of other types, and texts that are no strings, do not.
          {R"({"status":"completed","output":[{"type":"reasoning","content":[{"type":"output_text","text":" A "},)"
           R"({"type":"refusal","refusal":"nein"},{"type":"output_text","text":5},{"type":"output_text"}]}]})",
           " A ", nullptr},
          {R"({"status":"completed","output":[{"content":[{"type":"refusal","refusal":"Nein."}]}]})", nullptr, kEmpty},
          {R"({"status":"completed","output":{"content":[]}})", nullptr, kEmpty},
          {R"({"status":"completed","output":[{"content":"A"},"x",null]})", nullptr, kEmpty},
          {R"({"status":"completed","output":[{"content":[{"type":"output_text","text":" "}]},)"
           R"({"content":[{"type":"output_text","text":""}]}]})",
           nullptr, kEmpty},
          {R"({"status":"completed"})", nullptr, kEmpty},
          {R"({"status":"incomplete","output":[{"content":[{"type":"output_text","text":"A"}]}]})", nullptr,
           kResponsesIncomplete},
          {R"({"status":"Completed"})", nullptr, kResponsesIncomplete},
          {R"({"output":[]})", nullptr, kResponsesIncomplete},
          {R"("completed")", nullptr, kResponsesIncomplete},
          {"{\"status\":\"completed\"", nullptr, kNotJson},
      });
}

}  // namespace
