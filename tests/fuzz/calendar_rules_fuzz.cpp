// A recurring event as a calendar file may hold it: the rule text, the start, the zone and the
// period, one per line. The rule goes through the strict reader, the event through the event
// rules and the occurrence expansion. Besides crashes and leaks it checks that an answer keeps
// to its limits: at most 10,000 occurrences, each starting before the period's end.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/calendar_engine.hpp"

namespace {

// Up to five lines: rule, start, zone, from, to (missing ones take a sound value).
std::vector<std::string> lines(std::string_view input) {
  std::vector<std::string> out;
  while (out.size() < 5) {
    const std::size_t end = input.find('\n');
    out.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> field = lines(input);
  const std::string defaults[] = {"FREQ=DAILY", "2024-03-30T02:30", "Europe/Berlin", "2024-03-01T00:00:00Z",
                                  "2024-06-01T00:00:00Z"};
  for (std::size_t i = field.size(); i < 5; ++i) field.push_back(defaults[i]);

  (void)calendar_engine::parse_rule(field[0]);

  nlohmann::json event = nlohmann::json::object();
  event["title"] = "Fuzz";
  event["rrule"] = field[0];
  event["start"] = field[1];
  event["end"] = field[1];
  event["timezone"] = field[2];
  // Strings must be UTF-8 to be JSON; the calendar file could never hold anything else.
  try {
    (void)event.dump();
  } catch (const std::exception&) {
    return 0;
  }
  const core::json::Value events(nlohmann::json::array({event}));
  auto answer = calendar_engine::occurrences(events, field[3], field[4]);
  if (!answer) return 0;
  const nlohmann::json& result = answer->get();
  const auto to = calendar_engine::parse_rfc3339(field[4]);
  if (!to || result["events"].size() > calendar_engine::kMaxOccurrences) std::abort();
  for (const nlohmann::json& o : result["events"]) {
    const auto start = calendar_engine::parse_rfc3339(o["start"].get<std::string>());
    if (!start || *start >= *to) std::abort();
  }
  return 0;
}
