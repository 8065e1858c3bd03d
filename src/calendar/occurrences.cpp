// The occurrences of the calendar's events within one period.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "calendar/calendar_engine.hpp"
#include "calendar/checked_event.hpp"
#include "calendar/civil.hpp"

namespace calendar_engine {

namespace {

using nlohmann::json;
using std::chrono::microseconds;
using std::chrono::seconds;

// Instants count microseconds, while zone offsets and local times count seconds; this factor
// converts between them.
constexpr std::int64_t kMicros = 1'000'000;

struct Occurrence {
  std::string start;  // the sort key: the `start` text
  json event;
};

// Half-open: an event that starts exactly at `to` lies outside.
struct Period {
  Instant from, to;
};

// The wall-clock time of an instant in microseconds.
std::int64_t local_micros(Instant at, ZoneCursor& cursor) {
  return at.time_since_epoch().count() + cursor.offset_at(seconds_of(at)) * kMicros;
}

// A member of an override object that replaces `start` or `end`: absent keeps `produced`.
core::Result<Instant> override_time(const json& changes, const char* key, const char* missing, Instant produced,
                                    const Zone& zone) {
  // An absent member keeps the time the series gives. One that is present but no text, null
  // included, fails with `missing`. A text is read in the zone of the series.
  const auto found = changes.find(key);
  if (found == changes.end()) return produced;
  if (!found->is_string()) return core::fail(missing);
  auto at = parse_local_datetime(found->get_ref<const std::string&>(), zone);
  if (!at) return core::fail(std::move(at.error()));
  return at->instant;
}

// Gathers the occurrences of all events of one call. The work budget and the `limited` mark are
// shared between events, so an expensive series leaves less for those after it. add() runs once
// per event, answer() last.
class Collector {
 public:
  explicit Collector(Period period) : period_(period) {}

