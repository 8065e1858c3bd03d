#include "calendar/zone.hpp"

#include <date/tz.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>

namespace calendar_engine {

namespace {

// The zic source tzdata installs: the one list of names, links included.
constexpr const char* kZoneSource = "/usr/share/zoneinfo/tzdata.zi";
// No zone changes its offset by this much at once, so a time this far inside a span has that
// span's offset alone.
constexpr std::int64_t kSafeDistance = 3 * 86'400;
constexpr std::int64_t kFar = std::int64_t{1} << 60;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct Table {
  // null: the zone date/tz does not carry, "Factory", which keeps the offset 0.
  std::unordered_map<std::string, const date::time_zone*, NameHash, std::equal_to<>> zones;
};

// The second field of a "Z" line (a zone) or the third of an "L" line (a link's own name).
std::string listed_name(const std::string& line) {
  if (line.size() < 3 || line[1] != ' ' || (line[0] != 'Z' && line[0] != 'L')) return {};
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < line.size() && fields.size() < 3) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) fields.emplace_back(line, start, pos - start);
  }
  if (line[0] == 'Z') return fields.size() >= 2 ? fields[1] : std::string();
  return fields.size() >= 3 ? fields[2] : std::string();
}

Table load() {
  Table table;
  std::ifstream in(kZoneSource);
  std::string line;
  while (std::getline(in, line)) {
    std::string name = listed_name(line);
    if (name.empty() || table.zones.contains(name)) continue;
    if (name == "Factory") {
      table.zones.emplace(std::move(name), nullptr);
      continue;
    }
    try {
      const date::time_zone* zone = date::locate_zone(name);
      table.zones.emplace(std::move(name), zone);
    } catch (const std::exception&) {
      // Listed but not installed: unknown, like any other name.
    }
  }
  return table;
}

const Table& table() {
  static const Table loaded = load();
  return loaded;
}

std::int64_t clamp(std::int64_t seconds) { return std::clamp(seconds, -kFar, kFar); }

}  // namespace

core::Result<Zone> find_zone(std::string_view name) {
  const Table& zones = table();
  const auto found = zones.zones.find(name);
  if (found == zones.zones.end()) return core::fail(kUnknownZone);
  Zone zone;
  zone.tz_ = found->second;
  zone.name_ = &found->first;
  if (zone.tz_) {
    // The zone's data is read on first use; a file that cannot be read makes it unknown.
    try {
      (void)zone.tz_->get_info(date::sys_seconds{});
    } catch (const std::exception&) {
      return core::fail(kUnknownZone);
    }
  }
  return zone;
}

std::vector<std::string> zone_names() {
  std::vector<std::string> names;
  for (const auto& entry : table().zones) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

Zone::Span Zone::span_at(UtcSeconds utc) const {
  if (!tz_) return {-kFar, kFar, 0};
  const date::sys_info info = tz_->get_info(date::sys_seconds{std::chrono::seconds{utc}});
  return {clamp(info.begin.time_since_epoch().count()), clamp(info.end.time_since_epoch().count()),
          info.offset.count()};
}

std::int64_t Zone::offset_at(UtcSeconds utc) const { return span_at(utc).offset; }

LocalResolution Zone::resolve(LocalSeconds local) const {
  if (!tz_) return {LocalResolution::Kind::unique, local, local};
  const date::local_info info = tz_->get_info(date::local_seconds{std::chrono::seconds{local}});
  const UtcSeconds first = local - info.first.offset.count();
  switch (info.result) {
    case date::local_info::nonexistent:
      return {LocalResolution::Kind::gap, first, local - info.second.offset.count()};
    case date::local_info::ambiguous:
      return {LocalResolution::Kind::ambiguous, first, local - info.second.offset.count()};
    default: return {LocalResolution::Kind::unique, first, first};
  }
}

void ZoneCursor::remember(UtcSeconds utc) {
  span_ = zone_.span_at(utc);
  known_ = true;
}

std::int64_t ZoneCursor::offset_at(UtcSeconds utc) {
  if (!known_ || utc < span_.begin || utc >= span_.end) remember(utc);
  return span_.offset;
}

LocalResolution ZoneCursor::resolve(LocalSeconds local) {
  if (known_) {
    const UtcSeconds utc = local - span_.offset;
    if (utc - span_.begin >= kSafeDistance && span_.end - utc > kSafeDistance)
      return {LocalResolution::Kind::unique, utc, utc};
  }
  const LocalResolution found = zone_.resolve(local);
  remember(found.earlier);
  return found;
}

}  // namespace calendar_engine
