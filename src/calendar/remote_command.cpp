// The remote calendar operations: list, connect, sync, sync_all, rename, disconnect, save and
// delete. Each holds the cloud lock from start to answer.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "calendar/calendar_engine.hpp"
#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "calendar/ics_export.hpp"
#include "core/text.hpp"
#include "net/url.hpp"

namespace calendar_remote {

namespace {

using nlohmann::json;
using Value = core::json::Value;

constexpr const char* kSyncBusy = "Kalenderabgleich ist beschäftigt.";
constexpr const char* kNoId = "Kalenderkennung fehlt.";
constexpr const char* kNotFound = "Kalender nicht gefunden.";
constexpr const char* kUnknown = "Unbekannte Kalenderaktion.";
constexpr const char* kBadConnection = "Ungültige Kalenderverbindung.";
constexpr const char* kBadName = "Bitte einen Anzeigenamen mit höchstens 200 Zeichen eingeben.";
constexpr const char* kReadOnly = "Dieser abonnierte Kalender ist schreibgeschützt.";
constexpr const char* kBadMove = "Ungültige Übertragung eines Quiravelle-Termins.";
constexpr const char* kPredecessorMissing = "Der ursprüngliche Termin fehlt. Bitte den Kalender neu öffnen.";
constexpr const char* kNoUid = "Termin-ID fehlt.";
constexpr const char* kNotOnServer = "Termin ist nicht auf dem Server gespeichert.";
constexpr const char* kReloadFailed =
    "Der Kalenderanbieter hat die Änderung bestätigt, aber das Nachladen ist fehlgeschlagen. Bitte zuerst den "
    "Kalender aktualisieren; nicht erneut als neuen Termin anlegen.";
constexpr const char* kNoCalendar =
    "Diese Adresse ist kein Kalender. Bitte die Adresse des Kalenders selbst angeben.";
constexpr std::string_view kResourceType =
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/></d:prop></d:propfind>";
constexpr const char* kNotConfirmed =
    "Der Kalenderanbieter hat den Termin noch nicht beim Nachladen bestätigt. Bitte den Kalender aktualisieren.";

// The payload, read once: members an operation does not use are ignored, a payload that is no
// object has none.
struct Request {
  std::optional<std::string> id;
  std::optional<Value> source;  // present when the payload has `source`
  Value event;                  // null when absent
  // The id of an event in the local calendar that a save moves to the server; see write.
  std::optional<std::string> local_id;
  std::string zone = calendar_engine::kDefaultZone;
  std::string name;  // a non-string is the empty text
  Value payload;     // for the confirmation's zone
};

// Does not fail: a member of the wrong type counts as absent, and the operation that needs it
// reports what is missing.
Request read_request(const Value& payload) {
  Request request;
  request.payload = payload;
  const json& p = payload.get();
  if (!p.is_object()) return request;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = p.find(key);
    if (found == p.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  request.id = text("id");
  if (const auto found = p.find("source"); found != p.end()) request.source = Value(*found);
  if (const auto found = p.find("event"); found != p.end()) request.event = Value(*found);
  request.local_id = text("localId");
  // Without a text here the default zone stays.
  if (auto zone = text("timezone")) request.zone = std::move(*zone);
  request.name = text("name").value_or("");
  return request;
}

// The result points into `sources`, so the vector must outlive it and stay unchanged. Null means
// there is no such source.
const Source* find_source(const std::vector<Source>& sources, std::string_view id) {
  const auto found = std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.id == id; });
  return found == sources.end() ? nullptr : &*found;
}

// A stored password goes only to the server it was stored for.
bool same_server(const Source& stored, const Source& offered) {
  // The path is not compared, so another calendar of the same account on the same server matches.
  // An address that cannot be parsed matches nothing.
  if (stored.kind != offered.kind || stored.username != offered.username) return false;
  auto a = net::url::parse(stored.url);
  auto b = net::url::parse(offered.url);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

json object(const char* key, bool value) { return json{{key, value}}; }

core::Result<Value> list(const std::vector<Source>& sources) {
  json out = json::array();
  // The members are named one by one, which leaves the password out of the answer.
  for (const Source& s : sources)
    out.push_back({{"id", s.id}, {"name", s.name}, {"url", s.url}, {"kind", s.kind}, {"username", s.username}});
  return Value(std::move(out));
}

// A principal or the server root answers the calendar query with an empty multistatus, and a
// save there fails or lands in a stray collection; so a new connection asks what it is first.
// Sync trusts what the connect found.
core::Status require_calendar(const Source& source) {
  // Tells three failures apart: the request failed, the answer could not be read, or the address
  // answered but is no calendar.
  auto answer = send(source, "PROPFIND", std::nullopt, kResourceType, std::nullopt);
  if (!answer) return core::fail(std::move(answer.error()));
  auto calendar = is_calendar_collection(*answer);
  if (!calendar) return core::fail(std::move(calendar.error()));
  if (!*calendar) return core::fail(kNoCalendar);
  return core::ok();
}

// Everything that depends on the server comes first; nothing is stored until the events have been
// fetched.
core::Result<Value> connect(const core_state::AppState& state, const std::vector<Source>& sources,
                            const Request& request) {
  if (!request.source) return core::fail(kBadConnection);
  auto source = read_source(*request.source);
  if (!source) return core::fail(kBadConnection);
  // An empty password stands for the stored one of the source with the same id, so a connection
  // can be changed without typing it again. same_server decides whether it may be used for the
  // offered address.
  if (source->password.empty())
    if (const Source* stored = find_source(sources, source->id); stored && same_server(*stored, *source))
      source->password = stored->password;
  // Runs after the password is filled in, so that the source is judged as it will be used.
  if (auto valid = validate_source(*source); !valid) return core::fail(std::move(valid.error()));
  if (source->kind == "caldav")
    if (auto checked = require_calendar(*source); !checked) return core::fail(std::move(checked.error()));
  auto events = fetch_events(*source, request.zone);
  if (!events) return core::fail(std::move(events.error()));
  // The source is stored before its events. Should storing them fail, the source is already known
  // and a later sync can fetch them again.
  if (auto added = add_source_in_vault(state, *source); !added) return core::fail(std::move(added.error()));
  if (auto stored = replace_source_events(state, source->id, *events); !stored)
    return core::fail(std::move(stored.error()));
  return Value(object("connected", true));
}

// Replaces the mirrored events after a complete fetch; if that fails, the ones stored before are
// left as they were.
core::Status sync_one(const core_state::AppState& state, const Source& source, const std::string& zone) {
  auto events = fetch_events(source, zone);
  if (!events) return core::fail(std::move(events.error()));
  return replace_source_events(state, source.id, *events);
}

// A source that fails does not stop the others. The answer is a success even then, so the caller
// has to look into `failures`, which names each failed source with its error.
core::Result<Value> sync_all(const core_state::AppState& state, const std::vector<Source>& sources,
                             const Request& request) {
  json failures = json::array();
  for (const Source& source : sources)
    if (auto synced = sync_one(state, source, request.zone); !synced)
      failures.push_back({{"name", source.name}, {"error", synced.error()}});
  return Value(json{{"updated", true}, {"failures", std::move(failures)}});
}

core::Result<Value> rename(const core_state::AppState& state, const Source& source, const Request& request) {
  // A view into `request.name`. The checks and the stored name use the trimmed text, so a name of
  // nothing but blanks is refused.
  const std::string_view name = core::trim_white_space(request.name);
  if (name.empty() || name.size() > kMaxNameBytes || core::has_control_character(name)) return core::fail(kBadName);
  if (auto renamed = rename_source_in_vault(state, source.id, name); !renamed)
    return core::fail(std::move(renamed.error()));
  return Value(object("updated", true));
}

// The mirrored events go first: should the second step fail, the source stays connected and
// its next sync brings them back, instead of events of a source nothing touches again.
core::Result<Value> disconnect(const core_state::AppState& state, const Source& source) {
  if (auto cleared = replace_source_events(state, source.id, {}); !cleared)
    return core::fail(std::move(cleared.error()));
  if (auto removed = remove_source_in_vault(state, source.id); !removed)
    return core::fail(std::move(removed.error()));
  return Value(object("updated", true));
}

// Events mirrored from a source carry its id in `sourceId`; a missing or empty one marks an event
// of the local calendar.
bool is_local(const json& event) {
  const auto source = core::json::text_member(event, "sourceId");
  return !source || source->empty();
}

// Saves or deletes one event on the server, then reloads the source and stores what the server
// returned. An event with a `remoteHref` exists there already; one without is created. The local
// calendar is first changed in the last step, so a failure before it leaves the local events
// untouched.
core::Result<Value> write(const core_state::AppState& state, const Source& source, const Request& request,
                          bool saving) {
  if (source.kind != "caldav") return core::fail(kReadOnly);
  const json& event = request.event.get();
  // Checked before the network is used, for a delete as well.
  if (auto rules = calendar_engine::normalize_event(event); !rules) return core::fail(std::move(rules.error()));
  // An empty text counts as no address, so the code below has to test just one case.
  const std::optional<std::string> remote_href = [&]() -> std::optional<std::string> {
    auto href = core::json::text_member(event, "remoteHref");
    if (href && href->empty()) return std::nullopt;
    return href;
  }();

  std::optional<Value> predecessor;
  if (request.local_id) {
    // A move creates an event on the server, so it makes no sense for a delete or for an event
    // already stored there.
    if (!saving || remote_href) return core::fail(kBadMove);
    auto calendar = core_api::load_calendar(state);
    if (!calendar) return core::fail(std::move(calendar.error()));
    if (!calendar->get().is_array()) return core::fail(core_api::kCalendarUnreadable);
    // Both conditions matter: an event mirrored from a source could carry the same id and must not
    // be taken for the local one.
    for (const json& stored : calendar->get())
      if (core::json::text_member(stored, "id") == request.local_id && is_local(stored)) {
        predecessor = Value(stored);
        break;
      }
    // Fails before anything is sent, so the server gets no copy whose local original cannot be
    // found.
    if (!predecessor) return core::fail(kPredecessorMissing);
  }

  // An event without a UID is known by its id. The same text is looked for in the reloaded events
  // further down.
  std::optional<std::string> uid = core::json::text_member(event, "uid");
  if (!uid) uid = core::json::text_member(event, "id");
  if (!uid) return core::fail(kNoUid);
  // An existing event keeps its address; a new one gets an address derived from the source and the
  // UID.
  const std::string href = remote_href ? *remote_href : new_event_href(source, *uid);

  // The entity tag goes into a header: an empty one, or one with a control character, is
  // never sent.
  std::string precondition = "*";
  // An event already on the server is sent with the entity tag it was read with, which ties the
  // change to that version. A new one keeps "*".
  if (remote_href) {
    auto etag = core::json::text_member(event, "etag");
    if (!etag || etag->empty() || core::has_control_character(*etag)) return core::fail(kNoVersion);
    precondition = *etag;
  }

  if (!saving) {
    // Past this check a delete has an address, and its precondition is an entity tag, never "*".
    if (!remote_href) return core::fail(kNotOnServer);
    if (auto deleted = send(source, "DELETE", href, std::nullopt, precondition); !deleted)
      return core::fail(std::move(deleted.error()));
  } else {
    // Built before sending, so an event that cannot be written fails without a request. The text
    // is kept because the confirmation below compares against it.
    auto body = calendar_engine::series_to_ics(event);
    if (!body) return core::fail(std::move(body.error()));
    if (auto put = send(source, "PUT", href, *body, precondition); !put) {
      // An update reports its error at once. For a new event the server is asked for its copy, and
      // if that confirms the text, the code goes on as if the PUT had succeeded.
      if (remote_href) return core::fail(std::move(put.error()));
      // The server may have stored it before the answer was lost.
      const auto copy = send(source, "GET", href, std::nullopt, std::nullopt);
      if (!confirmed_by_server(copy, *body, request.payload)) return core::fail(std::move(put.error()));
    }
  }

  // The server has accepted the change by now, so a failed fetch gets its own message, which warns
  // against entering the event a second time.
  auto events = fetch_events(source, request.zone);
  if (!events) return core::fail(kReloadFailed);
  // A saved event must show up among the reloaded ones by its UID. Otherwise the function returns
  // before the local calendar is touched, and a moved event keeps its local original.
  if (saving) {
    const bool found = std::any_of(events->begin(), events->end(),
                                   [&](const Value& e) { return core::json::text_member(e.get(), "uid") == uid; });
    if (!found) return core::fail(kNotConfirmed);
  }
  // Takes the reloaded events and the local original in one call. For a delete `predecessor` is
  // empty, since a `localId` was refused above.
  if (auto stored = store_saved_event(state, source.id, *events, predecessor); !stored)
    return core::fail(std::move(stored.error()));
  return Value(object("updated", true));
}

}  // namespace

// Loads the sources once under the lock and passes the request to its operation. Failures come
// back as a message, and a lock that cannot be had is reported as busy.
core::Result<Value> command(const core_state::AppState& state, std::string_view operation, const Value& payload) {
  // The guard has to stay in scope until the function returns; ending it earlier would let another
  // operation change sources or events in between.
  auto cloud = state.cloud_lock.lock();
  if (!cloud) return core::fail(kSyncBusy);
  auto copied = stored_sources(state);
  if (!copied) return core::fail(std::move(copied.error()));
  std::vector<Source> sources = std::move(*copied);
  const Request request = read_request(payload);
  if (operation == "list") return list(sources);
  if (operation == "connect") return connect(state, sources, request);
  if (operation == "sync_all") return sync_all(state, sources, request);
  // The operations above work without an id, those below need one. An unknown operation without an
  // id therefore gets this message and not kUnknown.
  if (!request.id) return core::fail(kNoId);
  // Points into the local `sources`, which is not changed after this.
  const Source* source = find_source(sources, *request.id);
  if (!source) return core::fail(kNotFound);
  if (operation == "sync") {
    if (auto synced = sync_one(state, *source, request.zone); !synced) return core::fail(std::move(synced.error()));
    return Value(object("updated", true));
  }
  if (operation == "save") return write(state, *source, request, true);
  if (operation == "delete") return write(state, *source, request, false);
  if (operation == "rename") return rename(state, *source, request);
  if (operation == "disconnect") return disconnect(state, *source);
  return core::fail(kUnknown);
}

}  // namespace calendar_remote
