// The target calendars of an invitation: which calendars are offered, in which order, which
// one is preselected, and the page's explicit choice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "invitation_actions/invitation_actions.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::json::Value;
using nlohmann::json;

constexpr const char* kUid = "einladung-1@example.org";

// writable and primary are json rather than bool so that a row can pass null. A null writable
// stands for a calendar whose probe failed, which is different from false: it is still offered,
// but a read-only one is not.
json caldav(const std::string& id, const std::string& user, const json& writable = true, const json& primary = false) {
  return {{"id", id}, {"name", "Kalender " + id}, {"kind", "caldav"}, {"username", user},
          {"writable", writable}, {"primary", primary}};
}
// A null source_id leaves the key out, while an empty string writes an empty sourceId. The tests
// below expect both forms to count as stored in the local calendar.
json stored(const json& source_id) {
  json e = {{"uid", kUid}};
  if (!source_id.is_null()) e["sourceId"] = source_id;
  return e;
}

// The address has surrounding blanks and capitals so that matching has to trim and fold it, while
// accountEmail in the answer must still return it unchanged. The login name differs from the
// address because either one may match a calendar's username.
mail::AccountConfig account() {
  mail::AccountConfig a;
  a.name = "Max Muster";
  a.email = " Max@Example.org ";
  a.username = "max.login";
  return a;
}

class InvitationTargets : public ::testing::Test {
 protected:
  // The replaced source function outlives the fixture, so it is taken back here; otherwise a later
  // test in the same process would still get this test's calendars.
  void TearDown() override { invitation_actions::testing::set_sources(nullptr); }

  // Runs target_choices against files written for this one call. Tests call it repeatedly on the
  // same directory, so each call has to replace whatever the previous one left behind. On failure
  // it records the error and returns an empty Value, since a function with a return value cannot
  // use ASSERT.
  Value choices(const json& sources, const json& events, const json& preferred = nullptr,
                std::string_view uid = kUid) {
    // The lambda keeps its own copy of sources, so it stays valid after choices returns.
    invitation_actions::testing::set_sources(
        [sources](const core_state::AppState&) { return core::Result<Value>(Value(sources)); });
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // target_choices reads it.
    std::ofstream(dir.path() / "calendar.json") << events.dump();
    // Without this, a preferred calendar from an earlier table row would still apply in a row that
    // sets none.
    std::filesystem::remove(dir.path() / "calendar-preferences.json");
    if (!preferred.is_null()) std::ofstream(dir.path() / "calendar-preferences.json") << json{{"id", preferred}}.dump();
    core_state::AppState state(dir.path());
    auto answer = invitation_actions::target_choices(state, account(), uid);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : Value();
  }
  qv_test::TempDir dir;
};

TEST_F(InvitationTargets, WithoutConnectionsOrWithFeedsOnlyTheLocalCalendarIsPreselected) {
  const json local = {{"id", "local"}, {"name", "Quiravelle-Kalender (ohne CalDAV)"}, {"mailboxMatch", false},
                      {"existing", false}};
  // An ical feed cannot be written to, so it is not offered. The answer must equal the one without
  // any connection, where only the local calendar remains and is selected.
  const json feed = {{"id", "f"}, {"name", "Feiertage"}, {"kind", "ical"}, {"username", ""},
                     {"writable", false}, {"primary", nullptr}};
  for (const json& sources : {json::array(), json::array({feed})}) {
    const json expected = {{"calendars", json::array({local})}, {"selectedId", "local"}, {"accountEmail", " Max@Example.org "}};
    EXPECT_EQ(choices(sources, json::array()).get(), expected) << sources;
  }
}

TEST_F(InvitationTargets, OfferedCalendarsAndTheirOrder) {
  // Expected order: calendars matching the mailbox first, then the others, each group in source
  // order, and the local one last. "b" matches by address and "c" by login name after trimming, so
  // they move ahead of "a". "ro" matches too but is dropped as read-only, and "d" does not match
  // because of its non-ASCII letter.
  const json sources = json::array({caldav("a", "someone"), caldav("ro", "max@example.org", false),
                                    caldav("b", "MAX@example.ORG"), caldav("failed", "", nullptr),
                                    caldav("c", "\t max.login "), caldav("d", "max@exämple.org")});
  // The three events are one stored in "c", one without a source, which marks the local calendar
  // as existing, and a bare string, which must be skipped without failing the call.
  const json answer = choices(sources, json::array({stored("c"), stored(nullptr), json("kein Objekt")})).get();
  std::vector<std::string> ids;
  for (const json& entry : answer["calendars"]) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a", "failed", "d", "local"}));
  EXPECT_EQ(answer["calendars"][1]["existing"], true);
  EXPECT_EQ(answer["calendars"][0]["existing"], false);
  // The unknown state is passed on as null, not turned into false, so the page can tell it from a
  // read-only calendar.
  EXPECT_EQ(answer["calendars"][3]["writable"], nullptr);
  EXPECT_EQ(answer["calendars"][5]["existing"], true);
  EXPECT_FALSE(answer["calendars"][5].contains("writable"));
}

