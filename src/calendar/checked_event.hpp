#pragma once
// The event rules' findings, kept for the occurrence expansion that runs them first.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "calendar/calendar_engine.hpp"

namespace calendar_engine {

struct CheckedEvent {
  Zone zone;
  ZonedTime start, end;
  bool all_day = false;
  std::optional<RecurrenceSet> recurrence;
};

core::Result<CheckedEvent> check_event(const nlohmann::json& event);

// "%Y-%m-%dT%H:%M" of a wall-clock time: the key form of `overrides`.
std::string local_key(LocalSeconds local);
// rfc3339_text with the zone's offset at that instant already known.
std::string rfc3339_text(Instant instant, std::int64_t offset);

// The JSON value true, and nothing else.
bool is_true(const nlohmann::json& event, const char* key);

}  // namespace calendar_engine
