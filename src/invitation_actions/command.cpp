// The invitation cards' actions: the target list, import, an answer sent as an iTIP REPLY and
// stored, and a cancellation. The page's copy of the message is never trusted: every changing
// action fetches it again and checks the item it acts on.
#include <nlohmann/json.hpp>

#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "calendar/ics_export.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "invitation_actions/invitation_actions.hpp"
#include "mail/executor.hpp"
#include "mail/incoming.hpp"
#include "mail/token_refresh.hpp"
#include "records/mail_request.hpp"
#include "state/preferences.hpp"

namespace invitation_actions {

namespace {

using core::json::Value;
using nlohmann::json;

constexpr const char* kNoInvitation = "Einladung fehlt.";
constexpr const char* kChanged = "Die Einladung hat sich geändert. Bitte neu öffnen.";
constexpr const char* kRange =
    "Änderungen dieser und aller folgenden Wiederholungen bitte beim Organisator als neue Serie anfordern.";
constexpr const char* kChooseCalendar = "Bitte einen Zielkalender für diese Einladung auswählen.";
constexpr const char* kUnavailable = "Der gewählte Kalender ist nicht mehr verfügbar oder schreibgeschützt.";
constexpr const char* kUnknownAction = "Unbekannte Einladungsaktion.";
constexpr const char* kNoResponse = "Antwort fehlt.";
constexpr const char* kNoOrganizer = "Die Einladung enthält keine Organisatoradresse.";
constexpr const char* kNotAttendee = "Deine Absenderadresse ist nicht als Teilnehmer dieser Einladung eingetragen.";
constexpr const char* kBadResponse = "Ungültige Antwort.";

using core::json::member_or_null;

// The request, read once.
struct Request {
  std::optional<std::string> operation;
  // Kept as raw JSON, not text, because matching_item compares type as well as value: a uid sent
  // as the number 1 does not match an item whose uid is the text "1".
  json uid;
  // Handed on to the mail floor, which answers for a value that is no text (absent here).
  std::optional<std::string> folder, id;
  // Still unchecked here; index_of turns it into a position, and act compares that with the size
  // of the fetched item list.
  json index;
  std::optional<std::string> calendar_id;  // absent when missing, not a string or empty
  json response;
  std::optional<std::string> idempotency_key;  // as folder and id
};

Request read_request(const json& payload) {
  Request r;
  r.operation = core::json::text_member(payload, "operation");
  r.uid = member_or_null(payload, "uid");
  r.folder = core::json::text_member(payload, "folder");
  r.id = core::json::text_member(payload, "id");
  r.index = member_or_null(payload, "index");
  const json& calendar = member_or_null(payload, "calendarId");
  // An empty text counts as no choice, so chosen_calendar_id sees an absent value and can fall
  // back to the preselection.
  if (calendar.is_string() && !calendar.get_ref<const std::string&>().empty()) r.calendar_id = calendar.get<std::string>();
  r.response = member_or_null(payload, "response");
  r.idempotency_key = core::json::text_member(payload, "idempotencyKey");
  return r;
}

// A uid that is no text becomes an empty text here; this form is only for the target list, while
// the check of the item compares the raw value.
std::string uid_text(const json& uid) { return uid.is_string() ? uid.get<std::string>() : std::string(); }

// Accepts both integer forms the JSON library keeps, since a non-negative number may be held as
// signed or unsigned. A value such as -1, 2.0 or "2" gives nothing, which act answers with
// kNoInvitation. There is no upper bound here.
std::optional<std::size_t> index_of(const json& index) {
  if (index.is_number_unsigned()) return index.get<std::uint64_t>();
  if (index.is_number_integer() && index.get<std::int64_t>() >= 0) return index.get<std::int64_t>();
  return std::nullopt;
}

// C0 and C1 control characters become a blank, so a title cannot add header lines.
std::string subject_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The start of the current character is remembered, because the decoder moves pos and the
    // original bytes are copied from that start.
    const std::size_t before = pos;
    const auto c = core::next_code_point(text, pos);
    if (!c) {
      // A byte that does not decode is copied as it is and the scan resumes one byte later, so the
      // loop moves forward on broken text too.
      out.push_back(text[before]);
      pos = before + 1;
      continue;
    }
    // The upper range covers 0x7F to 0x9F; 0xA0 and above is kept. A title "A", line feed, "B"
    // becomes "A B", while a multi-byte letter is copied with all its bytes.
    if (*c < 0x20 || (*c >= 0x7F && *c < 0xA0)) out.push_back(' ');
    else out.append(text.substr(before, pos - before));
  }
  return out;
}

