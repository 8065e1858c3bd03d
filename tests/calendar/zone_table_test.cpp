// Our zones after the transitions the zone files list (they end in 2037), where each file's rule
// takes over, against python3's zoneinfo: the table oracle/zones.py generates, 2038 to 2100 in
// Europe/Berlin, America/New_York, Australia/Sydney, America/Sao_Paulo and Pacific/Auckland, a
// few years in every other zone.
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
namespace ce = calendar_engine;

const char* kind_name(ce::LocalResolution::Kind kind) {
  switch (kind) {
    case ce::LocalResolution::Kind::gap: return "gap";
    case ce::LocalResolution::Kind::ambiguous: return "ambiguous";
    default: return "unique";
  }
}

// Mismatches are counted and the first few shown: a zone that froze fails thousands of rows.
class Mismatches {
 public:
  void check(bool same, const std::string& what) {
    if (same) return;
    if (++count_ <= 20) shown_ += "\n  " + what;
  }
  void expect_none(const char* table) const { EXPECT_EQ(count_, 0u) << table << shown_; }

 private:
  std::size_t count_ = 0;
  std::string shown_;
};

ce::Zone zone_of(const std::string& name) {
  auto found = ce::find_zone(name);
  EXPECT_TRUE(found) << name;
  return found ? *found : *ce::find_zone("UTC");
}

TEST(ZoneTable, AfterTheListedTransitionsAsZoneinfoReadsThem) {
  qv_test::TempDir dir;
  const std::string table_file = (dir / "zones.json").string();
  const std::string command =
      std::string("/usr/bin/python3 '") + QV_SOURCE_DIR + "/tests/calendar/oracle/zones.py' '" + table_file + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const json table = json::parse(qv_test::read_file(table_file));

  // Instants: the offset, the text written for them, and a cursor walking them in order.
  Mismatches instants;
  std::map<std::string, ce::ZoneCursor> cursors;
  for (const json& row : table["instants"]) {
    const std::string name = row["zone"];
    const ce::Zone zone = zone_of(name);
    const ce::UtcSeconds at = row["utc"];
    const std::int64_t offset = row["offset"];
    const std::string text = row["text"];
    const std::string what = name + " at " + text;
    instants.check(zone.offset_at(at) == offset, what + ": offset " + std::to_string(zone.offset_at(at)));
    const std::string written = ce::rfc3339_text(ce::instant_of(at), zone);
    instants.check(written == text, what + ": written " + written);
    auto& cursor = cursors.try_emplace(name, zone).first->second;
    instants.check(cursor.offset_at(at) == offset, what + ": cursor offset");
  }
  instants.expect_none("instants");

  // Wall-clock times: the kind and both instants; the date-time reader refuses a time in a gap
  // and takes the earlier instant of an overlap, the offset before the change.
  Mismatches locals;
  std::map<std::string, ce::ZoneCursor> local_cursors;
  std::set<std::string> changes;  // "ZONE YEAR KIND"
  for (const json& row : table["locals"]) {
    const std::string name = row["zone"];
    const ce::Zone zone = zone_of(name);
    const ce::LocalSeconds local = row["local"];
    const std::string kind = row["kind"], text = row["text"];
    const ce::UtcSeconds earlier = row["earlier"], later = row["later"];
    const std::string what = name + " at " + text + " (" + kind + ")";
    const ce::LocalResolution found = zone.resolve(local);
    locals.check(kind_name(found.kind) == kind && found.earlier == earlier && found.later == later,
                 what + ": " + kind_name(found.kind) + " " + std::to_string(found.earlier) + " " +
                     std::to_string(found.later) + ", want " + std::to_string(earlier) + " " + std::to_string(later));
    auto& cursor = local_cursors.try_emplace(name, zone).first->second;
    const ce::LocalResolution walked = cursor.resolve(local);
    locals.check(walked.kind == found.kind && walked.earlier == found.earlier && walked.later == found.later,
                 what + ": cursor");
    const auto read = ce::parse_local_datetime(text, zone);
    if (kind == "gap")
      locals.check(!read && read.error() == ce::kInGap, what + ": read " + (read ? "a time" : read.error()));
    else
      locals.check(read && ce::seconds_of(read->instant) == earlier, what + ": read " + (read ? "another time" : read.error()));
    if (kind != "unique") changes.insert(name + " " + text.substr(0, 4) + " " + kind);
  }
  locals.expect_none("wall-clock times");

  // Both changes in every year of the four zones with summer time, none in America/Sao_Paulo.
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Pacific/Auckland"})
    for (int year = 2038; year <= 2100; ++year)
      for (const char* kind : {"gap", "ambiguous"})
        EXPECT_TRUE(changes.contains(std::string(name) + " " + std::to_string(year) + " " + kind))
            << name << " " << year << " " << kind;
  for (const std::string& change : changes) EXPECT_FALSE(change.starts_with("America/Sao_Paulo ")) << change;
  EXPECT_GT(table["swept"].size(), 400u);
}

}  // namespace
