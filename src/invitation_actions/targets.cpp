// The calendars an invitation can go into. Only a calendar offered here can ever receive an
// invitation's event, so the actions compute the list again for the item they act on.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "calendar/calendar_file.hpp"
#include "calendar/calendar_preferences.hpp"
#include "calendar/calendar_remote.hpp"
#include "core/text.hpp"
#include "invitation_actions/invitation_actions.hpp"

namespace invitation_actions {

namespace {

using core::json::Value;
using nlohmann::json;

// A function-local static is built on first use and only once, even with several threads, so the
// lock exists whenever seam() is touched. Both users of seam() take this mutex first.
std::mutex& seam_mutex() {
  static std::mutex instance;
  return instance;
}
testing::Sources& seam() {
  static testing::Sources instance;
  return instance;
}

// Copies the replacement under the lock but calls it after the lock is released. A replacement
// that itself calls set_sources would otherwise block on the mutex this thread already holds, and
// a slow lookup would hold up other threads. An empty replacement means the remote calendars are
// asked.
core::Result<Value> sources_of(const core_state::AppState& state) {
  testing::Sources replaced;
  {
    std::lock_guard<std::mutex> held(seam_mutex());
    replaced = seam();
  }
  return replaced ? replaced(state) : calendar_remote::invitation_sources(state);
}

// Returns a copy, so a missing key and a stored null look the same to callers.
json member_or_null(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? json(nullptr) : *found;
}

// Same mailbox: equal after trimming, letters A to Z compared without case, other bytes exact.
bool same_mailbox(std::string_view a, std::string_view b) {
  return core::ascii_iequals(core::trim_white_space(a), core::trim_white_space(b));
}

// A blank user name matches nothing. Without that test it would equal an account whose email or
// username is blank too, and the calendar would wrongly count as belonging to the mailbox.
bool mailbox_match(const json& username, const mail::AccountConfig& account) {
  if (!username.is_string()) return false;
  const std::string& name = username.get_ref<const std::string&>();
  if (core::trim_white_space(name).empty()) return false;
  return same_mailbox(name, account.email) || same_mailbox(name, account.username);
}

bool is_uid(const json& event, std::string_view uid) {
  const auto found = event.find("uid");
  return found != event.end() && found->is_string() && found->get_ref<const std::string&>() == uid;
}

bool stored_in(const json& events, std::string_view uid, const json& id) {
  if (!events.is_array()) return false;
  for (const json& event : events) {
    if (!event.is_object() || !is_uid(event, uid)) continue;
    const auto source = event.find("sourceId");
    // The conditional yields a temporary in both branches; binding it to a const reference keeps
    // it alive to the end of the loop body. An event without `sourceId` thus compares as null.
    const json& value = source == event.end() ? json(nullptr) : *source;
    if (value == id) return true;
  }
  return false;
}

// The counterpart of stored_in for events that name no remote source: a `sourceId` that is absent,
// not a string or empty counts as local.
bool stored_locally(const json& events, std::string_view uid) {
  if (!events.is_array()) return false;
  for (const json& event : events) {
    if (!event.is_object() || !is_uid(event, uid)) continue;
    const auto source = event.find("sourceId");
    if (source == event.end() || !source->is_string() || source->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

bool is_true(const json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() && found->get<bool>();
}

// The one entry the rules settle on, or none.
const json* preselect(const json& calendars, const std::optional<std::string>& preferred) {
  // Each list holds pointers into `calendars`, and a rule below applies only when its list has
  // exactly one member. Two equally good candidates are left for the user to decide.
  std::vector<const json*> existing, existing_match, writable_match, primary_match;
  for (const json& entry : calendars) {
    const bool match = is_true(entry, "mailboxMatch");
    if (is_true(entry, "existing")) {
      existing.push_back(&entry);
      if (match) existing_match.push_back(&entry);
    }
    if (match && is_true(entry, "writable")) {
      writable_match.push_back(&entry);
      if (is_true(entry, "primary")) primary_match.push_back(&entry);
    }
  }
  if (existing_match.size() == 1) return existing_match.front();
  // Once the event is stored somewhere, the later rules are not reached. With two existing copies
  // and no single mailbox match the answer is none, because falling through to the preference
  // could pick a calendar that lacks the event.
  if (!existing.empty()) return existing.size() == 1 ? existing.front() : nullptr;
  // The stored preference counts only for a calendar of the same mailbox; otherwise it is ignored
  // and the primary and writable rules decide.
  if (preferred) {
    for (const json& entry : calendars)
      if (is_true(entry, "mailboxMatch") && member_or_null(entry, "id") == json(*preferred))
        return &entry;
  }
  if (primary_match.size() == 1) return primary_match.front();
  if (writable_match.size() == 1) return writable_match.front();
  // target_choices adds the local calendar to every list, so there a single entry means no remote
  // calendar qualified and the local one is chosen.
  if (calendars.size() == 1) return &calendars.front();
  return nullptr;
}

}  // namespace

Value target_candidates(const Value& sources, const mail::AccountConfig& account, std::string_view uid,
                        const Value& events) {
  json matching = json::array(), others = json::array();
  if (sources->is_array()) {
    for (const json& source : sources.get()) {
      if (!source.is_object()) continue;
      const json kind = member_or_null(source, "kind");
      if (kind != json("caldav")) continue;
      const json writable = member_or_null(source, "writable");
      // Only an explicit false removes a calendar. One with `writable` missing or null is still
      // offered, but preselect does not count it as writable.
      if (writable == json(false)) continue;
      const json id = member_or_null(source, "id");
      json entry = {{"id", id},
                    {"name", member_or_null(source, "name")},
                    {"mailboxMatch", mailbox_match(member_or_null(source, "username"), account)},
                    {"writable", writable},
                    {"primary", member_or_null(source, "primary")},
                    {"existing", stored_in(events.get(), uid, id)}};
      (entry["mailboxMatch"].get<bool>() ? matching : others).push_back(std::move(entry));
    }
  }
  // Calendars of the same mailbox come first, and both groups keep the order of the sources.
  for (json& entry : others) matching.push_back(std::move(entry));
  return Value(std::move(matching));
}

core::Result<Value> target_choices(const core_state::AppState& state, const mail::AccountConfig& account,
                                   std::string_view uid) {
  auto sources = sources_of(state);
  if (!sources) return core::fail(std::move(sources.error()));
  auto events = core_api::load_calendar(state);
  if (!events) return core::fail(std::move(events.error()));
  auto preference = calendar_preferences::store(state, Value(json::object()));
  if (!preference) return core::fail(std::move(preference.error()));
  std::optional<std::string> preferred;
  if (preference->get().is_object()) {
    const json id = member_or_null(preference->get(), "id");
    if (id.is_string()) preferred = id.get<std::string>();
  }

  json calendars = target_candidates(*sources, account, uid, *events).get();
  // This entry has no `writable` or `primary` and never matches the mailbox, so preselect can
  // reach it only as an existing copy or as the sole entry.
  calendars.push_back({{"id", kLocalId},
                       {"name", kLocalName},
                       {"mailboxMatch", false},
                       {"existing", stored_locally(events->get(), uid)}});
  // `selected` points at an element of `calendars`. The local entry must therefore be added before
  // this call, since a later push_back could move the elements.
  const json* selected = preselect(calendars, preferred);
  json answer = json::object();
  answer["selectedId"] = selected ? member_or_null(*selected, "id") : json(nullptr);
  answer["calendars"] = std::move(calendars);
  answer["accountEmail"] = account.email;
  return Value(std::move(answer));
}

// An explicit request wins and is returned as given, without being compared with `choices`.
// Otherwise the preselected id is used, and a null `selectedId` gives no value.
std::optional<std::string> chosen_calendar_id(const std::optional<std::string>& requested, const Value& choices) {
  if (requested) return requested;
  if (!choices->is_object()) return std::nullopt;
  const json selected = member_or_null(choices.get(), "selectedId");
  if (selected.is_string()) return selected.get<std::string>();
  return std::nullopt;
}

namespace testing {
// Passing an empty function restores the normal lookup.
void set_sources(Sources sources) {
  std::lock_guard<std::mutex> held(seam_mutex());
  seam() = std::move(sources);
}
}  // namespace testing

}  // namespace invitation_actions