// The mailbox comparison: ASCII letters without case, surrounding white space, other bytes exact.
TEST_F(InvitationTargets, MailboxMatch) {
  struct Row {
    const char* username;
    bool match;
  } rows[] = {
      {"max@example.org", true}, {"  MAX@EXAMPLE.ORG\n", true}, {"Max.Login", true}, {"", false},
      {"   ", false}, {"max@example.org.", false}, {"max@ex\xc3\xa4mple.org", false},
  };
  for (const Row& row : rows) {
    const json answer = choices(json::array({caldav("a", row.username)}), json::array()).get();
    EXPECT_EQ(answer["calendars"][0]["mailboxMatch"], row.match) << row.username;
  }
  // Only the case of a non-ASCII letter differs here. Its two forms are different bytes in UTF-8,
  // and folding covers ASCII alone, so they must not match. target_candidates is called directly
  // because choices always uses the fixed account.
  mail::AccountConfig idn = account();
  idn.email = "max@EXÄMPLE.org";
  const json sources = json::array({caldav("a", "max@exämple.org")});
  const Value candidates = invitation_actions::target_candidates(Value(sources), idn, kUid, Value(json::array()));
  EXPECT_EQ(candidates.get()[0]["mailboxMatch"], false);
}

TEST_F(InvitationTargets, Preselection) {
  const std::string me = "max@example.org";
  // A null in selected means that nothing is preselected and the user has to choose. The letter in
  // what names the rule that decides the row.
  struct Row {
    const char* what;
    json sources;
    json events;
    json preferred;
    json selected;
  } rows[] = {
      {"a: stored in two, one of them matching", json::array({caldav("m", me), caldav("o", "other")}),
       json::array({stored("m"), stored("o")}), nullptr, "m"},
      {"b: stored only in a calendar of another mailbox", json::array({caldav("m", me), caldav("o", "other")}),
       json::array({stored("o")}), "m", "o"},
      {"b: stored only locally", json::array({caldav("m", me, true, true)}), json::array({stored("")}), nullptr, "local"},
      {"b: stored in two, neither matching", json::array({caldav("o1", "x"), caldav("o2", "y")}),
       json::array({stored("o1"), stored("o2")}), nullptr, nullptr},
      {"a/b: stored in two, both matching", json::array({caldav("m1", me), caldav("m2", me)}),
       json::array({stored("m1"), stored("m2")}), nullptr, nullptr},
      {"c: the default names a matching calendar, even one not known writable",
       json::array({caldav("p", me, true, true), caldav("m", me, nullptr)}), json::array(), "m", "m"},
      {"c: a default of another mailbox has no effect",
       json::array({caldav("p", me, true, true), caldav("o", "other")}), json::array(), "o", "p"},
      {"c: a stored default of local never decides", json::array({caldav("m1", me), caldav("m2", me)}),
       json::array(), "local", nullptr},
      {"d: two matching writable, one primary", json::array({caldav("m1", me), caldav("m2", me, true, true)}),
       json::array(), nullptr, "m2"},
      {"d: a failed probe is not preselected", json::array({caldav("m1", me, nullptr)}), json::array(), nullptr, nullptr},
      {"e: one matching writable, not primary", json::array({caldav("m", me), caldav("o", "other", true, true)}),
       json::array(), nullptr, "m"},
      {"g: two matching writable, none primary", json::array({caldav("m1", me), caldav("m2", me)}), json::array(),
       nullptr, nullptr},
      {"g: only other mailboxes", json::array({caldav("o", "other", true, true)}), json::array(), nullptr, nullptr},
  };
  // Where the event is already stored outweighs the default: in the second row "m" is preferred
  // and matches the mailbox, yet "o" is selected because the event exists only there. With nothing
  // stored, a matching default comes next, then a single matching writable calendar or the primary
  // one among several. A tie such as m1 and m2, neither primary, selects nothing, and a primary
  // calendar of another mailbox does not help.
  for (const Row& row : rows) {
    const json answer = choices(row.sources, row.events, row.preferred).get();
    EXPECT_EQ(answer["selectedId"], row.selected) << row.what;
  }
}

