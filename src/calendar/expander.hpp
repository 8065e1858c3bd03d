#pragma once
// Our RFC 5545 expander: the rule is walked period by period in floating local time, and each
// date becomes an instant only when it is kept. The walk counts its work, never wall time.
#include <cstddef>
#include <vector>

#include "calendar/rule.hpp"
#include "calendar/zone.hpp"

namespace calendar_engine {

// Units of work one expansion may spend (periods visited, dates produced, days searched)
// before it gives up and reports itself cut short.
inline constexpr std::size_t kWorkBudget = 1'000'000;

struct Expansion {
  std::vector<Instant> dates;  // ascending, each instant once
  bool limited = false;        // `max` dates reached, or the work budget spent
  std::size_t work = 0;        // units spent
};

struct ExpansionRequest {
  const Rule& rule;
  LocalSeconds start;                  // DTSTART, local in `zone`: always the first date, and counted
  const Zone& zone;
  Instant lower, upper;                // inclusive bounds
  const std::vector<Instant>& excluded;  // ascending
  const std::vector<Instant>& extra;
  std::size_t max;
  std::size_t budget = kWorkBudget;  // at most kWorkBudget
};

// The recurrence set (rule dates and extra dates, less the excluded ones) within the bounds.
// A local time in a gap is read with the offset before the gap, one in an overlap as the
// earlier instant.
Expansion expand(const ExpansionRequest& request);

}  // namespace calendar_engine
