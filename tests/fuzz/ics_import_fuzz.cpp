// The iCalendar import on any text: besides crashes, leaks and hangs it checks that every
// answer is an array of event objects that serialises (the calendar file is UTF-8), that a
// failure is one sentence, and that whatever the writer makes of an imported event is a text
// the import reads again without a syntax error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calendar/ics_export.hpp"
#include "calendar/ics_import.hpp"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the default zone, so that floating and all-day times meet more rules.
  std::string_view zone = "Europe/Berlin";
  if (!text.empty()) {
    static constexpr std::string_view kZones[] = {"Europe/Berlin", "UTC", "America/New_York", "", "Kein/Ort"};
    zone = kZones[static_cast<unsigned char>(text.front()) % 5];
    text.remove_prefix(1);
  }
  auto events = calendar_engine::parse_ics(text, zone);
  if (!events) {
    check(!events.error().empty() && events.error().back() == '.');
    return 0;
  }
  const nlohmann::json& list = events->get();
  check(list.is_array() && !list.empty() && list.size() <= calendar_engine::kMaxImportedEvents);
  (void)list.dump();
  for (const auto& event : list) {
    check(event.is_object() && event.contains("id") && event.contains("icalProperties"));
    auto written = calendar_engine::series_to_ics(event);
    if (!written) continue;
    auto again = calendar_engine::parse_ics(*written, zone);
    check(again.has_value() || again.error() != calendar_engine::kIcsBroken);
  }
  return 0;
}
