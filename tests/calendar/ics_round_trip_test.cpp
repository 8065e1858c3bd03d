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
#include "calendar/round_trip_events.hpp"
#include "core/crypto.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using qv_test::round_trip_events;

std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  pclose(pipe);
  return output;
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
    for (const json& event : round_trip_events()) {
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
    // The writer always gives LOCATION and DESCRIPTION lines, empty ones too (RFC 5545 text may
    // be empty); libical drops those with a complaint of its own, nothing else may be reported.
    for (const char* empty : {" X-LIC-ERROR:No value for LOCATION property. Removing entire property:",
                              " X-LIC-ERROR:No value for DESCRIPTION property. Removing entire property:"})
      if (const auto at = line.find(empty); at != std::string::npos) line.erase(at, std::string_view(empty).size());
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
