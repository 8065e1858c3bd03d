// The operation router: narrows the state, reads the payload members each operation needs and
// hands them to the operation's service.
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "calendar/calendar_file.hpp"
#include "app/core_api.hpp"
#include "app/operations.hpp"
#include "assistant/ai.hpp"
#include "assistant/semantic_search.hpp"
#include "calendar/calendar_engine.hpp"
#include "calendar/calendar_preferences.hpp"
#include "calendar/calendar_remote.hpp"
#include "calendar/ics_import.hpp"
#include "invitation_actions/invitation_actions.hpp"
#include "app/view_state.hpp"
#include "knowledge/norvash_service.hpp"
#include "state/preferences.hpp"
#include "mail/addressbook.hpp"
#include "mail/outlook_auth.hpp"
#include "vault/envelope.hpp"

namespace core_api {

namespace {

using core_state::AppState;
using nlohmann::json;

// Answers a read of the shared preferences while the vault slot is empty.
constexpr const char* kReadLocked = "Bitte den App-Speicher entsperren.";
constexpr const char* kBadSharedPatch = "Ungültige gemeinsame Einstellungen.";
constexpr const char* kDefaultTimeZone = "Europe/Berlin";

// A value member, passed on as it is; null when absent.
Value value_member(const Value& payload, std::string_view key) {
  // After this an absent member and an explicit null look the same to the service. Operations that
  // must tell them apart call payload_member themselves, as profile_preferences does.
  const json* found = payload_member(payload, key);
  return found ? Value(*found) : Value();
}

// The success answer of operations that have nothing to report; a failure travels as an error
// instead, so null here means done.
Value null_value() { return Value(); }

// --- accounts -------------------------------------------------------------------------------

Answer account_status(const AppState& state, Value&) { return operations::account_status(state, operations::kRouterStatus); }

// Unlocks nothing: the account of the (narrowed) state, as the page would see it.
Answer account_unlock(const AppState& state, Value&) {
  auto account = state.account();
  if (!account) return core::fail(std::move(account.error()));
  return account->public_view();
}

Answer account_list(const AppState& state, Value&) { return operations::account_list(state); }

// The id is handed over as the unchecked result of string_arg, so a failed read reaches the
// service, which decides when to answer it. ai_request does the same with `mode` and
// ai_add_example with `text`.
Answer account_select(const AppState& state, Value& payload) {
  return operations::account_select(state, string_arg(payload, "id"));
}

// Unlike the command, this needs an unlocked vault: the router never creates one.
Answer account_connect(const AppState& state, Value& payload) {
  auto config = account_config_arg(payload);
  if (!config) return core::fail(std::move(config.error()));
  return operations::account_connect(state, *config, nullptr);
}

// --- assistant ------------------------------------------------------------------------------

// `config` read as the assistant settings record; a missing member fails like a bad one.
core::Result<ai::AiConfig> ai_config_arg(const Value& payload) {
  const json* config = payload_member(payload, "config");
  auto read = ai::read_config(core::json::from_value(config ? *config : json()));
  // The reader's own error is dropped; the page gets the field error for `config` whether the
  // member was missing or malformed.
  if (!read) return core::fail(invalid_field("config"));
  return read;
}

Answer ai_settings(const AppState& state, Value&) { return operations::ai_settings(state); }

// The names cross over: the operation called ai_preferences runs the function ai_status, while the
// operation called ai_status runs ai_settings above. Check the table at the end before renaming
// either.
Answer ai_preferences(const AppState& state, Value&) { return ai_status(state); }

Answer ai_configure(const AppState& state, Value& payload) {
  auto config = ai_config_arg(payload);
  if (!config) return core::fail(std::move(config.error()));
  if (auto stored = store_ai_config(state, *config); !stored) return core::fail(std::move(stored.error()));
  return null_value();
}

// `draft` and `instruction` are optional and fall back to empty text, and an absent `message`
// becomes null. Nothing is refused here, so the service has to judge all four members.
Answer ai_request(const AppState& state, Value& payload) {
  const operations::AiRequest request{string_arg(payload, "mode"), value_member(payload, "message"),
                                      core::json::text_member(payload.get(), "draft").value_or(""),
                                      core::json::text_member(payload.get(), "instruction").value_or("")};
  return operations::ai_request(state, request, operations::kRouterAiRequest);
}

// The whole payload goes on, because set_ai_enabled reads its own members from it. ai_managed_set
// passes its payload to update_writing_examples in the same way.
Answer ai_set_enabled(const AppState& state, Value& payload) {
  if (auto done = set_ai_enabled(state, payload); !done) return core::fail(std::move(done.error()));
  return null_value();
}

Answer ai_managed_set(const AppState& state, Value& payload) {
  if (auto done = update_writing_examples(state, payload); !done) return core::fail(std::move(done.error()));
  return null_value();
}

Answer ai_add_example(const AppState& state, Value& payload) {
  return operations::add_example(state, string_arg(payload, "text"));
}

// --- Microsoft sign-in ----------------------------------------------------------------------

Answer outlook_begin(const AppState& state, Value& payload) {
  // A missing `config` is given to the reader as JSON null, and any reader error is answered as
  // the field error for `config`, as in ai_config_arg.
  const json* config = payload_member(payload, "config");
  auto login = outlook_auth::read_login(core::json::from_value(config ? *config : json()));
  if (!login) return core::fail(invalid_field("config"));
  return outlook_auth::begin(state, *login);
}

// The router reads no app password: a vault this sign-in would create gets the empty one,
// which the vault refuses.
Answer outlook_poll(const AppState& state, Value& payload) {
  auto id = string_arg(payload, "loginId");
  if (!id) return core::fail(std::move(id.error()));
  return outlook_auth::poll(state, *id, core::Secret(""));
}

Answer outlook_cancel(const AppState& state, Value& payload) {
  auto id = string_arg(payload, "loginId");
  if (!id) return core::fail(std::move(id.error()));
  return outlook_auth::cancel(state, *id);
}

// --- mail and search ------------------------------------------------------------------------

Answer mail_request(const AppState& state, Value& payload) {
  // The envelope has two levels: `operation` names the mail action and the nested `payload` member
  // holds its arguments. A missing `operation` is answered before the service is called, whereas a
  // missing nested payload is passed on as null. semantic_request, addressbook and calendar_remote
  // read the same shape.
  auto operation = string_arg(payload, "operation");
  if (!operation) return core::fail(std::move(operation.error()));
  return operations::mail_request(state, std::move(*operation), value_member(payload, "payload"),
                                  operations::kRouterMail);
}

Answer semantic_request(const AppState& state, Value& payload) {
  auto operation = string_arg(payload, "operation");
  if (!operation) return core::fail(std::move(operation.error()));
  return core_api::semantic_command(state, *operation, value_member(payload, "payload"));
}

// --- knowledge service ----------------------------------------------------------------------

Answer nv_start(const AppState& state, Value& payload) {
  auto message = mail_input_arg(payload);
  if (!message) return core::fail(std::move(message.error()));
  return norvash_service::start(state, std::move(*message));
}

// `messageId` is optional: without one the service receives an empty optional rather than an
// error.
Answer nv_status(const AppState& state, Value& payload) {
  return norvash_service::status(state, core::json::text_member(payload.get(), "messageId"));
}

// `jobKey` is read before `operation`, so a payload lacking both is answered with the error for
// `jobKey`. The service is called only when both are present.
Answer nv_action(const AppState& state, Value& payload) {
  auto job_key = string_arg(payload, "jobKey");
  if (!job_key) return core::fail(std::move(job_key.error()));
  auto operation = string_arg(payload, "operation");
  if (!operation) return core::fail(std::move(operation.error()));
  return norvash_service::action(*job_key, *operation, value_member(payload, "payload"), state);
}

// With the vault locked this never succeeds: an existing vault must be unlocked first, and the
// empty password cannot create one.
Answer nv_configure(const AppState& state, Value& payload) {
  auto config = norvash_config_arg(payload);
  if (!config) return core::fail(std::move(config.error()));
  if (auto stored = norvash_service::configure(std::move(*config), "", state); !stored)
    return core::fail(std::move(stored.error()));
  return null_value();
}

// Both members are required and `folder` is checked first; the service sees neither until the id
// list has been read as well.
Answer nv_summaries(const AppState& state, Value& payload) {
  auto folder = string_arg(payload, "folder");
  if (!folder) return core::fail(std::move(folder.error()));
  auto ids = string_list_arg(payload, "ids");
  if (!ids) return core::fail(std::move(ids.error()));
  return norvash_service::summaries(*folder, *ids, state);
}

// --- address book, calendar, invitations ----------------------------------------------------

Answer addressbook(const AppState& state, Value& payload) {
  auto operation = string_arg(payload, "operation");
  if (!operation) return core::fail(std::move(operation.error()));
  // The name in front of "::" is looked up among namespaces and types, not functions, so this
  // function does not hide the namespace of the same name. calendar_remote and
  // calendar_preferences below depend on the same rule.
  return addressbook::command(state, *operation, value_member(payload, "payload"));
}

// The calendar operations' payloads, each read once here.
struct SaveCalendarRequest {
  Value events;  // null when absent: the check refuses it
};

SaveCalendarRequest read_save_calendar(const Value& payload) { return {value_member(payload, "events")}; }

// The calendar text and the time zone it is parsed with. The text is required; the zone falls back
// to kDefaultTimeZone when the payload gives none.
struct ImportCalendarRequest {
  std::string text;
  std::string timezone;
};

core::Result<ImportCalendarRequest> read_import_calendar(const Value& payload) {
  auto text = string_arg(payload, "text");
  if (!text) return core::fail(std::move(text.error()));
  return ImportCalendarRequest{std::move(*text), core::json::text_member(payload.get(), "timezone").value_or(kDefaultTimeZone)};
}

// Both bounds stay text: reading checks that they are there, and the calendar engine receives them
// unparsed.
struct OccurrencesRequest {
  std::string from, to;
};

core::Result<OccurrencesRequest> read_occurrences(const Value& payload) {
  auto from = string_arg(payload, "from");
  if (!from) return core::fail(std::move(from.error()));
  auto to = string_arg(payload, "to");
  if (!to) return core::fail(std::move(to.error()));
  return OccurrencesRequest{std::move(*from), std::move(*to)};
}

Answer calendar_load(const AppState& state, Value&) { return load_calendar(state); }

Answer calendar_save(const AppState& state, Value& payload) {
  const SaveCalendarRequest request = read_save_calendar(payload);
  return save_calendar(state, request.events);
}

// Parsing finishes before anything is saved, so text that cannot be parsed returns its error
// without reaching save_calendar_file.
Answer calendar_import(const AppState& state, Value& payload) {
  auto request = read_import_calendar(payload);
  if (!request) return core::fail(std::move(request.error()));
  auto events = calendar_engine::parse_ics(request->text, request->timezone);
  if (!events) return core::fail(std::move(events.error()));
  return save_calendar_file(state, std::move(*events));
}

// The calendar is loaded before a bad period is answered.
Answer calendar_occurrences(const AppState& state, Value& payload) {
  // The result is only kept here and tested after the load. With a missing `from` and a calendar
  // that cannot be loaded, the answer is the calendar's error.
  auto request = read_occurrences(payload);
  auto calendar = load_calendar(state);
  if (!calendar) return core::fail(std::move(calendar.error()));
  if (!request) return core::fail(std::move(request.error()));
  return calendar_engine::occurrences(*calendar, request->from, request->to);
}

Answer calendar_remote(const AppState& state, Value& payload) {
  auto operation = string_arg(payload, "operation");
  if (!operation) return core::fail(std::move(operation.error()));
  return calendar_remote::command(state, *operation, value_member(payload, "payload"));
}

// Unlike calendar_remote, this passes the whole payload, not a nested member, so the settings sit
// at the top level next to a possible `accountId`.
Answer calendar_preferences(const AppState& state, Value& payload) {
  return calendar_preferences::store(state, payload);
}

// There is no `operation` member at this level; the service gets the nested payload alone, null
// when it is absent.
Answer invitation_action(const AppState& state, Value& payload) {
  return invitation_actions::command(state, value_member(payload, "payload"));
}

// --- preferences and views ------------------------------------------------------------------

Answer preferences_load(const AppState& state, Value&) {
  auto prefs = preferences::load(state);
  if (!prefs) return core::fail(std::move(prefs.error()));
  return preferences::to_value(*prefs);
}

// A missing `preferences` member is not refused here but reaches the service as null.
Answer preferences_save(const AppState& state, Value& payload) {
  return preferences::save(state, value_member(payload, "preferences"));
}

// Copies every value, so the object stays usable after the vault lock is gone. An empty map gives
// {} and not null, because the result starts out as an object.
json shared_object(const std::map<std::string, Value>& members) {
  json object = json::object();
  for (const auto& [key, value] : members) object[key] = value.get();
  return object;
}

// Without `patch` it reads; with one (null included) it merges the checked patch into the
// stored object, leaving members the patch does not name as they were.
Answer profile_preferences(const AppState& state, Value& payload) {
  // The pointer tells an absent patch from a null one, which value_member would blur: {} reads,
  // while {"patch": null} is taken as a change.
  const json* patch = payload_member(payload, "patch");
  if (!patch) {
    // The guard must live until the return value has been built: slot refers into the guarded
    // data, and shared_object copies from it under the lock.
    auto guard = state.vault.lock();
    if (!guard) return core::fail(core_state::kVaultPoisoned);
    const auto& slot = **guard;
    if (!slot) return core::fail(kReadLocked);
    return Value(shared_object(slot->data.ui_preferences));
  }
  // A null patch ends here, since it is present but not an object.
  if (!patch->is_object()) return core::fail(kBadSharedPatch);
  // The whole patch is checked before the first member is stored, so a refused patch changes
  // nothing.
  if (auto valid = preferences::validate_shared(Value(*patch)); !valid) return core::fail(std::move(valid.error()));
  return vault::mutate(state.vault, state.data_dir, [&](vault::Data& data) -> Answer {
    // With {a: 1, b: 2} stored, the patch {b: 3, c: 4} leaves {a: 1, b: 3, c: 4}. The merge is one
    // level deep: a nested object replaces the stored one entirely. Nothing is erased, and a null
    // that passes the check is stored as null.
    for (const auto& [key, value] : patch->items()) data.ui_preferences[key] = Value(value);
    // Answers the complete merged object rather than the patch, so the caller needs no second
    // read.
    return Value(shared_object(data.ui_preferences));
  });
}

// Needs a name of its own: if it were called mail_view, the unqualified call would find this
// function itself first.
Answer mail_view_operation(const AppState& state, Value& payload) { return mail_view(state, payload); }

// --- the table ------------------------------------------------------------------------------

using Operation = Answer (*)(const AppState&, Value&);

// Plain function pointers and views of string literals let the table be built at compile time. All
// operations must share the one signature, which is why some leave the payload unnamed.
struct Entry {
  std::string_view name;
  Operation run;
};

// Keep the size equal to the number of rows. One row too many does not compile, but a row too few
// leaves an entry with an empty name and a null function, which a call with an empty name would
// then match and run. The order of rows has no effect, as the names are distinct.
constexpr std::array<Entry, 34> kOperations{{
    {"account_status", account_status},
    {"account_unlock", account_unlock},
    {"account_list", account_list},
    {"account_select", account_select},
    {"account_connect", account_connect},
    {"ai_status", ai_settings},
    {"ai_preferences", ai_preferences},
    {"ai_configure", ai_configure},
    {"ai_request", ai_request},
    {"ai_set_enabled", ai_set_enabled},
    {"ai_managed_set", ai_managed_set},
    {"ai_add_example", ai_add_example},
    {"outlook_begin", outlook_begin},
    {"outlook_poll", outlook_poll},
    {"outlook_cancel", outlook_cancel},
    {"mail_request", mail_request},
    {"semantic_request", semantic_request},
    {"nv_start", nv_start},
    {"nv_status", nv_status},
    {"nv_action", nv_action},
    {"nv_configure", nv_configure},
    {"nv_summaries", nv_summaries},
    {"addressbook", addressbook},
    {"calendar_load", calendar_load},
    {"calendar_save", calendar_save},
    {"calendar_import", calendar_import},
    {"calendar_occurrences", calendar_occurrences},
    {"calendar_remote", calendar_remote},
    {"calendar_preferences", calendar_preferences},
    {"invitation_action", invitation_action},
    {"preferences_load", preferences_load},
    {"preferences_save", preferences_save},
    {"profile_preferences", profile_preferences},
    {"mail_view", mail_view_operation},
}};

}  // namespace

// The payload is taken by value, so operations get a mutable reference to this call's own copy.
Answer command(const AppState& state, std::string_view name, Value payload) {
  // Only a string narrows; a narrowing failure wins over an unknown name.
  std::optional<std::string> account_id;
  // {"accountId": 7} or a null id is ignored, not refused: account_id stays empty and scoped is
  // called without an account.
  if (const json* id = payload_member(payload, "accountId"); id && id->is_string()) account_id = id->get<std::string>();
  // The narrowed state is local to this call, so an operation must not keep a reference to it
  // after returning.
  auto narrowed = state.scoped(account_id);
  if (!narrowed) return core::fail(std::move(narrowed.error()));
  // Names are compared exactly, with case, and the first match ends the search; its answer is
  // returned unchanged, errors included.
  for (const Entry& entry : kOperations)
    if (entry.name == name) return entry.run(*narrowed, payload);
  return core::fail(kNotInWebApp);
}

}  // namespace core_api
