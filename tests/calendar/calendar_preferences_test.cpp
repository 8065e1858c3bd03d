// The default target calendar and its file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "calendar/calendar_preferences.hpp"
#include "support/sample_account.hpp"
#include "vault/durable.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Exercises one entry point that both reads and sets the default target calendar: a payload object
// with an "id" key is a set, anything else is a read. The tests compare its answer, the
// preferences file and the backup beside it. Calendars reach the state through unlock, so a set
// that is meant to succeed needs connect_two first.
constexpr const char* kCalDavId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kFeedId = "1f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNotConnected = "Bitte einen verbundenen CalDAV-Kalender oder den Quiravelle-Kalender wählen.";

class DefaultCalendar : public qv_test::SampleVault, public ::testing::Test {
 protected:
  // The answer, or the sentence as a JSON string.
  json store(const json& payload) {
    auto answer = calendar_preferences::store(state, core::json::Value(payload));
    // Folding both outcomes into one JSON value lets a table row expect either an object or an
    // error sentence.
    return answer ? answer->get() : json(answer.error());
  }
  fs::path file() const { return dir.path() / "calendar-preferences.json"; }
  void connect_two() {
    vault::Data data;
    data.calendars = {{kCalDavId, "Arbeit", "https://dav.example/a/", "caldav", "", core::Secret()},
                      {kFeedId, "Feiertage", "https://feed.example/f.ics", "ical", "", core::Secret()}};
    unlock(data);
  }
};

TEST_F(DefaultCalendar, ReadsBeforeAnySetAndWhileLocked) {
  EXPECT_EQ(store(json::object()), (json{{"id", nullptr}}));
  EXPECT_EQ(store(nullptr), (json{{"id", nullptr}}));
  EXPECT_EQ(store("local"), (json{{"id", nullptr}}));
  // A set needs the vault, also for "local"; nothing is written.
  EXPECT_EQ(store({{"id", "local"}}), "Bitte zuerst anmelden oder entsperren.");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DefaultCalendar, SetsLocalOrAConnectedCalDavCalendar) {
  connect_two();
  EXPECT_EQ(store({{"id", "local"}, {"other", 1}}), (json{{"id", "local"}}));
  EXPECT_EQ(qv_test::read_file(file()), R"({"id":"local"})");
  // 14 bytes is exactly the object itself, so no newline ends the file.
  EXPECT_EQ(qv_test::read_file(file()).size(), 14u);
  struct Row {
    json id;
    json answer;
  } rows[] = {
      {nullptr, "Ungültiger Standardkalender."},
      {5, "Ungültiger Standardkalender."},
      {json::object(), "Ungültiger Standardkalender."},
      {"Local", kNotConnected},
      {"", kNotConnected},
      {kFeedId, kNotConnected},
      {"2f8fad5b-d9cb-469f-a165-70867728950e", kNotConnected},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(store({{"id", row.id}}), row.answer) << row.id;
    // A refused set must leave the file as it was. A null id is refused too, not taken as a read,
    // because the key is present.
    EXPECT_EQ(qv_test::read_file(file()), R"({"id":"local"})") << row.id;
  }
  EXPECT_EQ(store({{"id", kCalDavId}}), (json{{"id", kCalDavId}}));
  EXPECT_EQ(store(json::object()), (json{{"id", kCalDavId}}));
  // The second successful set kept the previous content as the backup.
  EXPECT_EQ(qv_test::read_file(vault::backup_path(file())), R"({"id":"local"})");
}

TEST_F(DefaultCalendar, AStaleIdStaysReadable) {
  connect_two();
  ASSERT_EQ(store({{"id", kCalDavId}}), (json{{"id", kCalDavId}}));
  unlock();  // the connection is gone
  EXPECT_EQ(store(json::object()), (json{{"id", kCalDavId}}));
}

TEST_F(DefaultCalendar, ReadsWhatTheFileHolds) {
  qv_test::write_file(file(), R"({"id":"x","extra":[1,2]} )");
  EXPECT_EQ(store(json::object()), json::parse(R"({"id":"x","extra":[1,2]})"));
  qv_test::write_file(vault::backup_path(file()), R"({"id":"local"})");
  // A damaged main file is an error even with a good backup beside it; the backup answers only
  // once the main file is missing, as the last step shows.
  qv_test::write_file(file(), "kein JSON");
  EXPECT_EQ(store(json::object()), "Standardkalender konnte nicht geladen werden.");
  qv_test::write_file(file(), R"({"id":"local"} x)");
  EXPECT_EQ(store(json::object()), "Standardkalender konnte nicht geladen werden.");
  fs::remove(file());
  EXPECT_EQ(store(json::object()), (json{{"id", "local"}}));
}

TEST_F(DefaultCalendar, PoisonedLocks) {
  connect_two();
  try {
    auto held = state.vault.lock();
    // Throwing while the guard is alive poisons the lock, because the guard is destroyed during
    // unwinding.
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(store({{"id", "local"}}), "App-Speicher ist gesperrt.");
  try {
    auto held = state.files_lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // Both locks are poisoned by now and the files lock's sentence comes back, so that lock is
  // checked before the vault. With the two blocks swapped, the vault's sentence would never
  // appear.
  EXPECT_EQ(store({{"id", "local"}}), "Kalendereinstellungen sind beschäftigt.");
  EXPECT_EQ(store(json::object()), "Kalendereinstellungen sind beschäftigt.");
}

}  // namespace
