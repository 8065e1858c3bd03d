// The rules of a remote calendar source and the three changes of the vault's list.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "calendar/calendar_remote.hpp"
#include "support/sample_account.hpp"

namespace {

using calendar_remote::Source;

// Feeds edited copies of one accepted CalDAV source through validate_source, then runs add, rename
// and remove on an unlocked sample vault. After a change the tests read the vault file back, and
// compare it with the data held in memory where both must agree. The later tests poison the locks
// to see which sentence comes back, and replay the move of a local event into a remote calendar.
// Refusals are compared by their full German text, so a changed wording in the core fails here.
constexpr const char* kBadUrl = "Ungültige Kalenderadresse.";
constexpr const char* kBad = "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden.";
constexpr const char* kCalDav = "Bitte die CalDAV-Kalenderadresse mit abschließendem / und ohne Parameter verwenden.";
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Success becomes an empty string, so one EXPECT_EQ covers both outcomes: a call that wrongly
// succeeds shows up as "" against the expected sentence. error() is read only when the result
// failed.
template <class T>
std::string sentence(const core::Result<T>& r) {
  return r ? std::string() : r.error();
}

// The accepted baseline. Tests change single fields of it, so a refusal can be traced to the
// changed field. The braces fill id, name, url, kind, username and password in that order.
Source caldav() { return {kId, "Arbeit", "https://dav.example/alice/work/", "caldav", "alice", core::Secret("pw")}; }

// Starts from a new caldav() on each call, so an edit made for one row cannot leak into another.
// The callable must take the source by reference, or its change is lost.
template <class Change>
Source with(Change change) {
  Source s = caldav();
  change(s);
  return s;
}

// Limits are tested in pairs on both sides: a name of 200 bytes passes and 201 fails, likewise 500
// and 501 for the username, 1000 and 1001 for the password. The blank name ends in U+2003, so
// blanks beyond ASCII count too. The feed rows switch kind to "ical" together with the URL,
// because the missing slash and the query are refused for "caldav" alone.
TEST(RemoteSource, Validation) {
  struct Row {
    const char* what;
    Source source;
    const char* sentence;  // null: accepted
  } rows[] = {
      {"hyphenated", caldav(), nullptr},
      {"32 digits", with([](Source& s) { s.id = "0F8FAD5BD9CB469FA16570867728950E"; }), nullptr},
      {"braces", with([](Source& s) { s.id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}"; }), nullptr},
      {"urn", with([](Source& s) { s.id = "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"; }), nullptr},
      {"local", with([](Source& s) { s.id = "local"; }), kBad},
      {"upper-case urn prefix", with([](Source& s) { s.id = "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"; }), kBad},
      {"name of 200 bytes", with([](Source& s) { s.name = std::string(200, 'n'); }), nullptr},
      {"name of 201 bytes", with([](Source& s) { s.name = std::string(201, 'n'); }), kBad},
      {"name of blanks", with([](Source& s) { s.name = " \t\xe2\x80\x83"; }), kBad},
      {"leading blanks kept", with([](Source& s) { s.name = "  Arbeit"; }), nullptr},
      {"not a URL", with([](Source& s) { s.url = "kein url"; }), kBadUrl},
      {"http", with([](Source& s) { s.url = "http://dav.example/alice/work/"; }), kBad},
      {"userinfo", with([](Source& s) { s.url = "https://alice@dav.example/alice/work/"; }), kBad},
      {"password in URL", with([](Source& s) { s.url = "https://:pw@dav.example/alice/work/"; }), kBad},
      {"lone #", with([](Source& s) { s.url = "https://dav.example/alice/work/#"; }), kBad},
      {"url of 4001 bytes", with([](Source& s) { s.url = "https://dav.example/" + std::string(3981, 'a') + "/"; }), kBad},
      {"kind", with([](Source& s) { s.kind = "CalDAV"; }), kBad},
      {"caldav without /", with([](Source& s) { s.url = "https://dav.example/alice/work"; }), kCalDav},
      {"caldav with lone ?", with([](Source& s) { s.url = "https://dav.example/alice/work/?"; }), kCalDav},
      {"feed without /", with([](Source& s) { s.url = "https://dav.example/alice/work"; s.kind = "ical"; }), nullptr},
      {"feed with query", with([](Source& s) { s.url = "https://dav.example/f.ics?k=1"; s.kind = "ical"; }), nullptr},
      {"username of 500", with([](Source& s) { s.username = std::string(500, 'u'); }), nullptr},
      {"username of 501", with([](Source& s) { s.username = std::string(501, 'u'); }), kBad},
      {"password of 1000", with([](Source& s) { s.password = core::Secret(std::string(1000, 'p')); }), nullptr},
      {"password of 1001", with([](Source& s) { s.password = core::Secret(std::string(1001, 'p')); }), kBad},
  };
  for (const Row& row : rows) {
    const auto checked = calendar_remote::validate_source(row.source);
    // A null sentence selects the else branch. GoogleTest evaluates the streamed text only when
    // the expectation fails, so error() is not called on an accepted source.
    if (row.sentence) EXPECT_EQ(sentence(checked), row.sentence) << row.what;
    else EXPECT_TRUE(checked) << row.what << ": " << checked.error();
  }
}

// GoogleTest builds a new fixture object for each test, so a lock poisoned in one test does not
// reach the next.
class RemoteSourceVault : public qv_test::SampleVault, public ::testing::Test {};

std::string nth_id(int i) {
  // 36 characters of UUID plus the terminating zero: the fixed part has 24, the padded number 12.
  // nth_id(3) gives 00000000-0000-4000-8000-000000000003.
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
  return text;
}

TEST_F(RemoteSourceVault, AtMostThirtyAndAReplacedSourceMovesToTheEnd) {
  vault::Data data;
  // Ids 0 to 29 fill the list exactly to its limit, so the next new id is one too many.
  for (int i = 0; i < 30; ++i) data.calendars.push_back(with([&](Source& s) { s.id = nth_id(i); }));
  unlock(data);
  EXPECT_EQ(sentence(calendar_remote::add_source_in_vault(state, with([](Source& s) { s.id = nth_id(99); }))),
            "Höchstens 30 externe Kalender.");
  // Id 3 is already stored, so the full list accepts it: the old entry goes, the new one is
  // appended, and the count stays at 30.
  ASSERT_TRUE(calendar_remote::add_source_in_vault(state, with([](Source& s) {
    s.id = nth_id(3);
    s.name = "Neu";
  })));
  const vault::Data stored = from_file();
  ASSERT_EQ(stored.calendars.size(), 30u);
  // The replaced source moves from index 3 to index 29; it does not keep its place.
  EXPECT_EQ(stored.calendars.back().id, nth_id(3));
  EXPECT_EQ(stored.calendars.back().name, "Neu");
  // The change must reach memory as well as the file, in the same order.
  EXPECT_EQ(held().calendars, stored.calendars);
}

TEST_F(RemoteSourceVault, RenameAndRemove) {
  vault::Data data;
  data.calendars = {caldav()};
  unlock(data);
  EXPECT_EQ(sentence(calendar_remote::rename_source_in_vault(state, "other", "X")), "Kalender nicht gefunden.");
  // The blanks around the name must survive: renaming stores the text as given, without trimming.
  ASSERT_TRUE(calendar_remote::rename_source_in_vault(state, kId, " Privat "));
  EXPECT_EQ(from_file().calendars.at(0).name, " Privat ");
  // Removing an id that is not stored still rewrites the vault.
  std::filesystem::remove(vault_file());
  // With the file deleted just before, the read that follows can succeed only if this call wrote
  // it again.
  ASSERT_TRUE(calendar_remote::remove_source_in_vault(state, "other"));
  EXPECT_EQ(from_file().calendars.size(), 1u);
  ASSERT_TRUE(calendar_remote::remove_source_in_vault(state, kId));
  EXPECT_TRUE(from_file().calendars.empty());
  EXPECT_TRUE(held().calendars.empty());
}

TEST_F(RemoteSourceVault, LockedAndPoisonedVault) {
  // The fixture has not unlocked the vault yet at this point.
  EXPECT_EQ(sentence(calendar_remote::add_source_in_vault(state, caldav())),
            "Bitte anmelden oder den App-Speicher entsperren.");
  unlock();
  try {
    // The guard is still held when the exception leaves the block, and that is what poisons the
    // vault lock. Catching it outside lets the test go on with the lock in that state.
    auto held = state.vault.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // The list is built before the loop starts, so all three calls have already run against the
  // poisoned vault when the first answer is compared.
  for (const auto& answer : {calendar_remote::add_source_in_vault(state, caldav()),
                             calendar_remote::rename_source_in_vault(state, kId, "X"),
                             calendar_remote::remove_source_in_vault(state, kId)})
    EXPECT_EQ(sentence(answer), "App-Speicher ist gesperrt.");
}

// Takes any lock type whose lock() works on a const reference, so one helper serves the cloud,
// vault and file locks. The exception is caught here and does not reach the test.
void poison(const auto& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(RemoteSourceVault, EachPoisonedLockHasItsOwnSentence) {
  vault::Data data;
  data.calendars = {caldav()};
  // The same argument serves "disconnect" in the table and "list" at the end.
  const core::json::Value list(nlohmann::json{{"id", kId}});
  struct Row {
    const char* what;
    std::function<void(core_state::AppState&)> poison;
    const char* sentence;
  } rows[] = {
      {"cloud lock", [](core_state::AppState& s) { poison(s.cloud_lock); }, "Kalenderabgleich ist beschäftigt."},
      {"vault lock", [](core_state::AppState& s) { poison(s.vault); }, "Kalender ist beschäftigt."},
      {"file lock", [](core_state::AppState& s) { poison(s.files_lock); }, "Kalender ist beschäftigt."},
  };
  for (const Row& row : rows) {
    // Each row needs its own state: a lock poisoned by an earlier row would otherwise decide the
    // answer of a later one.
    core_state::AppState fresh(dir.path());
    qv_test::hold_unlocked(fresh, data);
    row.poison(fresh);
    // The file lock is met by the writers: disconnect clears the mirrored events first.
    const auto answer = calendar_remote::command(fresh, "disconnect", list);
    EXPECT_EQ(sentence(answer), row.sentence) << row.what;
    // Nothing is removed from the vault when the events could not be cleared first.
    if (!fresh.vault.poisoned()) {
      // Checked for the cloud and file rows. In the vault row the vault's own lock is poisoned, so
      // its data is not looked at.
      EXPECT_EQ(qv_test::held_data(fresh).calendars.size(), 1u) << row.what;
    }
  }
  // No data was put into this state, so it counts as locked. The command has its own sentence for
  // that, different from the one add_source_in_vault gives.
  core_state::AppState locked(dir.path());
  EXPECT_EQ(sentence(calendar_remote::command(locked, "list", list)), "Bitte zuerst anmelden oder entsperren.");
}

// A local event moved into a remote calendar leaves the file only when it is still as it was.
TEST_F(RemoteSourceVault, AMovedLocalEventEditedMeanwhileKeepsBothVersions) {
  using nlohmann::json;
  const json original = {{"id", "l-1"}, {"title", "Lokal"}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01T11:00"}};
  json edited = original;
  edited["title"] = "Lokal, geändert";
  const json mirrored = {{"id", std::string(kId) + ":x"}, {"title", "Lokal"}, {"start", "2024-05-01T10:00"},
                         {"end", "2024-05-01T11:00"}, {"sourceId", kId}};
  const auto file = dir.path() / "calendar.json";
  // The file holds the edited title while the call below passes the original, as if the user had
  // changed the event during the transfer.
  qv_test::write_file(file, json::array({edited}).dump());
  EXPECT_EQ(sentence(calendar_remote::store_saved_event(state, kId, {core::json::Value(mirrored)},
                                                        core::json::Value(original))),
            "Der lokale Termin wurde während der Übertragung geändert. Beide Fassungen bleiben erhalten; bitte den "
            "Kalender aktualisieren.");
  // The refusal leaves the file exactly as it was: the edited event stays and the mirrored one is
  // not added.
  EXPECT_EQ(json::parse(qv_test::read_file(file)), json::array({edited}));
  qv_test::write_file(file, json::array({original}).dump());
  ASSERT_TRUE(calendar_remote::store_saved_event(state, kId, {core::json::Value(mirrored)}, core::json::Value(original)));
  // Now the file matches the original passed in, so the mirrored event takes its place; the array
  // holds one event, not two.
  EXPECT_EQ(json::parse(qv_test::read_file(file)), json::array({mirrored}));
}

}  // namespace
