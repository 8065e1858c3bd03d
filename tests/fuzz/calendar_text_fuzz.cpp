// The calendar text reader on any text: besides crashes, leaks and hangs it checks what the
// page relies on: the items and issues serialise (valid UTF-8), the limits hold, and every
// issue is one of the reader's own sentences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "invitations/calendar_text.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The first byte picks the part's method, so that the contradiction path is reached too.
  std::optional<std::string_view> method;
  std::string_view text = raw;
  if (!text.empty()) {
    const char pick = text.front();
    text.remove_prefix(1);
    if (pick % 3 == 1) method = "REQUEST";
    if (pick % 3 == 2) method = "cancel";
  }
  invitations::ScanState state;
  invitations::parse_calendar_text(state, invitations::decode_text(text, std::nullopt), "Mailinhalt", method);
  check(state.items.size() <= invitations::kMaxItems && state.issues.size() <= invitations::kMaxIssues);
  for (const auto& item : state.items) {
    (void)item.get().dump();
    check(item.get().at("attendees").size() <= invitations::kMaxAttendees);
    const auto& format = item.get().at("format");
    check(format == "ICS" || format == "VCS");
  }
  for (const auto& issue : state.issues) {
    const auto& message = issue.get().at("message");
    check(message == invitations::kCalendarSyntaxError || message == invitations::kNoCalendarRead ||
          message == invitations::kTooManyItems);
  }
  return 0;
}
