#include "calendar/zone.hpp"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "calendar/civil.hpp"

namespace calendar_engine {

// What a zone file says for the times after its last transition: the POSIX TZ rule of its footer
// (RFC 8536, 3.3), here always one with summer time.
struct ZoneTail {
  // The day of a change: Jn (1..365, 29 February never counted), n (0..365, counted) or Mm.w.d
  // (weekday d, 0 = Sunday, in week w of month m, week 5 the last).
  struct Day {
    enum class Form : std::uint8_t { julian, zero_based, month_week_day };
    Form form = Form::month_week_day;
    int number = 0;
    int month = 1, week = 1, weekday = 0;
    // Wall-clock seconds after that day's midnight in the time in force before the change; the
    // files use -1:00 (America/Nuuk) and 50:00 (Asia/Gaza).
    std::int64_t time = 2 * 3600;
  };
  UtcSeconds from = 0;  // the last listed transition
  std::int64_t standard = 0, summer = 0;  // offsets east of UTC
  Day start, end;  // into summer time, back to standard time
};

namespace {

// The zic source tzdata installs: the one list of names, links included.
constexpr const char* kZoneSource = "/usr/share/zoneinfo/tzdata.zi";
// Where date/tz reads the zone files from.
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";
constexpr std::size_t kMaxZoneFile = std::size_t{1} << 20;
// No zone changes its offset by this much at once, so a time this far inside a span has that
// span's offset alone.
constexpr std::int64_t kSafeDistance = 3 * 86'400;
constexpr std::int64_t kFar = std::int64_t{1} << 60;
// Later than any listed transition: the span date/tz gives here begins at the last one.
constexpr std::int64_t kYear10000 = 253'402'300'800;

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

std::optional<ZoneTail> load_tail(const date::time_zone& zone);

struct Entry {
  // null: the zone date/tz does not carry, "Factory", which keeps the offset 0.
  const date::time_zone* tz = nullptr;
  // Read on first use: most zones are never asked for.
  const ZoneTail* tail() const {
    std::call_once(once_, [this] {
      if (tz) loaded_ = load_tail(*tz);
    });
    return loaded_ ? &*loaded_ : nullptr;
  }

