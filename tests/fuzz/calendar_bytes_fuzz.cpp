// One content of any kind through the scan's entry for decoded bytes: TNEF streams, Outlook
// item files, calendar text and attached mails, chosen by type, name and the bytes themselves.
// Besides crashes, leaks and hangs it checks that the scan's limits hold and everything it
// gives serialises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "invitations/inspect.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the content was announced; the rest is the content.
  static constexpr std::pair<const char*, const char*> kAnnounced[] = {
      {"application/octet-stream", ""},         {"application/ms-tnef", "winmail.dat"},
      {"application/vnd.ms-outlook", "x.msg"},  {"text/calendar", "x.ics"},
      {"message/rfc822", "x.eml"},              {"text/plain", ""}};
  std::size_t pick = 0;
  if (!bytes.empty()) {
    pick = static_cast<unsigned char>(bytes.front()) % std::size(kAnnounced);
    bytes.remove_prefix(1);
  }
  invitations::ScanState state;
  invitations::read_calendar_bytes(state, bytes, kAnnounced[pick].second, kAnnounced[pick].first, std::nullopt,
                                   std::nullopt, "Mailinhalt", 1);
  check(state.items.size() <= invitations::kMaxItems && state.issues.size() <= invitations::kMaxIssues);
  for (const auto& item : state.items) (void)item.get().dump();
  for (const auto& issue : state.issues) (void)issue.get().dump();
  return 0;
}