// The comparison is exact, so "accepted" in small letters gives null. send_reply turns null into
// kBadResponse before anything is mailed.
const char* label_of(std::string_view response) {
  if (response == "ACCEPTED") return "Zusage";
  if (response == "TENTATIVE") return "Vorläufige Zusage";
  if (response == "DECLINED") return "Absage";
  return nullptr;
}

// The two outcomes carry different keys: a cancellation has only "cancelled", an import or answer
// has "saved" and "responded". The calendar id and name are added to both.
json answer_of(const json& choice, std::string_view calendar, bool cancelled, bool responded) {
  json out = json::object();
  if (cancelled) out["cancelled"] = true;
  else {
    out["saved"] = true;
    out["responded"] = responded;
  }
  out["calendar"] = std::string(calendar);
  out["calendarName"] = member_or_null(choice, "name");
  return out;
}

// The event as the store will get it once the reply went out.
json answered(json event, const std::string& response) {
  // A declined event is also marked as cancelled. For a single occurrence the merge reads that
  // mark and stores a null exception instead of the changed times; for a whole event the mark is
  // stored with it.
  event["response"] = response;
  event["cancelled"] = response == "DECLINED";
  return event;
}

// The refusals the store is certain to give, found before a reply confirms the invitation:
// a newer stored state, a missing series, and a merged calendar the calendar's checks refuse
// (a title too long, for one). The stored events passed those checks when they were written.
core::Status certain_refusal(const core_state::AppState& state, const Value& event, std::string_view calendar) {
  auto current = core_api::load_calendar(state);
  if (!current || !current->get().is_array()) return core::ok();  // the store answers that itself
  // The trial merge works on a copy that is dropped afterwards. Nothing is written here;
  // store_event loads and merges again once the reply is out.
  Value copy = *current;
  if (auto merged = merge_event_with_kind(copy, event, false, calendar); !merged) {
    // Only refusals that store_refuses_too names block the reply. Any other one passes as ok and
    // is left to the real store.
    if (store_refuses_too(merged.error())) return core::fail(std::move(merged.error().sentence));
    return core::ok();
  }
  // Checks the whole merged list, not just the new event, so it judges the state the calendar
  // would have after the merge.
  return core_api::validate_event(copy);
}

