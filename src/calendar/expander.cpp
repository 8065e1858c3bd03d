#include "calendar/expander.hpp"

#include <algorithm>
#include <bitset>
#include <optional>

#include "calendar/civil.hpp"

namespace calendar_engine {

namespace {

using civil::floor_div;
using civil::kDay;

// No zone's offset differs from another of its offsets by this much: a local time this far
// beyond a bound's local time cannot be on the other side of the bound.
constexpr std::int64_t kMargin = 3 * kDay;
// The last second of the year 9999, where every walk ends.
constexpr LocalSeconds kLastLocal = civil::days_from_civil(10'000, 1, 1) * kDay - 1;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

struct Day {
  std::int64_t day;  // days since 1970-01-01
  std::int64_t year;
  unsigned month, month_day, year_day, month_length, year_length, weekday;
};

Day day_info(std::int64_t day) {
  const civil::Date date = civil::civil_from_days(day);
  return {day,
          date.year,
          date.month,
          date.day,
          static_cast<unsigned>(day - civil::days_from_civil(date.year, 1, 1) + 1),
          civil::days_in_month(date.year, date.month),
          civil::days_in_year(date.year),
          civil::weekday(day)};
}

// The day-level parts of a rule (with the defaults taken from DTSTART) as one test per day.
class DayFilter {
 public:
  DayFilter(const Rule& rule, std::int64_t start_day) {
    const civil::Date start = civil::civil_from_days(start_day);
    week_start_ = rule.week_start;
    for (auto m : rule.by_month) months_ |= static_cast<std::uint16_t>(1u << m);
    for (auto d : rule.by_month_day) (d > 0 ? month_days_ : month_days_back_) |= 1u << (d > 0 ? d : -d);
    for (auto d : rule.by_year_day) (d > 0 ? year_days_ : year_days_back_).set(d > 0 ? d : -d);
    for (auto w : rule.by_week_no) (w > 0 ? weeks_ : weeks_back_).set(w > 0 ? w : -w);
    for (WeekdayNum d : rule.by_day) {
      if (d.n == 0)
        weekdays_ |= static_cast<std::uint8_t>(1u << d.weekday);
      else
        nth_.push_back(d);
    }
    // What RFC 5545 takes from DTSTART when the rule names no day of its own.
    const bool own_days = !rule.by_week_no.empty() || !rule.by_year_day.empty() || !rule.by_month_day.empty() ||
                          !rule.by_day.empty();
    if (!own_days) {
      if (rule.freq == Frequency::yearly) {
        if (rule.by_month.empty()) months_ = static_cast<std::uint16_t>(1u << start.month);
        month_days_ = 1u << start.day;
      } else if (rule.freq == Frequency::monthly) {
        month_days_ = 1u << start.day;
      } else if (rule.freq == Frequency::weekly) {
        weekdays_ = static_cast<std::uint8_t>(1u << civil::weekday(start_day));
      }
    }
    // An ordinal counts within the month, or within the year of a yearly rule without BYMONTH.
    nth_in_month_ = rule.freq == Frequency::monthly || !rule.by_month.empty();
    has_week_ = weeks_.any() || weeks_back_.any();
    has_year_day_ = year_days_.any() || year_days_back_.any();
    has_month_day_ = month_days_ != 0 || month_days_back_ != 0;
    has_weekday_ = weekdays_ != 0 || !nth_.empty();
  }

  bool month_allowed(unsigned month) const { return months_ == 0 || (months_ >> month & 1u) != 0; }
  // Only BYMONTH and BYMONTHDAY decide (the days of a month can then be listed directly).
  bool by_month_day_only() const { return has_month_day_ && !has_week_ && !has_year_day_ && !has_weekday_; }

  bool passes(const Day& d) const {
    if (!month_allowed(d.month)) return false;
    if (has_year_day_ && !year_days_.test(d.year_day) && !year_days_back_.test(d.year_length - d.year_day + 1))
      return false;
    if (has_month_day_ && (month_days_ >> d.month_day & 1u) == 0 &&
        (month_days_back_ >> (d.month_length - d.month_day + 1) & 1u) == 0)
      return false;
    if (has_weekday_ && !weekday_matches(d)) return false;
    if (has_week_ && !week_matches(d)) return false;
    return true;
  }

  // The days of one month that pass, ascending, appended to `out`.
  void month_days(std::int64_t year, unsigned month, std::vector<std::int64_t>& out) const {
    if (!month_allowed(month)) return;
    const std::int64_t first = civil::days_from_civil(year, month, 1);
    const unsigned length = civil::days_in_month(year, month);
    if (by_month_day_only()) {
      for (unsigned d = 1; d <= length; ++d)
        if ((month_days_ >> d & 1u) != 0 || (month_days_back_ >> (length - d + 1) & 1u) != 0) out.push_back(first + d - 1);
      return;
    }
    Day day = day_info(first);
    for (unsigned d = 1; d <= length; ++d) {
      if (passes(day)) out.push_back(day.day);
      ++day.day;
      ++day.month_day;
      ++day.year_day;
      day.weekday = (day.weekday + 1) % 7;
    }
  }

 private:
  bool weekday_matches(const Day& d) const {
    if ((weekdays_ >> d.weekday & 1u) != 0) return true;
    for (WeekdayNum n : nth_) {
      if (n.weekday != d.weekday) continue;
      const unsigned offset = nth_in_month_ ? d.month_day - 1 : d.year_day - 1;
      const unsigned length = nth_in_month_ ? d.month_length : d.year_length;
      const int from_start = static_cast<int>(offset / 7) + 1;
      const int from_end = -static_cast<int>((length - 1 - offset) / 7) - 1;
      if (n.n == from_start || n.n == from_end) return true;
    }
    return false;
  }

  // The first day of week 1 of `year`: the week (from WKST) that holds 4 January.
  std::int64_t first_week(std::int64_t year) const {
    const std::int64_t fourth = civil::days_from_civil(year, 1, 4);
    return fourth - (civil::weekday(fourth) + 7 - week_start_) % 7;
  }

  // Week numbers count in the week's own year, the year holding its fourth day.
  bool week_matches(const Day& d) const {
    const std::int64_t week = d.day - (d.weekday + 7 - week_start_) % 7;
    const std::int64_t year = civil::civil_from_days(week + 3).year;
    const std::int64_t first = first_week(year);
    const auto number = static_cast<std::size_t>((week - first) / 7 + 1);
    const auto weeks = static_cast<std::size_t>((first_week(year + 1) - first) / 7);
    if (number < 1 || number > weeks) return false;
    return (number < weeks_.size() && weeks_.test(number)) || (weeks - number + 1 < weeks_back_.size() && weeks_back_.test(weeks - number + 1));
  }

  std::uint8_t week_start_ = 0;
  std::uint16_t months_ = 0;  // bit m; 0: every month
  std::uint32_t month_days_ = 0, month_days_back_ = 0;
  std::bitset<367> year_days_, year_days_back_;
  std::bitset<54> weeks_, weeks_back_;
  std::uint8_t weekdays_ = 0;
  std::vector<WeekdayNum> nth_;
  bool nth_in_month_ = false, has_week_ = false, has_year_day_ = false, has_month_day_ = false, has_weekday_ = false;
};

// A sorted list of the values 0..limit-1 given by `listed`, or `fallback` alone when none is.
std::vector<int> values(const std::vector<std::uint8_t>& listed, int fallback, int limit) {
  std::vector<int> out;
  if (listed.empty()) {
    out.push_back(fallback);
    return out;
  }
  // A leap second (BYSECOND=60) names no time of the zone's clock.
  for (auto v : listed)
    if (v < limit) out.push_back(v);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool contains(const std::vector<int>& sorted, int value) { return std::binary_search(sorted.begin(), sorted.end(), value); }

// The next value after `value` in a sorted list.
std::optional<int> next_in(const std::vector<int>& sorted, int value) {
  const auto found = std::upper_bound(sorted.begin(), sorted.end(), value);
  if (found == sorted.end()) return std::nullopt;
  return *found;
}

class Walker {
 public:
  explicit Walker(const ExpansionRequest& r)
      : request_(r), rule_(r.rule), start_(r.start), cursor_(r.zone),
        filter_(r.rule, civil::day_of(r.start)), budget_(std::min(r.budget, kWorkBudget)) {
    const std::int64_t sod = civil::second_of_day(start_);
    const bool daily_or_longer = rule_.freq >= Frequency::daily;
    // Parts that limit a sub-daily rule stay as written; the expanding ones fall back to DTSTART.
    hour_limits_ = !daily_or_longer && !rule_.by_hour.empty();
    minute_limits_ = rule_.freq <= Frequency::minutely && !rule_.by_minute.empty();
    second_limits_ = rule_.freq == Frequency::secondly && !rule_.by_second.empty();
    hours_ = values(rule_.by_hour, static_cast<int>(sod / 3600), 24);
    minutes_ = values(rule_.by_minute, static_cast<int>(sod / 60 % 60), 60);
    seconds_ = values(rule_.by_second, static_cast<int>(sod % 60), 60);
    if (daily_or_longer)
      for (int h : hours_)
        for (int m : minutes_)
          for (int s : seconds_) times_.push_back(h * 3600 + m * 60 + s);

    const UtcSeconds lower = seconds_of(r.lower);
    const UtcSeconds upper = seconds_of(r.upper);
    floor_ = cursor_.to_local(lower) - kMargin;
    ceiling_ = std::min(cursor_.to_local(upper) + kMargin, kLastLocal);
    if (rule_.until) {
      switch (rule_.until->kind) {
        case Until::Kind::instant: ceiling_ = std::min(ceiling_, rule_.until->value + kMargin); break;
        case Until::Kind::local: ceiling_ = std::min(ceiling_, rule_.until->value); break;
        case Until::Kind::date: ceiling_ = std::min(ceiling_, rule_.until->value + kDay - 1); break;
      }
    }
  }

  Expansion run() {
    count_ = 1;
    collect(start_);
    if (!done_ && !(rule_.count && *rule_.count == 1) && start_ <= ceiling_ && !produces_nothing()) {
      if (rule_.freq >= Frequency::daily)
        walk_days();
      else
        walk_times();
    }
    for (Instant extra : request_.extra)
      if (extra >= request_.lower && extra <= request_.upper && !excluded(extra)) out_.dates.push_back(extra);
    std::sort(out_.dates.begin(), out_.dates.end());
    out_.dates.erase(std::unique(out_.dates.begin(), out_.dates.end()), out_.dates.end());
    if (out_.dates.size() > request_.max) {
      out_.dates.resize(request_.max);
      out_.limited = true;
    }
    out_.work = work_;
    return std::move(out_);
  }

 private:
  bool spend() {
    if (++work_ <= budget_) return true;
    out_.limited = true;
    done_ = true;
    return false;
  }

  bool excluded(Instant at) const {
    return std::binary_search(request_.excluded.begin(), request_.excluded.end(), at);
  }

  UtcSeconds instant(LocalSeconds local) { return cursor_.resolve(local).earlier; }

  bool past_until(LocalSeconds t) {
    if (!rule_.until) return false;
    switch (rule_.until->kind) {
      case Until::Kind::instant: return instant(t) > rule_.until->value;
      case Until::Kind::local: return t > rule_.until->value;
      case Until::Kind::date: return t >= rule_.until->value + kDay;
    }
    return false;
  }

  // True when `t` certainly lies before UNTIL, without a zone lookup.
  bool surely_before_until(LocalSeconds t) const {
    if (!rule_.until) return true;
    return rule_.until->kind == Until::Kind::instant ? t + kMargin <= rule_.until->value : t <= ceiling_;
  }

  // One date of the rule, in ascending local order.
  void take(LocalSeconds t) {
    if (!spend() || t <= start_) return;
    if (t > ceiling_ || past_until(t)) {
      done_ = true;
      return;
    }
    ++count_;
    collect(t);
    if (rule_.count && count_ >= *rule_.count) done_ = true;
  }

  void collect(LocalSeconds t) {
    if (t < floor_) return;
    const Instant at = instant_of(instant(t));
    if (at < request_.lower || at > request_.upper || excluded(at)) return;
    out_.dates.push_back(at);
    if (out_.dates.size() >= request_.max) {
      out_.limited = true;
      done_ = true;
    }
  }

  // The dates of one period: `size` candidates in ascending order, the i-th given by `at`.
  template <class At>
  void emit(std::size_t size, At at) {
    if (rule_.by_set_pos.empty()) {
      for (std::size_t i = 0; i < size && !done_; ++i) take(at(i));
      return;
    }
    std::vector<LocalSeconds> chosen;
    for (auto pos : rule_.by_set_pos) {
      const std::int64_t index = pos > 0 ? pos - 1 : static_cast<std::int64_t>(size) + pos;
      if (index >= 0 && index < static_cast<std::int64_t>(size)) chosen.push_back(at(static_cast<std::size_t>(index)));
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    for (std::size_t i = 0; i < chosen.size() && !done_; ++i) take(chosen[i]);
  }

  // A whole day below the lower bound counts its dates without producing them.
  bool count_through(std::int64_t day) {
    if (!rule_.by_set_pos.empty() || times_.empty()) return false;
    const LocalSeconds first = day * kDay + times_.front(), last = day * kDay + times_.back();
    if (last >= floor_ || first <= start_ || !surely_before_until(last)) return false;
    if (rule_.count && count_ + times_.size() >= *rule_.count) return false;
    if (!spend()) return true;
    count_ += times_.size();
    return true;
  }

  void emit_days(const std::vector<std::int64_t>& days) {
    const std::size_t per_day = times_.size();
    if (rule_.by_set_pos.empty()) {
      for (std::size_t d = 0; d < days.size() && !done_; ++d) {
        if (count_through(days[d])) continue;
        for (std::size_t t = 0; t < per_day && !done_; ++t) take(days[d] * kDay + times_[t]);
      }
      return;
    }
    emit(days.size() * per_day, [&](std::size_t i) { return days[i / per_day] * kDay + times_[i % per_day]; });
  }

  // The first day from `day` on that passes the day-level parts, searched no further than the
  // ceiling; absent when there is none (or the budget ran out).
  std::optional<std::int64_t> next_day(std::int64_t day) {
    const std::int64_t last = civil::day_of(ceiling_);
    while (day <= last) {
      if (!spend()) return std::nullopt;
      const Day d = day_info(day);
      if (!filter_.month_allowed(d.month)) {
        day += d.month_length - d.month_day + 1;
        continue;
      }
      if (filter_.passes(d)) return day;
      ++day;
    }
    done_ = true;
    return std::nullopt;
  }

  // Rules whose periods can hold no date at all: a BYSECOND of 60 alone, or, for a sub-daily
  // rule (whose periods all hold the same number of candidates), no BYSETPOS within them.
  bool produces_nothing() const {
    if (seconds_.empty()) return true;
    if (rule_.freq >= Frequency::daily || rule_.by_set_pos.empty()) return false;
    const std::size_t size = rule_.freq == Frequency::hourly   ? minutes_.size() * seconds_.size()
                             : rule_.freq == Frequency::minutely ? seconds_.size()
                                                                 : 1;
    return std::none_of(rule_.by_set_pos.begin(), rule_.by_set_pos.end(), [&](std::int16_t pos) {
      return static_cast<std::size_t>(pos > 0 ? pos : -pos) <= size;
    });
  }

  void walk_days() {
    const civil::Date start = civil::civil_from_days(civil::day_of(start_));
    const std::int64_t start_day = civil::day_of(start_);
    const std::int64_t interval = rule_.interval;
    // Without COUNT nothing before the lower bound needs counting: begin at its period.
    const bool jump = !rule_.count;
    const std::int64_t floor_day = civil::day_of(floor_);
    std::vector<std::int64_t> days;
    switch (rule_.freq) {
      case Frequency::yearly: {
        std::int64_t k = jump ? std::max<std::int64_t>(0, floor_div(civil::civil_from_days(floor_day).year - start.year, interval)) : 0;
        for (; !done_ && spend(); ++k) {
          const std::int64_t year = start.year + k * interval;
          if (civil::days_from_civil(year, 1, 1) * kDay > ceiling_) break;
          days.clear();
          for (unsigned m = 1; m <= 12; ++m) filter_.month_days(year, m, days);
          emit_days(days);
        }
        break;
      }
      case Frequency::monthly: {
        const std::int64_t first_month = start.year * 12 + (start.month - 1);
        std::int64_t k = 0;
        if (jump) {
          const civil::Date floor = civil::civil_from_days(floor_day);
          k = std::max<std::int64_t>(0, floor_div(floor.year * 12 + (floor.month - 1) - first_month, interval));
        }
        for (; !done_ && spend(); ++k) {
          const std::int64_t index = first_month + k * interval;
          const std::int64_t year = floor_div(index, 12);
          const auto month = static_cast<unsigned>(index - year * 12 + 1);
          if (civil::days_from_civil(year, month, 1) * kDay > ceiling_) break;
          days.clear();
          filter_.month_days(year, month, days);
          emit_days(days);
        }
        break;
      }
      case Frequency::weekly: {
        const auto week_of = [&](std::int64_t day) { return day - (civil::weekday(day) + 7 - rule_.week_start) % 7; };
        const std::int64_t first_week = week_of(start_day);
        const std::int64_t step = 7 * interval;
        std::int64_t k = jump ? std::max<std::int64_t>(0, floor_div(week_of(floor_day) - first_week, step)) : 0;
        while (!done_ && spend()) {
          const std::int64_t week = first_week + k * step;
          if (week * kDay > ceiling_) break;
          days.clear();
          for (std::int64_t d = week; d < week + 7; ++d)
            if (filter_.passes(day_info(d))) days.push_back(d);
          if (days.empty()) {
            // A week the day-level parts leave empty: on to the week of the next day they allow.
            const auto next = next_day(week + 7);
            if (!next) break;
            k = std::max(k + 1, ceil_div(week_of(*next) - first_week, step));
            continue;
          }
          emit_days(days);
          ++k;
        }
        break;
      }
      default: {  // daily
        std::int64_t k = jump ? std::max<std::int64_t>(0, floor_div(floor_day - start_day, interval)) : 0;
        while (!done_ && spend()) {
          const std::int64_t day = start_day + k * interval;
          if (day * kDay > ceiling_) break;
          if (!filter_.passes(day_info(day))) {
            const auto next = next_day(day + 1);
            if (!next) break;
            k = ceil_div(*next - start_day, interval);
            continue;
          }
          days.assign(1, day);
          emit_days(days);
          ++k;
        }
        break;
      }
    }
  }

  // Hourly, minutely and secondly rules: one period per step of the grid from DTSTART's hour,
  // minute or second, jumping over days, hours and minutes that the limiting parts exclude.
  void walk_times() {
    const std::int64_t unit = rule_.freq == Frequency::hourly ? 3600 : rule_.freq == Frequency::minutely ? 60 : 1;
    const std::int64_t step = unit * rule_.interval;
    const LocalSeconds origin = floor_div(start_, unit) * unit;
    std::int64_t k = rule_.count ? 0 : std::max<std::int64_t>(0, floor_div(floor_ - origin, step));
    const auto jump_to = [&](LocalSeconds target) { k = std::max(k + 1, ceil_div(target - origin, step)); };
    std::int64_t known_day = 0;
    bool known = false, day_ok = false;
    std::vector<LocalSeconds> set;
    while (!done_ && spend()) {
      const LocalSeconds period = origin + k * step;
      if (period > ceiling_) break;
      const std::int64_t day = civil::day_of(period);
      if (!known || day != known_day) {
        known = true;
        known_day = day;
        day_ok = filter_.passes(day_info(day));
      }
      if (!day_ok) {
        const auto next = next_day(day + 1);
        if (!next) break;
        jump_to(*next * kDay);
        continue;
      }
      const std::int64_t sod = period - day * kDay;
      const int hour = static_cast<int>(sod / 3600), minute = static_cast<int>(sod / 60 % 60),
                second = static_cast<int>(sod % 60);
      if (hour_limits_ && !contains(hours_, hour)) {
        const auto next = next_in(hours_, hour);
        jump_to(next ? day * kDay + *next * 3600 : (day + 1) * kDay);
        continue;
      }
      const LocalSeconds hour_start = day * kDay + hour * 3600;
      if (minute_limits_ && !contains(minutes_, minute)) {
        const auto next = next_in(minutes_, minute);
        jump_to(next ? hour_start + *next * 60 : hour_start + 3600);
        continue;
      }
      if (second_limits_ && !contains(seconds_, second)) {
        const auto next = next_in(seconds_, second);
        jump_to(next ? hour_start + minute * 60 + *next : hour_start + minute * 60 + 60);
        continue;
      }
      set.clear();
      if (rule_.freq == Frequency::hourly) {
        for (int m : minutes_)
          for (int s : seconds_) set.push_back(hour_start + m * 60 + s);
      } else if (rule_.freq == Frequency::minutely) {
        for (int s : seconds_) set.push_back(hour_start + minute * 60 + s);
      } else {
        set.push_back(period);
      }
      emit(set.size(), [&](std::size_t i) { return set[i]; });
      ++k;
    }
  }

  const ExpansionRequest& request_;
  const Rule& rule_;
  const LocalSeconds start_;
  ZoneCursor cursor_;
  DayFilter filter_;
  std::vector<int> hours_, minutes_, seconds_;
  std::vector<std::int32_t> times_;  // seconds of the day, ascending (daily and longer rules)
  bool hour_limits_ = false, minute_limits_ = false, second_limits_ = false;
  LocalSeconds floor_ = 0;    // no local time below it reaches the lower bound
  LocalSeconds ceiling_ = 0;  // nor above it the upper bound or UNTIL
  std::uint64_t count_ = 0;
  std::size_t work_ = 0;
  const std::size_t budget_;
  bool done_ = false;
  Expansion out_;
};

}  // namespace

Expansion expand(const ExpansionRequest& request) { return Walker(request).run(); }

}  // namespace calendar_engine
