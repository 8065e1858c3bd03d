// Invitation items as calendar events, and their merge by uid, calendar and sequence.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "calendar/calendar_file.hpp"
#include "core/crypto.hpp"
#include "invitation_actions/invitation_actions.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

// Both sentences are compared with the merge's error text character by character, so a reworded
// message has to change here too. This one is expected when a cancellation finds nothing to
// cancel, or an occurrence finds no series, in the calendar being merged into.
constexpr const char* kNoSeries =
    "Der zugehörige Termin fehlt in diesem Kalender. Bitte zuerst die ursprüngliche Einladung übernehmen.";
// Expected when the incoming sequence is lower than the stored one; an equal sequence is accepted.
constexpr const char* kNewer = "Ein neuerer Terminstand ist bereits gespeichert.";

// Builds the time object an invitation carries. The value is passed on as written, so callers can
// supply a bare date, a time ending in Z, the compact form, or a comma-separated list.
json at(const std::string& value, const std::string& zone = "Europe/Berlin", bool all_day = false) {
  return {{"value", value}, {"timezone", zone}, {"allDay", all_day}};
}

// A complete, valid request that each test bends through `changes`, so a row names just what
// differs from it.
json item(const json& changes = json::object()) {
  json i = {{"kind", "request"},
            {"uid", "serie@example.org"},
            {"title", "Planung"},
            {"start", at("2025-03-01T09:30:00")},
            {"end", at("2025-03-01T10:00:00")},
            {"duration", ""},
            {"location", "Raum 1"},
            {"description", "Bitte vorbereiten"},
            {"sequence", 0},
            {"organizer", {{"address", "chef@example.org"}}},
            {"attendees", json::array({{{"address", "max@example.org"}}})},
            {"recurrence",
             {{"rule", ""}, {"instance", nullptr}, {"excluded", json::array()}, {"dates", json::array()},
              {"range", ""}, {"recurring", false}}}};
  // Replaces whole top-level keys and does not merge nested objects. A row that gives `recurrence`
  // with only `instance` therefore drops `rule`, `excluded`, `dates` and the rest, and the
  // conversion has to cope without them. A null value stays in the item as a null key.
  for (const auto& [key, value] : changes.items()) i[key] = value;
  return i;
}

json event_of(const json& i) {
  auto event = invitation_actions::invitation_to_event(Value(i));
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. On failure the caller gets a null json and carries on.
  EXPECT_TRUE(event) << event.error();
  return event ? event->get() : json();
}

TEST(InvitationEvent, Built) {
  const json e = event_of(item());
  // Compared as a whole object, so an additional key fails the test as surely as a missing one: a
  // plain event has no `recurrenceId`, `cancelled` or `sourceId`. The id is the SHA-256 of the
  // uid, which gives the same uid the same id on each import. Seconds are cut from the times.
  const json expected = {{"id", core::crypto::sha256_hex("serie@example.org")},
                         {"uid", "serie@example.org"},
                         {"title", "Planung"},
                         {"start", "2025-03-01T09:30"},
                         {"end", "2025-03-01T10:00"},
                         {"timezone", "Europe/Berlin"},
                         {"allDay", false},
                         {"location", "Raum 1"},
                         {"notes", "Bitte vorbereiten"},
                         {"rrule", ""},
                         {"sequence", 0},
                         {"organizer", "chef@example.org"},
                         {"color", "blue"},
                         {"exdates", json::array()},
                         {"rdates", json::array()}};
  EXPECT_EQ(e, expected);
}

