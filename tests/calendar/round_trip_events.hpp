#pragma once
// The generated table of events that the iCalendar round trip and the CalDAV interop tests send
// through the writer.
#include <nlohmann/json.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "core/crypto.hpp"

namespace qv_test {

using nlohmann::json;

inline json override_entry(const std::string& start, const std::string& end, const std::string& title) {
  return {{"start", start},   {"end", end},
          {"title", title},   {"location", "Ersatzraum; 2"},
          {"notes", "neu"},   {"reminderMinutes", nullptr},
          {"icalProperties", json::parse(R"([{"name":"X-MOVED","params":null,"value":"1"}])")}};
}

// Every event differs in its axes: zone and times, all-day, recurrence and overrides, stored
// properties with quoted parameters, titles whose multi-byte characters meet the fold.
inline std::vector<json> round_trip_events() {
  std::vector<json> events;
  const json stored = json::parse(R"([
    {"name": "X-ROOM", "params": [["CN", ["Doe, John"]], ["X-ALT", ["a:b", "c;d"]]], "value": "Saal\\, 2"},
    {"name": "ATTENDEE", "params": [["CN", ["Max Muster"]], ["PARTSTAT", ["ACCEPTED"]]], "value": "mailto:max@example.org"},
    {"name": "X-LOTUS-CHILD_UID", "params": null, "value": "C1257"}])");
  const char* pieces[] = {"\u00e4", "\u20ac", "\U0001F600", "a"};
  for (int i = 0; i < 48; ++i) {
    json e;
    const std::string uid = "rt-" + std::to_string(i) + "@example.org";
    e["id"] = core::crypto::sha256_hex(uid);
    e["uid"] = uid;
    // 55..70 ASCII bytes and one multi-byte character: the fold falls before, on and after it.
    e["title"] = std::string(55 + i % 16, 't') + pieces[i % 4] + (i % 5 == 0 ? ", mit; Zeichen\\" : "");
    e["location"] = i % 3 == 0 ? "Raum 1" : "";
    e["notes"] = i % 2 == 0 ? "Zeile 1\nZeile 2, mit \\ und ;" : "";
    e["sequence"] = i % 7;
    e["cancelled"] = false;
    e["color"] = "blue";
    e["rrule"] = "";
    e["exdates"] = json::array();
    e["rdates"] = json::array();
    e["overrides"] = json::object();
    e["icalProperties"] = i % 2 == 0 ? stored : json::array();
    if (i % 4 == 1) e["reminderMinutes"] = i * 5;
    switch (i % 6) {
      case 0:
        e.update({{"timezone", "Europe/Berlin"}, {"allDay", false}, {"start", "2024-03-10T09:00"}, {"end", "2024-03-10T10:30"}});
        break;
      case 1:  // across the spring transition
        e.update({{"timezone", "Europe/Berlin"}, {"allDay", false}, {"start", "2024-03-30T23:00"}, {"end", "2024-03-31T04:00"}});
        break;
      case 2:  // across the autumn transition
        e.update({{"timezone", "America/New_York"}, {"allDay", false}, {"start", "2024-11-03T00:30"},
                  {"end", "2024-11-03T03:00"}});
        break;
      case 3:
        e.update({{"timezone", "Europe/Berlin"}, {"allDay", true}, {"start", "2024-05-01T00:00"}, {"end", "2024-05-03T00:00"}});
        break;
      case 4:
        e.update({{"timezone", "UTC"}, {"allDay", false}, {"start", "2024-06-01T12:00"}, {"end", "2024-06-01T12:00"}});
        break;
      default:
        e.update({{"timezone", "Asia/Kolkata"}, {"allDay", false}, {"start", "2024-07-01T08:15"}, {"end", "2024-07-01T09:45"}});
    }
    if ((i / 6) % 2 == 0) {
      events.push_back(std::move(e));
      continue;
    }
    // A weekly series with an excluded, an extra, a cancelled and a moved occurrence.
    const bool day = e["allDay"];
    const std::string date = e["start"].get<std::string>().substr(0, 10);
    auto at = [&](int days, const char* time) {
      std::tm tm{};
      strptime(date.c_str(), "%Y-%m-%d", &tm);
      tm.tm_mday += days;
      timegm(&tm);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
      return std::string(text) + "T" + (day ? "00:00" : time);
    };
    const std::string time = e["start"].get<std::string>().substr(11);
    e["rrule"] = i % 2 == 0 || day ? "FREQ=WEEKLY;COUNT=6" : "FREQ=WEEKLY;INTERVAL=2;UNTIL=20250101T000000Z";
    e["exdates"] = {at(7, time.c_str())};
    e["rdates"] = {at(3, "18:00")};
    e["overrides"][at(14, time.c_str())] = nullptr;
    e["overrides"][at(21, time.c_str())] =
        override_entry(at(22, "07:00"), at(day ? 23 : 22, "08:00"), std::string(60, 'o') + pieces[i % 4]);
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace qv_test