  // Adds the occurrences of one event; false once the list is full.
  core::Result<bool> add(const json& event) {
    // Skipped before check_event, so a cancelled event with unusable data cannot fail the call.
    if (is_true(event, "cancelled")) return true;
    auto checked = check_event(event);
    if (!checked) return core::fail(std::move(checked.error()));
    const Zone& zone = checked->zone;
    ZoneCursor cursor(zone);
    // Elapsed time, which suits timed events; all-day ones use `wall_length` below.
    const microseconds duration = checked->end.instant - checked->start.instant;

    std::vector<Instant> candidates;
    if (!checked->recurrence) {
      candidates.push_back(checked->start.instant);
    } else {
      // One event-length before the period: occurrences that began earlier but still run.
      Expansion dates = enumerate(*checked->recurrence, period_.from - duration, period_.to, kMaxOccurrences,
                                  std::min(kWorkBudget, work_left_));
      // The inner min keeps the unsigned counter from wrapping below zero. A limited expansion is
      // reported, but the dates it did find are still used.
      work_left_ -= std::min(work_left_, dates.work);
      if (dates.limited) limited_ = true;
      candidates = std::move(dates.dates);
    }

    const auto overrides_at = event.find("overrides");
    const json* overrides = overrides_at != event.end() && overrides_at->is_object() ? &*overrides_at : nullptr;
    if (overrides && !overrides->empty()) {
      // Override keys add the starts the recurrence does not produce.
      std::unordered_set<std::int64_t> known;
      for (Instant c : candidates) known.insert(c.time_since_epoch().count());
      // An occurrence can be moved into the period from outside it. If 3 March is moved to 10
      // March and the period starts on 9 March, the expansion may not produce 3 March, but its key
      // does. `known` keeps a start that was produced as well from appearing twice.
      for (const auto& entry : overrides->items()) {
        auto at = parse_local_datetime(entry.key(), zone);
        if (!at) return core::fail(std::move(at.error()));
        if (known.insert(at->instant.time_since_epoch().count()).second) candidates.push_back(at->instant);
      }
    }

    const std::int64_t wall_length =
        checked->all_day ? local_micros(checked->end.instant, cursor) - local_micros(checked->start.instant, cursor) : 0;
    for (Instant candidate : candidates) {
      const UtcSeconds utc = seconds_of(candidate);
      // The local start before any change, in the same text form as the keys of `overrides`.
      const std::string key = local_key(cursor.to_local(utc));
      Instant end = candidate + duration;
      if (checked->all_day) {
        // All-day occurrences keep their local midnights across clock changes.
        const std::int64_t target = local_micros(candidate, cursor) + wall_length;
        // Zones resolve whole seconds. The floor keeps the remainder non-negative even before
        // 1970, and it is added back below.
        const LocalSeconds target_seconds = civil::floor_div(target, kMicros);
        const LocalResolution found = cursor.resolve(target_seconds);
        // An end that the clock change skips has no instant, so the call fails. One that occurs
        // twice takes the earlier.
        if (found.kind == LocalResolution::Kind::gap) return core::fail(kAllDayInGap);
        end = instant_of(found.earlier) + microseconds{target - target_seconds * kMicros};
      }
      Instant start = candidate;
      const json* changes = nullptr;
      if (overrides) {
        const auto found = overrides->find(key);
        if (found != overrides->end()) {
          // A null entry cancels this one occurrence.
          if (found->is_null()) continue;
          if (!found->is_object()) return core::fail(kBadOverride);
          changes = &*found;
          auto moved_start = override_time(*changes, "start", kStartMissing, start, zone);
          if (!moved_start) return core::fail(std::move(moved_start.error()));
          auto moved_end = override_time(*changes, "end", kEndMissing, end, zone);
          if (!moved_end) return core::fail(std::move(moved_end.error()));
          start = *moved_start;
          end = *moved_end;
        }
      }
      // Tested after the override is applied, so a moved occurrence counts where it now lies. With
      // a period from 10:00, an event from 09:00 to 10:00 is out, while one of zero length at
      // 10:00 is in.
      const bool overlaps = start == end ? start >= period_.from && start < period_.to
                                         : start < period_.to && end > period_.from;
      if (!overlaps) continue;
      // The offset is taken at the instant itself, so start and end can carry different offsets
      // across a clock change.
      const auto text = [&](Instant at) { return rfc3339_text(at, cursor.offset_at(seconds_of(at))); };
      json occurrence = event;
      occurrence["occurrence"] = key;
      if (changes)
        for (const auto& [name, value] : changes->items()) occurrence[name] = value;
      // Must follow the copying of the changes, whose local texts for start and end would
      // otherwise replace these with offsets.
      occurrence["start"] = text(start);
      occurrence["end"] = text(end);
      std::string sort_key = occurrence["start"].get<std::string>();
      out_.push_back({std::move(sort_key), std::move(occurrence)});
      if (out_.size() >= kMaxOccurrences) {
        limited_ = true;
        // Tells occurrences() to stop asking further events.
        return false;
      }
    }
    return true;
  }

  core::json::Value answer() {
    // Events with the same start text keep the order in which they were added.
    std::stable_sort(out_.begin(), out_.end(),
                     [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
    json events = json::array();
    events.get_ref<json::array_t&>().reserve(out_.size());
    // Moves the events out of the list, so the collector has nothing left to answer a second time.
    for (Occurrence& o : out_) events.push_back(std::move(o.event));
    json answer = json::object();
    answer["events"] = std::move(events);
    answer["limited"] = limited_;
    return core::json::Value(std::move(answer));
  }

 private:
  Period period_;
  std::vector<Occurrence> out_;
  bool limited_ = false;
  std::size_t work_left_ = kCallWorkBudget;
};

}  // namespace

// The period is checked before the calendar. An event that fails its check fails the whole call,
// whereas a full list ends the loop and is still answered, marked as `limited`.
core::Result<core::json::Value> occurrences(const core::json::Value& events, std::string_view from,
                                            std::string_view to) {
  const auto begins = parse_rfc3339(from);
  const auto ends = parse_rfc3339(to);
  if (!begins || !ends) return core::fail(kBadPeriod);
  if (*ends <= *begins || *ends - *begins > seconds{kMaxPeriodSeconds}) return core::fail(kPeriodTooLong);
  if (!events->is_array()) return core::fail(kBadCalendar);
  Collector collector({*begins, *ends});
  for (const json& event : events.get()) {
    auto more = collector.add(event);
    if (!more) return core::fail(std::move(more.error()));
    if (!*more) break;
  }
  return collector.answer();
}

}  // namespace calendar_engine