// Every check comes before the mail goes out, because a sent reply cannot be taken back: response,
// organizer, attendee, ICS text, label, trial merge, preferences and mail folder. The event is
// changed only after the send succeeded, so a failure leaves it as the caller passed it.
core::Status send_reply(const core_state::AppState& state, const mail::AccountConfig& account, const Request& request,
                        const json& item, json& event, std::string_view calendar) {
  if (!request.response.is_string()) return core::fail(kNoResponse);
  const std::string& response = request.response.get_ref<const std::string&>();
  const json& organizer = member_or_null(member_or_null(item, "organizer"), "address");
  if (!organizer.is_string()) return core::fail(kNoOrganizer);
  const json& attendees = member_or_null(item, "attendees");
  // The reply speaks for the account's own address, so that address has to be among the attendees
  // of the freshly fetched item; the page's data plays no part in this.
  if (!attendees.is_array() || !is_attendee(account.email, attendees)) return core::fail(kNotAttendee);
  auto ics = calendar_engine::series_to_ics(event, std::string_view("REPLY"),
                                            calendar_engine::Reply{account.email, response});
  if (!ics) return core::fail(std::move(ics.error()));
  const char* label = label_of(response);
  if (!label) return core::fail(kBadResponse);
  // The trial uses the event with the answer already set, as that is what act stores later.
  // Testing the plain event would miss the different merge of a declined occurrence.
  if (auto refused = certain_refusal(state, Value(answered(event, response)), calendar); !refused) return refused;
  auto prefs = preferences::load(state);
  if (!prefs) return core::fail(std::move(prefs.error()));
  const json& title = member_or_null(event, "title");
  // ACCEPTED with the title "Team" gives "Zusage: Team". A title that is no text is replaced by
  // "Termin".
  const std::string subject = std::string(label) + ": " + subject_text(title.is_string() ? title.get<std::string>() : "Termin");
  const mail_records::SendRequest reply{
      .to = organizer.get<std::string>(),
      .subject = subject,
      .body = std::string(label) + " von " + account.name + ".",
      .attachments = {{"Antwort.ics", "text/calendar; method=REPLY; charset=utf-8", core::crypto::base64_encode(*ics)}},
      .idempotency_key = request.idempotency_key,
      .store_sent_copy = prefs->sent_copy};
  auto dir = state.mail_dir();
  if (!dir) return core::fail(std::move(dir.error()));
  // The last step that can fail in this method. After it the organizer has the answer, even if
  // store_event then fails in act.
  if (auto sent = mail::request_with_cache(account, "send", mail_records::to_value(reply), *dir); !sent)
    return core::fail(std::move(sent.error()));
  // Writes the answer into the caller's event, which act passes to store_event next.
  event = answered(std::move(event), response);
  return core::ok();
}

core::Result<Value> act(const core_state::AppState& state, const Request& request) {
  // The lock object lives until act returns, so fetching, replying and storing all happen while it
  // is held. Taking it later would let another mail action run between the check of the item and
  // the reply.
  auto mail_lock = state.mail_lock.lock();
  if (!mail_lock) return core::fail(incoming::kMailBusy);
  auto account = outlook_auth::refresh(state);
  if (!account) return core::fail(std::move(account.error()));
  auto dir = state.mail_dir();
  if (!dir) return core::fail(std::move(dir.error()));
  const mail_records::PassedGetRequest get{request.folder, request.id};
  auto message = mail::request_with_cache(*account, "get", mail_records::to_value(get), *dir);
  if (!message) return core::fail(std::move(message.error()));
  const std::optional<std::size_t> index = index_of(request.index);
  if (!index) return core::fail(kNoInvitation);
  const json& items = member_or_null(member_or_null(message->get(), "calendar"), "items");
  std::optional<Value> found;
  // An index past the end leaves found empty, which matching_item passes on, so the user is told
  // that the invitation changed. With two items, index 2 ends this way.
  if (items.is_array() && *index < items.size()) found = Value(items[*index]);
  // The position alone is not enough: if the message now holds another item at that index, the uid
  // differs and the action stops.
  const std::optional<Value> item = matching_item(found, Value(json{{"uid", request.uid}}));
  if (!item) return core::fail(kChanged);
  const json& range = member_or_null(member_or_null(item->get(), "recurrence"), "range");
  // An item that covers an occurrence and those after it is refused for import, answer and
  // cancellation alike, as the merge knows only whole series and single occurrences.
  if (range.is_string() && !range.get_ref<const std::string&>().empty()) return core::fail(kRange);

  auto choices = target_choices(state, *account, uid_text(member_or_null(item->get(), "uid")));
  if (!choices) return core::fail(std::move(choices.error()));
  // The list is built anew from the item's own uid, not from the request, and the page's calendar
  // id must be found in it below.
  const std::optional<std::string> calendar = chosen_calendar_id(request.calendar_id, *choices);
  if (!calendar) return core::fail(kChooseCalendar);
  const std::optional<Value> choice = find_choice(Value(member_or_null(choices->get(), "calendars")), *calendar);
  if (!choice) return core::fail(kUnavailable);
  // A remote calendar is synced before anything is sent or stored, so a connection that fails here
  // ends the action with no reply out. The local calendar has nothing to sync.
  if (*calendar != kLocalId) {
    auto synced = calendar_remote::command(state, "sync", Value(json{{"id", *calendar}}));
    if (!synced) return core::fail(std::move(synced.error()));
  }

  // Both the request and the fetched item must say cancel. A cancel request for an ordinary
  // invitation goes on below and ends at kUnknownAction, unless building the event fails first.
  if (request.operation == "cancel" && member_or_null(item->get(), "kind") == json("cancel")) {
    const auto instance = recurrence_id(*item);
    // A cancellation needs only these three values for the merge. A null recurrenceId cancels the
    // whole series, a time text only that occurrence.
    const json record = {{"uid", member_or_null(item->get(), "uid")},
                         {"sequence", member_or_null(item->get(), "sequence")},
                         {"recurrenceId", instance ? json(*instance) : json(nullptr)}};
    if (auto stored = store_event(state, Value(record), true, *calendar); !stored)
      return core::fail(std::move(stored.error()));
    return Value(answer_of(choice->get(), *calendar, true, false));
  }
  // Built and checked before the reply, so an invitation that gives no valid event is neither
  // answered nor stored.
  auto built = invitation_to_event(*item);
  if (!built) return core::fail(std::move(built.error()));
  json event = built->get();
  const bool respond = request.operation == "respond";
  if (!respond && request.operation != "import") return core::fail(kUnknownAction);
  if (respond) {
    // On success event comes back with the answer in it; the store below must therefore stay after
    // this call.
    if (auto replied = send_reply(state, *account, request, item->get(), event, *calendar); !replied)
      return core::fail(std::move(replied.error()));
  }
  if (auto stored = store_event(state, Value(event), false, *calendar); !stored)
    return core::fail(std::move(stored.error()));
  return Value(answer_of(choice->get(), *calendar, false, respond));
}

}  // namespace