TEST_F(InvitationTargets, AnEmptyUidCountsOnlyEventsWithAnEmptyUid) {
  const json sources = json::array({caldav("a", "other"), caldav("b", "other")});
  // Only "b" holds an event whose uid is present and empty. The event in "a" has a real UID, and
  // the last one has no uid key at all; neither may count, or "a" would appear as existing too and
  // "b" would no longer be the single place.
  json empty_uid = stored("b");
  empty_uid["uid"] = "";
  const json answer = choices(sources, json::array({stored("a"), empty_uid, json{{"sourceId", "a"}}}), nullptr, "").get();
  EXPECT_EQ(answer["calendars"][0]["existing"], false);
  EXPECT_EQ(answer["calendars"][1]["existing"], true);
  EXPECT_EQ(answer["selectedId"], "b");
}

TEST_F(InvitationTargets, FailuresAnswerTheirSentence) {
  core_state::AppState state(dir.path());
  // A failure to read the calendars passes through with its own sentence, unchanged.
  invitation_actions::testing::set_sources(
      [](const core_state::AppState&) { return core::Result<Value>(core::fail("Kalender ist beschäftigt.")); });
  auto answer = invitation_actions::target_choices(state, account(), kUid);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Kalender ist beschäftigt.");

  // Working sources come back first, so that the failures below can only come from the two files.
  invitation_actions::testing::set_sources(
      [](const core_state::AppState&) { return core::Result<Value>(Value(json::array())); });
  std::ofstream(dir.path() / "calendar.json") << "kein JSON";
  answer = invitation_actions::target_choices(state, account(), kUid);
  EXPECT_FALSE(answer);
  // The calendar file must be readable again here, or its error would hide the one expected from
  // the preferences file.
  std::ofstream(dir.path() / "calendar.json") << "{}";  // not an array: nothing counts as stored
  std::ofstream(dir.path() / "calendar-preferences.json") << "kaputt";
  answer = invitation_actions::target_choices(state, account(), kUid);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Standardkalender konnte nicht geladen werden.");
}

TEST(InvitationChoice, ExplicitChoiceWinsOverThePreselection) {
  using invitation_actions::chosen_calendar_id;
  // An explicit id is returned whatever the preselection says, without being checked against the
  // offered calendars.
  EXPECT_EQ(chosen_calendar_id("x", Value(json{{"selectedId", nullptr}})), "x");
  EXPECT_EQ(chosen_calendar_id("x", Value(json{{"selectedId", "local"}})), "x");
  EXPECT_EQ(chosen_calendar_id(std::nullopt, Value(json{{"selectedId", "local"}})), "local");
  EXPECT_EQ(chosen_calendar_id(std::nullopt, Value(json{{"selectedId", nullptr}})), std::nullopt);
  // A selectedId that is not a string counts as no selection instead of raising a type error.
  EXPECT_EQ(chosen_calendar_id(std::nullopt, Value(json{{"selectedId", 3}})), std::nullopt);
}

}  // namespace

namespace {

// Leaves the lock poisoned: the exception destroys held while it unwinds, so the lock is given up
// by a failing holder. The exception is caught here so that only its effect on the lock reaches
// the test.
void poison(const auto& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

// A changing action answers a poisoned mail lock before anything else; "targets" never takes it.
TEST(InvitationCommand, APoisonedMailLockStopsOnlyTheChangingActions) {
  qv_test::TempDir dir;
  core_state::AppState state(dir.path());
  poison(state.mail_lock);
  // An unknown operation and an index of the wrong type are included to show the order of checks:
  // the lock is tried before the request is validated, so even "frobnicate" gets the lock's
  // sentence.
  for (const char* operation : {"import", "respond", "cancel", "frobnicate"}) {
    auto answer = invitation_actions::command(state, Value(json{{"operation", operation}, {"index", "kein Index"}}));
    ASSERT_FALSE(answer) << operation;
    EXPECT_EQ(answer.error(), "Mailzugriff ist beschäftigt.") << operation;
  }
  auto targets = invitation_actions::command(state, Value(json{{"operation", "targets"}}));
  ASSERT_FALSE(targets);  // no account in a locked vault: the account's own sentence
  EXPECT_NE(targets.error(), "Mailzugriff ist beschäftigt.");
}

}  // namespace