TEST(InvitationEvent, TimesTitlesAndDurations) {
  // Each row changes the base item and checks one key of the result. With no end, the duration
  // counts from 09:30, so PT90M gives 11:00; a signed, unreadable or overlong duration falls back
  // to the one-hour default, 10:30. An all-day event without an end runs to the next midnight. For
  // the excluded dates, 04:30 in New York on 29 March is 08:30 UTC, as summer time has begun there
  // but not yet in Berlin, and so becomes 09:30.
  struct Row {
    const char* what;
    json changes;
    const char* key;
    json expected;
  } rows[] = {
      {"all-day without end", {{"start", at("2025-03-01", "", true)}, {"end", nullptr}}, "end", "2025-03-02T00:00"},
      {"all-day start", {{"start", at("2025-03-01", "", true)}, {"end", nullptr}}, "start", "2025-03-01T00:00"},
      {"no end: one hour", {{"end", nullptr}}, "end", "2025-03-01T10:30"},
      {"UTC start keeps its minutes and zone", {{"start", at("2025-03-01T09:30:00Z", "UTC")}, {"end", nullptr}},
       "start", "2025-03-01T09:30"},
      {"UTC zone", {{"start", at("2025-03-01T09:30:00Z", "UTC")}, {"end", nullptr}}, "timezone", "UTC"},
      {"no zone: Berlin", {{"start", at("2025-03-01T09:30:00", "")}}, "timezone", "Europe/Berlin"},
      {"duration PT90M", {{"end", nullptr}, {"duration", "PT90M"}}, "end", "2025-03-01T11:00"},
      {"a signed duration", {{"end", nullptr}, {"duration", "-PT1H"}}, "end", "2025-03-01T10:30"},
      {"an unreadable duration", {{"end", nullptr}, {"duration", "x"}}, "end", "2025-03-01T10:30"},
      {"a duration over 732 days", {{"end", nullptr}, {"duration", "P733D"}}, "end", "2025-03-01T10:30"},
      {"all-day P2D", {{"start", at("2025-03-01", "", true)}, {"end", nullptr}, {"duration", "P2D"}}, "end",
       "2025-03-03T00:00"},
      {"an end wins over the duration", {{"duration", "PT3H"}}, "end", "2025-03-01T10:00"},
      {"empty title", {{"title", ""}}, "title", "Termin"},
      {"blank title", {{"title", " \t\u3000"}}, "title", "Termin"},
      {"no title", {{"title", nullptr}}, "title", "Termin"},
      {"no organizer", {{"organizer", nullptr}}, "organizer", nullptr},
      {"an occurrence", {{"recurrence", {{"instance", at("2025-03-08T09:30:00")}}}}, "recurrenceId",
       "2025-03-08T09:30"},
      {"an occurrence named in UTC", {{"recurrence", {{"instance", at("2025-03-08T08:30:00Z", "UTC")}}}},
       "recurrenceId", "2025-03-08T09:30"},
      {"excluded dates, split, one unreadable, one in UTC, one in New York",
       {{"rrule", "FREQ=WEEKLY"},
        {"recurrence",
         {{"rule", "FREQ=WEEKLY"},
          {"excluded", json::array({at("20250308T093000,kein Datum,20250315T093000"), at("20250322T083000Z", "UTC"),
                                    at("20250329T043000", "America/New_York")})}}}},
       "exdates", json::array({"2025-03-08T09:30", "2025-03-15T09:30", "2025-03-22T09:30", "2025-03-29T09:30"})},
      {"extra dates", {{"recurrence", {{"dates", json::array({at("20250310T093000")})}}}}, "rdates",
       json::array({"2025-03-10T09:30"})},
  };
  for (const Row& row : rows) {
    const json e = event_of(item(row.changes));
    // The default text separates a missing key from one that holds null: without an organizer the
    // key must still be there, with null as its value.
    EXPECT_EQ(e.value(row.key, json("(absent)")), row.expected) << row.what;
  }
}

// Inputs that yield an error instead of an event. A numeric uid is refused, not turned into text,
// and a zone name outside the IANA set is refused, not replaced by Berlin as an empty one is.
TEST(InvitationEvent, Refused) {
  struct Row {
    json changes;
    const char* sentence;
  } rows[] = {
      {{{"start", nullptr}}, "Die Einladung enthält keinen gültigen Beginn."},
      {{{"start", at("")}}, "Ungültige Terminzeit."},
      {{{"uid", ""}}, "Die Einladung enthält keine Termin-ID."},
      {{{"uid", 7}}, "Die Einladung enthält keine Termin-ID."},
      {{{"start", at("2025-03-01T09:30:00", "W. Europe Standard Time")}, {"end", nullptr}},
       "Unbekannte Zeitzone. Bitte eine IANA-Zeitzone wie Europe/Berlin wählen."},
  };
  for (const Row& row : rows) {
    auto e = invitation_actions::invitation_to_event(Value(item(row.changes)));
    // Fatal, because the next line reads the error, which exists only if the conversion failed.
    ASSERT_FALSE(e) << row.changes;
    EXPECT_EQ(e.error(), row.sentence) << row.changes;
  }
}

