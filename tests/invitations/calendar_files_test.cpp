// Real calendar texts: the files python3-icalendar ships with its own tests and the fixtures
// under tests/fixtures/ics. Each has a golden JSON of the reader's items and issues (written
// once with QV_WRITE_GOLDEN=1 and reviewed by hand), and python3-icalendar reads the same
// texts as an independent oracle for the properties both readers give.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "invitations/calendar_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kPythonTests = "/usr/lib/python3/dist-packages/icalendar/tests";
const fs::path kFixtures = fs::path(QV_FIXTURES_DIR) / "ics";

struct File {
  fs::path path;
  std::string name;
};

std::vector<File> files() {
  std::vector<File> out;
  for (const char* name : {"multiple.ics", "recurrence.ics", "encoding.ics", "timezoned.ics",
                           "issue_53_parsing_failure.ics"}) {
    out.push_back({kPythonTests / name, name});
  }
  for (const char* name : {"exchange_request.ics", "lotus_recurring.vcs", "escaped_parameters.ics"})
    out.push_back({kFixtures / name, name});
  return out;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json scan(const std::string& text, const std::string& name) {
  invitations::ScanState state;
  invitations::parse_calendar_text(state, invitations::decode_text(text, std::nullopt), "Mailinhalt \u203A " + name,
                                   std::nullopt);
  json items = json::array(), issues = json::array();
  for (auto& i : state.items) items.push_back(i.get());
  for (auto& i : state.issues) issues.push_back(i.get());
  return json{{"issues", issues}, {"items", items}};
}

TEST(CalendarFiles, GoldenItems) {
  const bool write = std::getenv("QV_WRITE_GOLDEN") != nullptr;
  for (const File& file : files()) {
    if (!fs::exists(file.path)) {
      ADD_FAILURE() << file.path << " is missing (python3-icalendar is a test package of scripts/install-deps)";
      continue;
    }
    const json got = scan(slurp(file.path), file.name);
    const fs::path golden = kFixtures / "golden" / (file.name + ".json");
    if (write) {
      fs::create_directories(golden.parent_path());
      std::ofstream(golden) << got.dump(2) << "\n";
      continue;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(got, json::parse(slurp(golden))) << file.name;
  }
}

// python3-icalendar's reading of every VEVENT: UID, SUMMARY, LOCATION, DESCRIPTION, the
// DTSTART text as written and the CN of the ORGANIZER and of each ATTENDEE, in file order.
json python_events(const fs::path& path) {
  const char* script =
      "import json, sys\n"
      "from icalendar import Calendar\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "out = []\n"
      "for cal in Calendar.from_ical(data, multiple=True):\n"
      "    for ev in cal.walk('VEVENT'):\n"
      "        start = ev.get('DTSTART')\n"
      "        attendees = ev.get('ATTENDEE', [])\n"
      "        if not isinstance(attendees, list): attendees = [attendees]\n"
      "        organizer = ev.get('ORGANIZER')\n"
      "        out.append({'uid': str(ev.get('UID', '')), 'title': str(ev.get('SUMMARY', '')),\n"
      "                    'location': str(ev.get('LOCATION', '')), 'description': str(ev.get('DESCRIPTION', '')),\n"
      "                    'start': start.to_ical().decode() if start is not None else '',\n"
      "                    'organizer': str(organizer.params.get('CN', '')) if organizer is not None else None,\n"
      "                    'attendees': [str(a.params.get('CN', '')) for a in attendees]})\n"
      "print(json.dumps(out))\n";
  qv_test::TempDir dir;
  qv_test::write_file(dir / "read.py", script);
  const std::string command = "/usr/bin/python3 " + (dir / "read.py").string() + " '" + path.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  if (pclose(pipe) != 0) return nullptr;
  return json::parse(output, nullptr, false);
}

TEST(CalendarFiles, SameEventsAsPythonIcalendar) {
  for (const File& file : files()) {
    // python3-icalendar knows no vCalendar 1.0 (quoted-printable, soft breaks).
    if (!fs::exists(file.path) || file.name.ends_with(".vcs")) continue;
    const json ours = scan(slurp(file.path), file.name);
    if (!ours["issues"].empty()) continue;  // python3-icalendar reads broken files leniently
    const json theirs = python_events(file.path);
    ASSERT_TRUE(theirs.is_array()) << file.name << ": python3-icalendar could not read it";
    ASSERT_EQ(ours["items"].size(), theirs.size()) << file.name;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      const json& item = ours["items"][i];
      for (const char* key : {"uid", "title", "location", "description"}) {
        EXPECT_EQ(item[key], theirs[i][key]) << file.name << " " << key;
      }
      // The names of the people, parameter escapes resolved.
      EXPECT_EQ(item["organizer"].is_object() ? item["organizer"]["name"] : json(nullptr), theirs[i]["organizer"])
          << file.name;
      json names = json::array();
      for (const json& attendee : item["attendees"]) names.push_back(attendee["name"]);
      EXPECT_EQ(names, theirs[i]["attendees"]) << file.name;
      // DTSTART as written, against our date object.
      std::string written = theirs[i]["start"];
      std::string value = item["start"].is_object() ? item["start"]["value"].get<std::string>() : "";
      std::erase(value, '-');
      std::erase(value, ':');
      EXPECT_EQ(value, written) << file.name;
    }
  }
}

}  // namespace
