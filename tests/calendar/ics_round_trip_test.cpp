// A generated table of events through the writer and back through the import, with libical
// and python3-icalendar reading every text the writer gives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

#include "calendar/ics_export.hpp"
#include "calendar/ics_import.hpp"
#include "core/crypto.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  pclose(pipe);
  return output;
}

json override_entry(const std::string& start, const std::string& end, const std::string& title) {
  return {{"start", start},   {"end", end},
          {"title", title},   {"location", "Ersatzraum; 2"},
          {"notes", "neu"},   {"reminderMinutes", nullptr},
          {"icalProperties", json::parse(R"([{"name":"X-MOVED","params":null,"value":"1"}])")}};
}

// Every event differs in its axes: zone and times, all-day, recurrence and overrides, stored
// properties with quoted parameters, titles whose multi-byte characters meet the fold.
std::vector<json> table() {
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
    if ((i / 6) % 2 == 0) continue;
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
  }
  return events;
}

constexpr const char* kImportZone = "Pacific/Auckland";

// What the import gives back: a cancelled occurrence returns as an EXDATE, and an all-day
// event (written without a zone) takes the import's zone.
json expected_import(json e) {
  if (e["allDay"] == true) e["timezone"] = kImportZone;
  for (const auto& [key, value] : e["overrides"].items()) {
    if (value.is_null()) e["exdates"].push_back(key);
  }
  json kept = json::object();
  for (const auto& [key, value] : e["overrides"].items()) {
    if (!value.is_null()) kept[key] = value;
  }
  e["overrides"] = kept;
  return e;
}

std::string compact(const json& event, const std::string& local) {
  std::string out = local;
  std::erase(out, '-');
  std::erase(out, ':');
  if (event["allDay"] == true) return out.substr(0, 8);
  // python3-icalendar writes a time with TZID=UTC in its "Z" form.
  return out + (event["timezone"] == "UTC" ? "00Z" : "00");
}

// [SUMMARY, DTSTART as written, the RRULE pieces] of each VEVENT our event stands for.
json expected_python(const json& e) {
  auto pieces = [](const std::string& rule) {
    json out = json::array();
    std::stringstream in(rule);
    for (std::string piece; std::getline(in, piece, ';');) out.push_back(piece);
    std::sort(out.begin(), out.end());
    return out;
  };
  json out = json::array({{e["title"], compact(e, e["start"]), pieces(e["rrule"])}});
  for (const auto& [key, value] : e["overrides"].items()) {
    if (value.is_object()) out.push_back({value["title"], compact(e, value["start"]), json::array()});
  }
  return out;
}

class IcsRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const json& event : table()) {
      auto text = calendar_engine::series_to_ics(event);
      ASSERT_TRUE(text) << text.error() << "\n" << event.dump(1);
      events_.push_back(event);
      texts_.push_back(*text);
      paths_.push_back((dir_ / (std::to_string(paths_.size()) + ".ics")).string());
      qv_test::write_file(paths_.back(), *text);
    }
  }
  qv_test::TempDir dir_;
  std::vector<json> events_;
  std::vector<std::string> texts_, paths_;
};

TEST_F(IcsRoundTrip, ImportGivesTheSameEvents) {
  for (std::size_t i = 0; i < events_.size(); ++i) {
    auto back = calendar_engine::parse_ics(texts_[i], kImportZone);
    ASSERT_TRUE(back) << back.error() << "\n" << texts_[i];
    ASSERT_EQ(back->get().size(), 1u) << texts_[i];
    EXPECT_EQ(back->get()[0], expected_import(events_[i])) << texts_[i];
  }
}

TEST_F(IcsRoundTrip, LibicalReadsEveryText) {
  std::string command = QV_LIBICAL_ICS_CHECK;
  for (const auto& path : paths_) command += " '" + path + "'";
  std::stringstream output(run(command));
  std::size_t i = 0;
  for (std::string line; std::getline(output, line); ++i) {
    ASSERT_LT(i, events_.size());
    EXPECT_EQ(line, "events=" + std::to_string(expected_python(events_[i]).size())) << texts_[i];
  }
  EXPECT_EQ(i, events_.size());
}

TEST_F(IcsRoundTrip, PythonIcalendarReadsEveryText) {
  const char* script =
      "import json, sys\n"
      "from icalendar import Calendar\n"
      "out = []\n"
      "for path in sys.argv[1:]:\n"
      "    cal = Calendar.from_ical(open(path, 'rb').read())\n"
      "    events = []\n"
      "    for ev in cal.walk('VEVENT'):\n"
      "        rule = ev.get('RRULE')\n"
      "        pieces = sorted(rule.to_ical().decode().split(';')) if rule is not None else []\n"
      "        events.append([str(ev.get('SUMMARY')), ev.get('DTSTART').to_ical().decode(), pieces])\n"
      "    out.append(events)\n"
      "print(json.dumps(out))\n";
  qv_test::write_file(dir_ / "read.py", script);
  std::string command = "/usr/bin/python3 '" + (dir_ / "read.py").string() + "'";
  for (const auto& path : paths_) command += " '" + path + "'";
  const json theirs = json::parse(run(command), nullptr, false);
  ASSERT_TRUE(theirs.is_array()) << "python3-icalendar could not read the texts";
  ASSERT_EQ(theirs.size(), events_.size());
  for (std::size_t i = 0; i < events_.size(); ++i) EXPECT_EQ(theirs[i], expected_python(events_[i])) << texts_[i];
}

}  // namespace