// Matching is stricter than the json library's own `==`, which treats 7 and 7.0 as equal. Signed
// and unsigned integers still count as one type, so 7 matches 7u.
TEST(InvitationMerge, SameTypeAndSameValue) {
  using invitation_actions::same_value;
  EXPECT_TRUE(same_value(json(7), json(7)));
  EXPECT_TRUE(same_value(json(7), json(7u)));
  EXPECT_FALSE(same_value(json(7), json("7")));
  EXPECT_FALSE(same_value(json(7), json(7.0)));
  EXPECT_TRUE(same_value(json(nullptr), json(nullptr)));
  EXPECT_FALSE(same_value(json(""), json(nullptr)));

  // A uid 7 matches neither "7" nor 7.0: each is a new event; an absent uid matches an absent one.
  Value events(json::array({{{"uid", "7"}, {"id", "a"}}, {{"uid", 7.0}, {"id", "b"}}, {{"id", "c"}}}));
  ASSERT_TRUE(invitation_actions::merge_event(events, Value(json{{"uid", 7}, {"id", "d"}}), false, "local"));
  EXPECT_EQ(events.get().size(), 4u);
  // Neither this event nor "c" has a uid, so they match: the count stays at four, and "c" keeps
  // its id while taking the new title.
  ASSERT_TRUE(invitation_actions::merge_event(events, Value(json{{"id", "e"}, {"title", "neu"}}), false, "local"));
  EXPECT_EQ(events.get().size(), 4u);
  EXPECT_EQ(events.get()[2], (json{{"id", "c"}, {"title", "neu"}}));
}

TEST(InvitationMerge, KeepListAndCalendars) {
  // Gives the stored event both kinds of field: those a new import must preserve and those it must
  // drop.
  json stored = event_of(item());
  stored["id"] = "eigene-id";
  stored["color"] = "green";
  stored["reminderMinutes"] = 15;
  // A null under an occurrence's start time marks that occurrence as cancelled.
  stored["overrides"] = {{"2025-03-08T09:30", nullptr}};
  stored["cancelled"] = true;
  stored["response"] = "DECLINED";
  stored["icalProperties"] = json::array({"X-A:1"});
  Value events(json::array({stored}));
  const json again = event_of(item({{"title", "Planung, neu"}}));
  ASSERT_TRUE(invitation_actions::merge_event(events, Value(again), false, "local"));
  // The result is the new import plus four stored fields: id, color, reminder and overrides. The
  // earlier cancellation, response and `icalProperties` are gone, so importing an invitation again
  // revives a cancelled event.
  json expected = again;
  expected["id"] = "eigene-id";
  expected["color"] = "green";
  expected["reminderMinutes"] = 15;
  expected["overrides"] = stored["overrides"];
  EXPECT_EQ(events.get(), json::array({expected}));

  // "" counts as local; a remote import leaves the local event alone and is tagged.
  json local = event_of(item());
  local["sourceId"] = "";
  events = Value(json::array({local}));
  ASSERT_TRUE(invitation_actions::merge_event(events, Value(again), false, "local"));
  EXPECT_EQ(events.get()[0]["title"], "Planung, neu");
  // The uid is the same but the calendar differs, so a second event is added instead of the local
  // one being updated.
  ASSERT_TRUE(invitation_actions::merge_event(events, Value(again), false, "alice-work"));
  ASSERT_EQ(events.get().size(), 2u);
  EXPECT_EQ(events.get()[0]["sourceId"], "");
  EXPECT_EQ(events.get()[1]["sourceId"], "alice-work");
}

