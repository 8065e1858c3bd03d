// Our occurrences against two independent expanders, python3-dateutil and libical, over the
// table oracle/oracle.py generates with a fixed seed (Europe/Berlin, America/New_York and UTC,
// around the 2024 clock changes, with EXDATE, RDATE and overrides).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "calendar/calendar_engine.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Rows where the two expanders part, each with the answer checked by hand.
const std::map<std::string, const char*> kHandChecked = {
    // 2025 has 52 ISO weeks; libical finds a week 53 in it (29 December).
    {"fixed weekno-53 in 2025", "[]"},
    // The grid of a sub-daily rule runs on local time: 23:30 + 7 hours is 06:30 on the day of
    // the change. libical counts elapsed hours (07:30, 14:30, 21:30).
    {"fixed hourly interval over the gap", R"([
      ["2024-03-30T23:30:00+01:00", "2024-03-31T00:15:00+01:00", "2024-03-30T23:30", "Termin"],
      ["2024-03-31T06:30:00+02:00", "2024-03-31T07:15:00+02:00", "2024-03-31T06:30", "Termin"],
      ["2024-03-31T13:30:00+02:00", "2024-03-31T14:15:00+02:00", "2024-03-31T13:30", "Termin"],
      ["2024-03-31T20:30:00+02:00", "2024-03-31T21:15:00+02:00", "2024-03-31T20:30", "Termin"]])"},
    // COUNT=5 counts 00:00, 01:00, 02:00 (read as 03:00), 03:00 and 04:00; 03:00 is one instant
    // of the set. libical skips 02:00 and goes on to 05:00.
    {"fixed hourly count over the gap", R"([
      ["2024-03-31T00:00:00+01:00", "2024-03-31T00:30:00+01:00", "2024-03-31T00:00", "Termin"],
      ["2024-03-31T01:00:00+01:00", "2024-03-31T01:30:00+01:00", "2024-03-31T01:00", "Termin"],
      ["2024-03-31T03:00:00+02:00", "2024-03-31T03:30:00+02:00", "2024-03-31T03:00", "Termin"],
      ["2024-03-31T04:00:00+02:00", "2024-03-31T04:30:00+02:00", "2024-03-31T04:00", "Termin"]])"},
    // 02:30 is in the gap on 31 March only; libical keeps 03:30 on 1 April too.
    {"fixed daily 02:30 over the gap", R"([
      ["2024-03-29T02:30:00+01:00", "2024-03-29T03:00:00+01:00", "2024-03-29T02:30", "Termin"],
      ["2024-03-30T02:30:00+01:00", "2024-03-30T03:00:00+01:00", "2024-03-30T02:30", "Termin"],
      ["2024-03-31T03:30:00+02:00", "2024-03-31T04:00:00+02:00", "2024-03-31T03:30", "Termin"],
      ["2024-04-01T02:30:00+02:00", "2024-04-01T03:00:00+02:00", "2024-04-01T02:30", "Termin"],
      ["2024-04-02T02:30:00+02:00", "2024-04-02T03:00:00+02:00", "2024-04-02T02:30", "Termin"]])"},
    // DTSTART 1 March 02:30 Berlin, the first Saturday (2 March) removed by an override, UNTIL
    // 21 March: the start alone. libical puts the Saturday at 03:30, which no override names.
    {"row-053 Europe/Berlin monthly-nth", R"([
      ["2024-03-01T02:30:00+01:00", "2024-03-01T03:00:00+01:00", "2024-03-01T02:30", "Termin"]])"},
};

json our_answer(const json& row) {
  auto answer = calendar_engine::occurrences(core::json::Value(json::array({row["event"]})),
                                             row["from"].get<std::string>(), row["to"].get<std::string>());
  if (!answer) return answer.error();
  json out = json::array();
  for (const json& o : answer->get()["events"]) out.push_back({o["start"], o["end"], o["occurrence"], o["title"]});
  if (answer->get()["limited"] != false) return "limited";
  return out;
}

TEST(OracleTable, OurOccurrencesAreTheOraclesOccurrences) {
  qv_test::TempDir dir;
  const std::string table_file = (dir / "table.json").string();
  const std::string command = std::string("/usr/bin/python3 '") + QV_SOURCE_DIR + "/tests/calendar/oracle/oracle.py' '" +
                              QV_LIBICAL_ORACLE + "' '" + table_file + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const json table = json::parse(qv_test::read_file(table_file));
  ASSERT_GT(table.size(), 150u);

  std::set<std::string> hand_rows, kinds, series;
  std::size_t occurrences = 0, with_libical = 0;
  for (const json& row : table) {
    const std::string id = row["id"];
    SCOPED_TRACE(id + "\n  event " + row["event"].dump() + "\n  period " + row["from"].get<std::string>() + " .. " +
                 row["to"].get<std::string>());
    json expected = row["expected"];
    const std::string libical = row["libical"];
    const auto hand = kHandChecked.find(id);
    if (hand != kHandChecked.end()) {
      hand_rows.insert(id);
      const json checked = json::parse(hand->second);
      // The hand answer is dateutil's; libical's differs.
      EXPECT_EQ(expected, checked) << "dateutil";
      EXPECT_EQ(libical, "disagrees");
      expected = checked;
    } else {
      EXPECT_TRUE(libical == "agrees" || libical == "skipped")
          << "the expanders disagree:\n  dateutil " << expected << "\n  libical  " << row.value("libicalExpected", json());
      if (libical == "agrees") ++with_libical;
    }
    EXPECT_EQ(our_answer(row), expected);
    if (expected.is_array()) occurrences += expected.size();
    // Every kind of series data and bound in every zone.
    const json& event = row["event"];
    const std::string zone = event["timezone"], rule = event["rrule"];
    if (event.contains("exdates")) series.insert(zone + " exdate");
    if (event.contains("rdates")) series.insert(zone + " rdate");
    const json overrides = event.value("overrides", json::object());
    for (const auto& [key, change] : overrides.items())
      series.insert(zone + (change.is_null() ? " removed" : " moved"));
    if (rule.find("COUNT=") != std::string::npos) series.insert(zone + " count");
    if (rule.find("Z") != std::string::npos) series.insert(zone + " until-instant");
    if (rule.find("UNTIL=") != std::string::npos && rule.find("Z") == std::string::npos) series.insert(zone + " until-date");
    if (event.value("allDay", false)) series.insert(zone + " all-day");
    // "row-NNN ZONE KIND": every kind of rule in every zone.
    const auto kind_at = id.find(' ');
    if (id.starts_with("row-") && kind_at != std::string::npos) kinds.insert(id.substr(kind_at + 1));
  }
  EXPECT_EQ(hand_rows.size(), kHandChecked.size());
  EXPECT_GT(with_libical, table.size() * 9 / 10);
  EXPECT_GT(occurrences, 1000u);
  for (const char* zone : {"Europe/Berlin", "America/New_York", "UTC"})
    for (const char* kind : {"daily", "daily-interval", "weekly-byday", "weekly-wkst", "monthly-nth", "monthly-monthday",
                             "monthly-setpos", "yearly", "yearly-month-nth", "yearly-monthday", "hourly", "hourly-interval"})
      EXPECT_TRUE(kinds.contains(std::string(zone) + " " + kind)) << zone << " " << kind;
  for (const char* zone : {"Europe/Berlin", "America/New_York", "UTC"})
    for (const char* kind : {"exdate", "rdate", "removed", "moved", "count", "until-instant", "until-date", "all-day"})
      EXPECT_TRUE(series.contains(std::string(zone) + " " + kind)) << zone << " " << kind;
}

}  // namespace
