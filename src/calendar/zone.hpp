#pragma once
// Time zones of the calendar: the names tzdata's zic source lists (zones and links, spelled
// exactly so), and the conversions between wall-clock times and instants in one of them.
// Offsets come from date/tz over the system's zoneinfo, and after the last transition a zone file
// lists (2037 for zones with summer time) from the rule the file carries after its data.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace date {
class time_zone;
}

namespace calendar_engine {

struct ZoneTail;

inline constexpr const char* kUnknownZone = "Unbekannte Zeitzone. Bitte eine IANA-Zeitzone wie Europe/Berlin wählen.";

// Wall-clock seconds since 1970-01-01T00:00:00, in no zone.
using LocalSeconds = std::int64_t;
// Seconds since the Unix epoch, UTC.
using UtcSeconds = std::int64_t;
// An instant to the microsecond (RFC 3339 texts may carry a fraction of a second).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

inline Instant instant_of(UtcSeconds utc) { return Instant{std::chrono::seconds{utc}}; }
// The whole second an instant lies in.
inline UtcSeconds seconds_of(Instant instant) {
  return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

// The instants a wall-clock time stands for in a zone.
struct LocalResolution {
  enum class Kind : std::uint8_t { unique, ambiguous, gap };
  Kind kind = Kind::unique;
  // unique: the instant; ambiguous (clocks put back): the earlier one; gap (clocks put
  // forward): the time read with the offset in force before the gap.
  UtcSeconds earlier = 0;
  // ambiguous: the later instant; gap: read with the offset after the gap; unique: `earlier`.
  UtcSeconds later = 0;
};

// One zone of the list. Copies are cheap; the zone data lives for the process.
class Zone {
 public:
  std::string_view name() const { return *name_; }
  // The offset from UTC, in seconds, in force at `utc`.
  std::int64_t offset_at(UtcSeconds utc) const;
  LocalResolution resolve(LocalSeconds local) const;
  friend bool operator==(const Zone& a, const Zone& b) { return a.name_ == b.name_; }

 private:
  friend core::Result<Zone> find_zone(std::string_view name);
  friend class ZoneCursor;
  Zone() = default;
  struct Span {
    UtcSeconds begin, end;  // the offset holds in [begin, end)
    std::int64_t offset;
  };
  Span span_at(UtcSeconds utc) const;
  LocalResolution resolve_by_spans(LocalSeconds local) const;

  const date::time_zone* tz_ = nullptr;  // null: the fixed offset 0 ("Factory")
  // The zone's rule after its last listed transition; null: the last offset holds on.
  const ZoneTail* tail_ = nullptr;
  const std::string* name_ = nullptr;
};

// The zone named exactly `name`, or kUnknownZone. A name is never used as a path.
core::Result<Zone> find_zone(std::string_view name);
// Every known name, in ascending byte order.
std::vector<std::string> zone_names();

// Conversions in one zone that remember the span of the last answer, for the many nearby
// times of one expansion. Not for sharing between threads.
class ZoneCursor {
 public:
  explicit ZoneCursor(const Zone& zone) : zone_(zone) {}
  std::int64_t offset_at(UtcSeconds utc);
  LocalSeconds to_local(UtcSeconds utc) { return utc + offset_at(utc); }
  LocalResolution resolve(LocalSeconds local);
  const Zone& zone() const { return zone_; }

 private:
  void remember(UtcSeconds utc);
  Zone zone_;
  Zone::Span span_{0, 0, 0};
  bool known_ = false;
};

}  // namespace calendar_engine