TEST(InvitationMerge, SequencesAndCancellations) {
  json stored = event_of(item({{"sequence", 4}}));
  // A cancellation carries just these three fields. A null `recurrenceId` means the whole event,
  // otherwise it names one occurrence.
  const auto cancel = [](const json& sequence, const json& instance = nullptr) {
    return Value(json{{"uid", "serie@example.org"}, {"sequence", sequence}, {"recurrenceId", instance}});
  };
  Value events(json::array({stored}));
  auto refused = invitation_actions::merge_event(events, cancel(3), true, "local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNewer);
  // A refused merge must leave the list exactly as it was.
  EXPECT_EQ(events.get(), json::array({stored}));
  refused = invitation_actions::merge_event(events, Value(event_of(item({{"sequence", 3}}))), false, "local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNewer);
  for (int sequence : {4, 5}) {
    // Starts from sequence 4 again on each pass, so that 5 is not measured against the result of
    // the pass before.
    events = Value(json::array({stored}));
    ASSERT_TRUE(invitation_actions::merge_event(events, cancel(sequence), true, "local"));
    EXPECT_EQ(events.get()[0]["cancelled"], true);
    EXPECT_EQ(events.get()[0]["sequence"], sequence);
    // The cancellation has no title, so finding the old one shows that the stored event was marked
    // and not replaced.
    EXPECT_EQ(events.get()[0]["title"], "Planung");
  }
  // With no sequence on either side there is nothing to be older than, and the cancellation goes
  // through.
  json unsequenced = stored;
  unsequenced.erase("sequence");
  events = Value(json::array({unsequenced}));
  ASSERT_TRUE(invitation_actions::merge_event(events, cancel(nullptr), true, "local"));
  EXPECT_EQ(events.get()[0]["cancelled"], true);
  EXPECT_EQ(events.get()[0]["sequence"], nullptr);

  // Nothing to cancel, or an occurrence without its series, in this calendar.
  for (const Value& incoming : {cancel(9), Value(event_of(item({{"recurrence", {{"instance", at("2025-03-08T09:30:00")}}}})))}) {
    events = Value(json::array({stored}));
    // The flag is true just for the cancellation, which has no id. The stored event is local, so
    // for "alice-work" neither input finds a match, not even with the higher sequence 9.
    refused = invitation_actions::merge_event(events, incoming, incoming->contains("id") ? false : true, "alice-work");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNoSeries);
    EXPECT_EQ(events.get(), json::array({stored}));
  }
}

TEST(InvitationMerge, OccurrencesAreKeyedInTheSeriesZone) {
  json series = event_of(item({{"rrule", "FREQ=WEEKLY"}, {"recurrence", {{"rule", "FREQ=WEEKLY"}}}}));
  // The occurrence arrives wholly in UTC: its instance, start and end move to Berlin's clock.
  const json moved = event_of(item({{"start", at("2025-03-08T09:00:00Z", "UTC")},
                                    {"end", at("2025-03-08T10:00:00Z", "UTC")},
                                    {"title", "Verschoben"},
                                    {"recurrence", {{"instance", at("2025-03-08T08:30:00Z", "UTC")}}}}));
  // The conversion writes the instance in the event's own zone, here UTC. Turning it into the
  // series' zone is left to the merge, which alone knows the series.
  ASSERT_EQ(moved["recurrenceId"], "2025-03-08T08:30");
  Value events(json::array({series}));
  ASSERT_TRUE(invitation_actions::merge_event(events, Value(moved), false, "local"));
  // The key is 08:30 UTC read as 09:30 in Berlin, and start and end move by the same hour. An
  // override holds these six fields, not a full event.
  const json expected = {{"2025-03-08T09:30",
                          {{"start", "2025-03-08T10:00"}, {"end", "2025-03-08T11:00"}, {"title", "Verschoben"},
                           {"location", "Raum 1"}, {"notes", "Bitte vorbereiten"}, {"response", nullptr}}}};
  EXPECT_EQ(events.get()[0]["overrides"], expected);
  EXPECT_EQ(events.get()[0]["sequence"], 0);

  // A declined occurrence comes in as a normal import with `cancelled` set, not through the cancel
  // flag. Its null replaces the earlier override under the same key.
  json declined = moved;
  declined["cancelled"] = true;
  ASSERT_TRUE(invitation_actions::merge_event(events, Value(declined), false, "local"));
  EXPECT_EQ(events.get()[0]["overrides"], (json{{"2025-03-08T09:30", nullptr}}));
}

class InvitationStore : public ::testing::Test {
 protected:
  // Returns the raw text, so that a comparison also notices a rewrite with different formatting. A
  // file that cannot be opened gives an empty string.
  std::string file() const {
    std::ifstream in(dir.path() / "calendar.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  qv_test::TempDir dir;
};

TEST_F(InvitationStore, LocalWritesOnceAndRefusalsLeaveTheFile) {
  core_state::AppState state(dir.path());
  ASSERT_TRUE(invitation_actions::store_event(state, Value(event_of(item({{"sequence", 2}}))), false, "local"));
  const std::string first = file();
  EXPECT_EQ(json::parse(first).size(), 1u);
  auto refused = invitation_actions::store_event(state, Value(event_of(item({{"sequence", 1}}))), false, "local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNewer);
  // Sequence 2 equals the stored one and passes the sequence check, so it is the title that causes
  // this refusal.
  json long_title = event_of(item({{"sequence", 2}}));
  long_title["title"] = std::string(1001, 't');
  refused = invitation_actions::store_event(state, Value(long_title), false, "local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Ungültiger Termintitel.");
  EXPECT_EQ(file(), first);
}

}  // namespace

namespace {

// Random runs of imports, answers and cancellations on a few uids, whole events and
// occurrences, sequences going up and down, into the local calendar and into a remote one
// held in memory: the stored calendar always passes the calendar checks.
TEST(InvitationMergeProperty, StoredCalendarsStayValid) {
  qv_test::TempDir dir;
  core_state::AppState state(dir.path());
  // The fixed seed makes each run draw the same sequence, so a failure at a given step can be
  // repeated.
  std::mt19937 random(20250301);
  const char* uids[] = {"a@example.org", "b@example.org", "c@example.org"};
  const char* zones[] = {"Europe/Berlin", "UTC", "America/New_York"};
  Value remote(json::array());
  for (int step = 0; step < 300; ++step) {
    const std::string uid = uids[random() % 3];
    const int sequence = static_cast<int>(random() % 5);
    const std::string zone = zones[random() % 3];
    // 0 is a whole event, 1 an occurrence, 2 and 3 the cancellations of these.
    const unsigned kind = random() % 4;  // whole event, occurrence, cancel of either
    const bool occurrence = kind == 1 || kind == 3;
    // Evaluates as 1 + (random() % 4) * 7, giving day 1, 8, 15 or 22; the next line pads it to two
    // digits.
    const std::string day = std::to_string(1 + random() % 4 * 7);
    const std::string date = "202503" + std::string(day.size() == 1 ? "0" : "") + day;
    json changes = {{"uid", uid}, {"sequence", sequence}, {"start", at(date.substr(0, 4) + "-03-" + date.substr(6) + "T09:30:00", zone)},
                    {"end", nullptr}, {"rrule", "FREQ=WEEKLY;COUNT=4"}};
    changes["recurrence"] = {{"rule", occurrence ? "" : "FREQ=WEEKLY;COUNT=4"}};
    // The instance is fixed in Berlin time while the event's zone varies, so the same occurrence
    // reaches the merge as 09:30, 08:30 or 03:30 and has to be converted back to the zone of the
    // stored series.
    if (occurrence) changes["recurrence"]["instance"] = at("2025-03-08T09:30:00", "Europe/Berlin");
    auto event = invitation_actions::invitation_to_event(Value(item(changes)));
    ASSERT_TRUE(event) << event.error();
    json incoming = event->get();
    const bool cancel = kind >= 2;
    if (cancel) {
      incoming = {{"uid", uid}, {"sequence", sequence},
                  {"recurrenceId", occurrence ? json(incoming["recurrenceId"]) : json(nullptr)}};
    } else if (random() % 2) {
      incoming["response"] = random() % 2 ? "DECLINED" : "ACCEPTED";
      // Keeps the two fields in step: a declined event is also a cancelled one.
      incoming["cancelled"] = incoming["response"] == "DECLINED";
    }
    (void)invitation_actions::store_event(state, Value(incoming), cancel, "local");
    (void)invitation_actions::merge_event(remote, Value(incoming), cancel, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // The results of both merges are ignored on purpose, since older sequences and occurrences
    // without a series are refused along the way. What counts is the state after each step,
    // whether the merge was accepted or not.
    auto stored = core_api::load_calendar(state);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(core_api::validate_event(*stored)) << step << " " << stored->get().dump();
    ASSERT_TRUE(core_api::validate_event(remote)) << step << " " << remote.get().dump();
  }
  // The runs did store: every uid is in both calendars, some with exceptions.
  const json stored = core_api::load_calendar(state)->get();
  // Exactly three also shows that repeated imports of a uid did not pile up as duplicates.
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(remote.get().size(), 3u);
  EXPECT_NE(stored.dump().find("overrides"), std::string::npos);
}

}  // namespace
