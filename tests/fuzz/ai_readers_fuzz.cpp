// Any bytes as an AI server's answer (both interface forms) and as the writing assistant's
// settings record. Besides crashes and leaks it checks that an answer is either a text or one
// sentence, and that a record read once writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "assistant/ai.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "records/ai_config.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_answer(ai::Protocol protocol, std::string_view body) {
  auto text = ai::answer_text(protocol, body);
  if (text) {
    check(!core::trim_white_space(*text).empty());
    check(core::is_valid_utf8(*text));
  } else {
    check(!text.error().empty() && text.error().back() == '.');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_answer(ai::Protocol::Responses, bytes);
  check_answer(ai::Protocol::ChatCompletions, bytes);

  auto node = core::json::parse(bytes);
  if (!node) return 0;
  auto config = ai::read_config(*node);
  if (!config) return 0;
  core::json::Writer out;
  ai::write_config(out, *config);
  const std::string text = out.take_string();
  auto again = core::json::parse(text);
  check(again.has_value());
  auto reread = ai::read_config(*again);
  check(reread.has_value() && *reread == *config);
  return 0;
}
