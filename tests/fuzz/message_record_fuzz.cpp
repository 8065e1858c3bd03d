// Raw message bytes as the mail server hands them over, read into the message record in both
// forms. Besides crashes and leaks it checks what the page relies on: the record serialises
// (every text is valid UTF-8), the only failure is the unreadable-message sentence, and the
// preview is the full record cut short, never a different reading of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "mail/message.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_address(const nlohmann::json& value) {
  return value.is_object() && value.size() == 2 && value.contains("address") && value.at("address").is_string() &&
         value.contains("name") && value.at("name").is_string();
}

bool is_address_list(const nlohmann::json& value) {
  if (!value.is_array()) return false;
  for (const auto& entry : value) {
    if (!is_address(entry)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto preview = mail::message_to_json(raw, "42", "INBOX", false, true, false);
  auto full = mail::message_to_json(raw, "42", "INBOX", true, false, true);
  check(preview.has_value() == full.has_value());
  if (!preview) {
    check(preview.error() == mail::kUnreadableMessage && full.error() == mail::kUnreadableMessage);
    return 0;
  }
  const nlohmann::json& p = preview->get();  // at(): a missing key throws, a fault
  const nlohmann::json& f = full->get();

  // dump() throws on text that is not UTF-8; the record goes to the page exactly this way.
  (void)p.dump();
  (void)f.dump();

  check(!p.contains("bodyHtml") && !p.contains("calendar") && !p.contains("stableId"));
  check(f.at("stableId").is_string() && f.at("stableId").get_ref<const std::string&>().size() == 64);
  check(f.at("bodyHtml").is_null() || f.at("bodyHtml").is_string());
  check(f.at("calendar").is_object() && f.at("calendar").at("issues").is_array() && f.at("calendar").at("items").is_array());

  // Same headers in both forms (the date is left out: without one it is the reading time).
  for (const char* key : {"subject", "from", "to", "cc", "replyTo", "messageId", "inReplyTo", "references"}) {
    check(p.at(key) == f.at(key));
  }
  check(is_address(f.at("from")) && is_address_list(f.at("to")) && is_address_list(f.at("cc")) &&
        is_address_list(f.at("replyTo")));
  check(f.at("references").is_array() && f.at("references").size() <= mail::kMaxMessageIds);
  check(f.at("date").is_string() && !f.at("date").get_ref<const std::string&>().empty());

  // The preview's body is the full body's first characters.
  const auto& short_body = p.at("body").get_ref<const std::string&>();
  const auto& long_body = f.at("body").get_ref<const std::string&>();
  check(core::count_code_points(short_body) <= mail::kPreviewBodyChars);
  check(core::starts_with(long_body, short_body));
  check(short_body.size() == long_body.size() ||
        core::count_code_points(short_body) == mail::kPreviewBodyChars);

  // Attachments only in the full form, numbered from "0" in order.
  check(p.at("attachments").is_array() && p.at("attachments").empty());
  const auto& attachments = f.at("attachments");
  check(attachments.is_array());
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    check(attachments[i].at("id") == std::to_string(i));
    check(attachments[i].at("filename").is_string() && attachments[i].at("contentType").is_string());
    check(attachments[i].at("size").is_number_unsigned());
  }
  return 0;
}
