// The two writers of a remote source's mirrored events in the calendar file.
#include <nlohmann/json.hpp>

#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"

namespace calendar_remote {

namespace {

using nlohmann::json;

constexpr const char* kLocalChanged =
    "Der lokale Termin wurde während der Übertragung geändert. Beide Fassungen bleiben erhalten; bitte den "
    "Kalender aktualisieren.";

// An event that is no object, or whose sourceId is missing or not a string, belongs to no source,
// so replace_in keeps it.
bool belongs_to(const json& event, std::string_view source_id) {
  if (!event.is_object()) return false;
  const auto found = event.find("sourceId");
  return found != event.end() && found->is_string() && found->get_ref<const std::string&>() == source_id;
}

// Gives JSON null for a non-object or a missing id, so callers can compare ids of any type without
// checking first.
json id_of(const json& event) {
  if (!event.is_object()) return nullptr;
  const auto id = event.find("id");
  return id == event.end() ? json() : *id;
}

// Steps shared by both writers once the file lock is held and the stored array read.
core::Status replace_in(const core_state::AppState& state, json stored, std::string_view source_id,
                        const std::vector<core::json::Value>& events) {
  // Other events keep their stored order and the new ones follow: [local, A1, B1] with A2 fetched
  // for source A becomes [local, B1, A2]. An empty list just removes the source's events.
  json merged = json::array();
  for (json& event : stored)
    if (!belongs_to(event, source_id)) merged.push_back(std::move(event));
  for (const core::json::Value& event : events) merged.push_back(event.get());
  return core_api::write_events_held(state, core::json::Value(std::move(merged)));
}

}  // namespace

core::Status replace_source_events(const core_state::AppState& state, std::string_view source_id,
                                   const std::vector<core::json::Value>& events) {
  // Held until return, so the read, the merge and the write form one step under the lock.
  auto files = state.files_lock.lock();
  if (!files) return core::fail(core_api::kCalendarBusy);
  auto stored = core_api::read_events_held(state);
  // Stopping here keeps a failed read from being followed by a write that holds nothing but the
  // remote events.
  if (!stored) return core::fail(std::move(stored.error()));
  return replace_in(state, std::move(stored->get()), source_id, events);
}

core::Status store_saved_event(const core_state::AppState& state, std::string_view source_id,
                               const std::vector<core::json::Value>& events,
                               const std::optional<core::json::Value>& predecessor) {
  auto files = state.files_lock.lock();
  if (!files) return core::fail(core_api::kCalendarBusy);
  auto stored = core_api::read_events_held(state);
  if (!stored) return core::fail(std::move(stored.error()));
  json list = std::move(stored->get());
  if (predecessor) {
    const json id = id_of(predecessor->get());
    const auto first = std::find_if(list.begin(), list.end(), [&](const json& e) { return id_of(e) == id; });
    // The whole event is compared, not just its id: one changed field, or a deleted event, ends
    // the call before anything is written.
    if (first == list.end() || *first != predecessor->get()) return core::fail(kLocalChanged);
    json kept = json::array();
    // replace_in removes only events of source_id, so a predecessor that was local or came from
    // another source has to be dropped here. Every entry with its id goes, not just the first.
    for (json& event : list)
      if (id_of(event) != id) kept.push_back(std::move(event));
    list = std::move(kept);
  }
  return replace_in(state, std::move(list), source_id, events);
}

}  // namespace calendar_remote
