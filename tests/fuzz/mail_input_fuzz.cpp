// The mail the page hands to the knowledge service, read from any text and from the value
// nlohmann makes of it, then turned into an analysis request. Besides crashes and leaks it
// checks that whatever reads is written in a form that reads back as the same mail, and that a
// request either fails with one of its sentences or keeps the mail's identity and its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "knowledge/norvash.hpp"
#include "records/mail_input.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const norvash::Config& settings() {
  static const norvash::Config config = [] {
    norvash::Config c;
    c.api_key = core::Secret("nv_mail_" + std::string(64, 'a'));
    c.categories = {{"rechnung", "Rechnung", "Rechnungen"}};
    c.reply_style = "neutral";
    return c;
  }();
  return config;
}

void use(const norvash::MailInput& input) {
  auto again = norvash::read_mail_input(norvash::mail_input_to_value(input));
  check(again.has_value() && *again == input);
  auto body = norvash::analysis_request(settings(), "mailbox-x", input);
  if (!body) {
    static const std::set<std::string_view> sentences = {norvash::kNoStableId, norvash::kTextLimit,
                                                         norvash::kThreadLimit, norvash::kUnwritable,
                                                         norvash::kRequestTooLarge};
    check(sentences.contains(body.error()));
    return;
  }
  check((*body)->at("messageId") == input.stable_id);
  check((*body)->at("excludeFromKnowledge") == input.exclude_from_knowledge);
  auto text = norvash::check_size(*body);
  check(text.has_value() && text->size() <= norvash::kMaxRequestBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto input = norvash::read_mail_input_text(text);
  if (input) use(*input);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    auto from_value = norvash::read_mail_input(core::json::Value(value));
    if (from_value) use(*from_value);
  }
  return 0;
}