 private:
  mutable std::once_flag once_;
  mutable std::optional<ZoneTail> loaded_;
};

struct Table {
  Table();
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> zones;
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

Table::Table() {
  std::ifstream in(kZoneSource);
  std::string line;
  while (std::getline(in, line)) {
    std::string name = listed_name(line);
    if (name.empty() || zones.contains(name)) continue;
    if (name == "Factory") {
      zones.try_emplace(std::move(name));
      continue;
    }
    try {
      const date::time_zone* zone = date::locate_zone(name);
      zones.try_emplace(std::move(name)).first->second.tz = zone;
    } catch (const std::exception&) {
      // Listed but not installed: unknown, like any other name.
    }
  }
}

const Table& table() {
  static const Table loaded;
  return loaded;
}

std::int64_t clamp(std::int64_t seconds) { return std::clamp(seconds, -kFar, kFar); }

// --- the footer -----------------------------------------------------------------------------

// The text between the two newlines that end a TZif file of version 2 or later; nothing for a
// version 1 file or one that is cut short.
std::optional<std::string> footer_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::array<char, 8192> buffer;
  while (in && bytes.size() <= kMaxZoneFile) {
    in.read(buffer.data(), buffer.size());
    bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (bytes.size() > kMaxZoneFile) return std::nullopt;
  const auto header_at = [&](std::uint64_t at) { return at + 44 <= bytes.size() && bytes.compare(at, 4, "TZif") == 0; };
  // A header's counts give its data block's length; the first block has 4-byte times.
  const auto block = [&](std::uint64_t at, std::uint64_t time_size) {
    std::uint64_t count[6];
    for (int i = 0; i < 6; ++i) {
      count[i] = 0;
      for (int b = 0; b < 4; ++b) count[i] = count[i] << 8 | static_cast<unsigned char>(bytes[at + 20 + 4 * i + b]);
    }
    const auto [utc_flags, standard_flags, leaps, times, types, chars] = count;
    return times * (time_size + 1) + types * 6 + chars + leaps * (time_size + 4) + standard_flags + utc_flags;
  };
  if (!header_at(0) || bytes[4] < '2') return std::nullopt;
  std::uint64_t at = 44 + block(0, 4);
  if (!header_at(at)) return std::nullopt;
  at += 44 + block(at, 8);
  if (at >= bytes.size() || bytes[at] != '\n') return std::nullopt;
  const std::size_t close = bytes.find('\n', at + 1);
  if (close == std::string::npos) return std::nullopt;
  return bytes.substr(at + 1, close - at - 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// std offset [dst [offset] ,start[/time],end[/time]], as RFC 8536 extends POSIX (rule times
// from -167 to 167 hours).
class FooterReader {
 public:
  explicit FooterReader(std::string_view text) : text_(text) {}

  // A rule with summer time, or nothing: a rule without summer time says what the last listed
  // offset says already.
  std::optional<ZoneTail> read() {
    ZoneTail tail;
    const auto standard_west = name() ? clock(24) : std::nullopt;
    if (!standard_west || done() || !name()) return std::nullopt;
    tail.standard = -*standard_west;
    tail.summer = tail.standard + 3600;
    if (!done() && peek() != ',') {
      const auto summer_west = clock(24);
      if (!summer_west) return std::nullopt;
      tail.summer = -*summer_west;
    }
    // Summer time without its days is left to the implementation; we keep the last offset.
    if (!take(',')) return std::nullopt;
    const auto start = day();
    if (!start || !take(',')) return std::nullopt;
    const auto end = day();
    if (!end || !done()) return std::nullopt;
    tail.start = *start;
    tail.end = *end;
    return tail;
  }

 private:
  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool name() {
    const std::size_t first = pos_;
    if (take('<')) {
      while (!done() && (is_alpha(peek()) || is_digit(peek()) || peek() == '+' || peek() == '-')) ++pos_;
      const std::size_t length = pos_ - first - 1;
      return take('>') && length >= 3;
    }
    while (!done() && is_alpha(peek())) ++pos_;
    return pos_ - first >= 3;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<std::int64_t> clock(int max_hours) {
    const bool negative = take('-');
    if (!negative) take('+');
    const auto hours = number(3, max_hours);
    if (!hours) return std::nullopt;
    std::int64_t seconds = std::int64_t{*hours} * 3600;
    if (take(':')) {
      const auto minutes = number(2, 59);
      if (!minutes) return std::nullopt;
      seconds += *minutes * 60;
      if (take(':')) {
        const auto rest = number(2, 59);
        if (!rest) return std::nullopt;
        seconds += *rest;
      }
    }
    return negative ? -seconds : seconds;
  }

  std::optional<int> number(int max_digits, int max) {
    int value = 0, digits = 0;
    while (digits < max_digits && !done() && is_digit(peek())) {
      value = value * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    if (digits == 0 || value > max) return std::nullopt;
    return value;
  }

  std::optional<ZoneTail::Day> day() {
    ZoneTail::Day day;
    if (take('J')) {
      day.form = ZoneTail::Day::Form::julian;
      const auto n = number(3, 365);
      if (!n || *n < 1) return std::nullopt;
      day.number = *n;
    } else if (take('M')) {
      const auto month = number(2, 12);
      const auto week = month && take('.') ? number(1, 5) : std::nullopt;
      const auto weekday = week && take('.') ? number(1, 6) : std::nullopt;
      if (!weekday || *month < 1 || *week < 1) return std::nullopt;
      day.month = *month;
      day.week = *week;
      day.weekday = *weekday;
    } else {
      day.form = ZoneTail::Day::Form::zero_based;
      const auto n = number(3, 365);
      if (!n) return std::nullopt;
      day.number = *n;
    }
    if (take('/')) {
      const auto time = clock(167);
      if (!time) return std::nullopt;
      day.time = *time;
    }
    return day;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The day, counted from 1970-01-01, of a change in `year`.
std::int64_t change_day(const ZoneTail::Day& day, std::int64_t year) {
  const std::int64_t first_of_year = civil::days_from_civil(year, 1, 1);
  switch (day.form) {
    case ZoneTail::Day::Form::julian:
      return first_of_year + day.number - 1 + (civil::is_leap(year) && day.number >= 60 ? 1 : 0);
    case ZoneTail::Day::Form::zero_based: return first_of_year + day.number;
    case ZoneTail::Day::Form::month_week_day: break;
  }
  const auto month = static_cast<unsigned>(day.month);
  const std::int64_t first = civil::days_from_civil(year, month, 1);
  const std::int64_t first_weekday = (civil::weekday(first) + 1) % 7;  // 0 = Sunday
  std::int64_t found = first + (day.weekday - first_weekday + 7) % 7 + 7 * (day.week - 1);
  if (found >= first + civil::days_in_month(year, month)) found -= 7;  // week 5: the last
  return found;
}

struct Stretch {
  UtcSeconds begin, end;
  std::int64_t offset;
};

// The stretch of the rule around `utc`, cut at the last listed transition.
Stretch tail_stretch(const ZoneTail& tail, UtcSeconds utc) {
  struct Change {
    UtcSeconds at;
    std::int64_t offset;
    std::size_t order;  // at the same instant, the later year's change holds
  };
  // Two years either side: each year has both changes, whatever the rule's times.
  std::array<Change, 10> changes;
  const std::int64_t year = civil::civil_from_days(civil::day_of(utc)).year;
  std::size_t n = 0;
  for (std::int64_t y = year - 2; y <= year + 2; ++y) {
    changes[n] = {change_day(tail.start, y) * civil::kDay + tail.start.time - tail.standard, tail.summer, n};
    ++n;
    changes[n] = {change_day(tail.end, y) * civil::kDay + tail.end.time - tail.summer, tail.standard, n};
    ++n;
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
  std::size_t i = 0;
  while (i + 1 < n && changes[i + 1].at <= utc) ++i;
  return {std::max(changes[i].at, tail.from), i + 1 < n ? changes[i + 1].at : kFar, changes[i].offset};
}

std::optional<ZoneTail> load_tail(const date::time_zone& zone) {
  try {
    const auto footer = footer_of(kZoneDir + std::string(zone.name()));
    auto tail = footer ? FooterReader(*footer).read() : std::nullopt;
    if (!tail) return std::nullopt;
    const date::sys_info last = zone.get_info(date::sys_seconds{std::chrono::seconds{kYear10000}});
    tail->from = clamp(last.begin.time_since_epoch().count());
    // The rule goes on from the last listed offset; a file where it does not is not trusted.
    if (tail_stretch(*tail, tail->from).offset != last.offset.count()) return std::nullopt;
    return tail;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

core::Result<Zone> find_zone(std::string_view name) {
  const Table& zones = table();
  const auto found = zones.zones.find(name);
  if (found == zones.zones.end()) return core::fail(kUnknownZone);
  Zone zone;
  zone.tz_ = found->second.tz;
  zone.name_ = &found->first;
  if (zone.tz_) {
    // The zone's data is read on first use; a file that cannot be read makes it unknown.
    try {
      (void)zone.tz_->get_info(date::sys_seconds{});
    } catch (const std::exception&) {
      return core::fail(kUnknownZone);
    }
    zone.tail_ = found->second.tail();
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
  if (tail_ && utc >= tail_->from) {
    const Stretch stretch = tail_stretch(*tail_, utc);
    return {stretch.begin, stretch.end, stretch.offset};
  }
  const date::sys_info info = tz_->get_info(date::sys_seconds{std::chrono::seconds{utc}});
  return {clamp(info.begin.time_since_epoch().count()), clamp(info.end.time_since_epoch().count()),
          info.offset.count()};
}

std::int64_t Zone::offset_at(UtcSeconds utc) const { return span_at(utc).offset; }

LocalResolution Zone::resolve(LocalSeconds local) const {
  if (!tz_) return {LocalResolution::Kind::unique, local, local};
  if (tail_ && local >= tail_->from + civil::kDay) return resolve_by_spans(local);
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

// The instants that show `local` lie within a day of `local` read as an instant, and the rule's
// changes are months apart: the span there and its two neighbours hold them all.
LocalResolution Zone::resolve_by_spans(LocalSeconds local) const {
  const Span here = span_at(local);
  const Span before = span_at(here.begin - 1), after = span_at(here.end);
  std::array<UtcSeconds, 3> found{};
  std::size_t count = 0;
  for (const Span* span : {&before, &here, &after}) {
    if (span != &here && span->begin == here.begin) continue;  // the same span again, at either end of time
    const UtcSeconds utc = local - span->offset;
    if (utc >= span->begin && utc < span->end) found[count++] = utc;
  }
  if (count == 1) return {LocalResolution::Kind::unique, found[0], found[0]};
  if (count > 1) {
    std::sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count));
    return {LocalResolution::Kind::ambiguous, found[0], found[count - 1]};
  }
  if (local - here.offset < here.begin) return {LocalResolution::Kind::gap, local - before.offset, local - here.offset};
  return {LocalResolution::Kind::gap, local - here.offset, local - after.offset};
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
