#pragma once
// What the invitation cards of a message lead to: the calendars an invitation may go into,
// with a preselection when the choice is clear.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "records/account.hpp"
#include "state/core_state.hpp"

namespace invitation_actions {

inline constexpr const char* kLocalId = "local";
inline constexpr const char* kLocalName = "Quiravelle-Kalender (ohne CalDAV)";

// The CalDAV entries of the target list, from the connection descriptors of the probe: feeds
// and calendars reported read-only drop out; mailbox-matching ones first, each group in the
// vault's order. `events` is the calendar file's content (only `uid` and `sourceId` are read).
core::json::Value target_candidates(const core::json::Value& sources, const mail::AccountConfig& account,
                                    std::string_view uid, const core::json::Value& events);

// {calendars, selectedId, accountEmail}: the offered CalDAV calendars, the local one last.
core::Result<core::json::Value> target_choices(const core_state::AppState& state, const mail::AccountConfig& account,
                                               std::string_view uid);

// The page's explicit choice, else the preselection, else none.
std::optional<std::string> chosen_calendar_id(const std::optional<std::string>& requested,
                                              const core::json::Value& choices);

// --- events from invitations --------------------------------------------------------

// Same type and same value: integers only with integers, strings only with strings, byte for
// byte; two absent (null) values are equal.
bool same_value(const nlohmann::json& a, const nlohmann::json& b);

// The item's recurrence instance as a time text of the event's zone, when it has one.
std::optional<std::string> recurrence_id(const core::json::Value& item);

// The calendar event built from an invitation item, checked by the event rules.
core::Result<core::json::Value> invitation_to_event(const core::json::Value& item);

// Merges an event, or a cancellation {uid, sequence, recurrenceId}, into the events of one
// calendar ("local" or a connection id), matched by uid; the list is unchanged on failure.
core::Status merge_event(core::json::Value& events, const core::json::Value& incoming, bool cancel,
                         std::string_view target);
// merge_event with its refusal's kind: a missing series is gone, a newer stored state
// newer_stored.
core::FailingStatus merge_event_with_kind(core::json::Value& events, const core::json::Value& incoming, bool cancel,
                                          std::string_view target);
// Whether a merge refusal is one the store is certain to give as well, so that no reply goes out
// for it: a newer stored state or a missing series.
bool store_refuses_too(const core::Failure& refusal);

// The merge into calendar.json, or through the remote calendar's save.
core::Status store_event(const core_state::AppState& state, const core::json::Value& incoming, bool cancel,
                         std::string_view target);

// --- the actions ---------------------------------------------------------------------

// The item when it exists and its `uid` is the payload's `uid` (same type and same value).
std::optional<core::json::Value> matching_item(const std::optional<core::json::Value>& item,
                                               const core::json::Value& payload);

// Some attendee's `address` equals `address`, letters A to Z compared without case.
bool is_attendee(std::string_view address, const nlohmann::json& attendees);

// The first entry of `calendars` whose `id` is `id`.
std::optional<core::json::Value> find_choice(const core::json::Value& calendars, std::string_view id);

// targets, import, respond, cancel.
core::Result<core::json::Value> command(const core_state::AppState& state, const core::json::Value& payload);

namespace testing {
// Replaces the probe of the connections (null: the real one).
using Sources = std::function<core::Result<core::json::Value>(const core_state::AppState&)>;
void set_sources(Sources sources);
}  // namespace testing

}  // namespace invitation_actions