bool store_refuses_too(const core::Failure& refusal) {
  return refusal.kind == core::Kind::newer_stored || refusal.kind == core::Kind::gone;
}

// The result is the fetched item itself, never the payload, so later steps work on the message's
// data. Two missing uids count as equal here.
std::optional<Value> matching_item(const std::optional<Value>& item, const Value& payload) {
  if (!item) return std::nullopt;
  if (!same_value(member_or_null(item->get(), "uid"), member_or_null(payload.get(), "uid"))) return std::nullopt;
  return item;
}

bool is_attendee(std::string_view address, const json& attendees) {
  if (!attendees.is_array()) return false;
  for (const json& attendee : attendees) {
    const json& own = member_or_null(attendee, "address");
    // An attendee without a text address is passed over instead of ending the search.
    if (own.is_string() && core::ascii_iequals(own.get_ref<const std::string&>(), address)) return true;
  }
  return false;
}

std::optional<Value> find_choice(const Value& calendars, std::string_view id) {
  if (!calendars->is_array()) return std::nullopt;
  // Entries that are no objects are skipped, and the first match wins if an id occurs twice. An id
  // held as a number does not match its text form.
  for (const json& entry : calendars.get())
    if (entry.is_object() && member_or_null(entry, "id") == json(std::string(id))) return Value(entry);
  return std::nullopt;
}

core::Result<Value> command(const core_state::AppState& state, const Value& payload) {
  const Request request = read_request(payload.get());
  // Listing the targets changes nothing, so it needs neither the mail lock nor a fetch of the
  // message. Everything else, unknown or missing operations included, goes to act, which tells
  // them apart late.
  if (request.operation == "targets") {
    auto account = state.account();
    if (!account) return core::fail(std::move(account.error()));
    return target_choices(state, *account, uid_text(request.uid));
  }
  return act(state, request);
}

}  // namespace invitation_actions
