// The strict rule reader and our expander: what RFC 5545 leaves to us (DTSTART always first),
// clock changes, UNTIL in its three forms, the parts dateutil or libical read otherwise, the
// hostile rules and the sparse ones the work guard must still follow.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "calendar/calendar_engine.hpp"

namespace {

using nlohmann::json;
namespace ce = calendar_engine;

struct Answer {
  std::vector<std::string> starts;
  bool limited = false;
  std::string error;
};

// The occurrences of one event with `rrule` starting at `start` (local, one minute long unless
// `end` is given), within [from, to].
Answer expand(const std::string& zone, const std::string& start, const std::string& rrule, const std::string& from,
              const std::string& to, const std::string& end = "") {
  json event = {{"title", "Serie"}, {"start", start}, {"timezone", zone}, {"rrule", rrule}};
  event["end"] = end.empty() ? start : end;
  auto answer = ce::occurrences(core::json::Value(json::array({event})), from, to);
  Answer out;
  if (!answer) {
    out.error = answer.error();
    return out;
  }
  for (const json& o : answer->get()["events"]) out.starts.push_back(o["start"].get<std::string>());
  out.limited = answer->get()["limited"].get<bool>();
  return out;
}

using Starts = std::vector<std::string>;

TEST(RuleText, StrictReader) {
  for (const char* text :
       {"FREQ=DAILY", "freq=daily", "Freq=Weekly;byday=mo,tu", "FREQ=DAILY;", "FREQ=DAILY;INTERVAL=70000",
        "FREQ=MONTHLY;BYDAY=+1MO,-1FR,2tu", "FREQ=YEARLY;BYWEEKNO=-53,1;BYDAY=MO", "FREQ=SECONDLY;BYSECOND=60",
        "FREQ=DAILY;UNTIL=20241231", "FREQ=DAILY;UNTIL=20241231T235959", "FREQ=DAILY;until=20241231t235959z",
        "FREQ=DAILY;COUNT=03", "FREQ=YEARLY;BYYEARDAY=-366,1;BYSETPOS=1", "FREQ=MONTHLY;BYMONTHDAY=-31,31",
        "FREQ=DAILY;WKST=su", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=DAILY;COUNT=2147483647",
        "WKST=MO;FREQ=WEEKLY"})
    EXPECT_TRUE(ce::parse_rule(text)) << text;
  for (const char* text :
       {"", ";", "FREQ=DAILY;;", ";FREQ=DAILY", "FREQ=WEEKLY;;COUNT=2", "COUNT=3", "FREQ=DAILY;COUNT=3x",
        "FREQ=DAILY;COUNT=", "FREQ=DAILY;COUNT=0", "FREQ=DAILY;COUNT=-1", "FREQ=DAILY;COUNT=+3",
        "FREQ=DAILY;COUNT=2147483648", "FREQ=DAILY;FOO=1", "FREQ=DAILY;FREQ=WEEKLY", "FREQ=DAILY;freq=DAILY",
        "FREQ=DAILY;COUNT=2;COUNT=2", "FREQ=DAILY;INTERVAL=0", "FREQ=DAILY;INTERVAL=1.5", "FREQ=DAILY;INTERVAL=0x10",
        "FREQ=DAILY; COUNT=2", "FREQ=DAILY ", "FREQ=FORTNIGHTLY", "FREQ=DAILY;BYHOUR=24", "FREQ=DAILY;BYMINUTE=60",
        "FREQ=DAILY;BYSECOND=61", "FREQ=MONTHLY;BYMONTHDAY=0", "FREQ=MONTHLY;BYMONTHDAY=32",
        "FREQ=MONTHLY;BYMONTHDAY=001", "FREQ=YEARLY;BYYEARDAY=367", "FREQ=YEARLY;BYWEEKNO=54",
        "FREQ=YEARLY;BYWEEKNO=0", "FREQ=YEARLY;BYMONTH=13", "FREQ=YEARLY;BYMONTH=0", "FREQ=MONTHLY;BYDAY=0MO",
        "FREQ=MONTHLY;BYDAY=54MO", "FREQ=MONTHLY;BYDAY=MON", "FREQ=MONTHLY;BYDAY=MO,", "FREQ=MONTHLY;BYDAY=,MO",
        "FREQ=MONTHLY;BYDAY=MO,,TU", "FREQ=DAILY;BYSETPOS=1", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0",
        "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=367", "FREQ=DAILY;WKST=XX", "FREQ=DAILY;UNTIL=20240230",
        "FREQ=DAILY;UNTIL=20241231T240000Z", "FREQ=DAILY;UNTIL=20241231T2359Z", "FREQ=DAILY;UNTIL=2024-12-31",
        "FREQ=DAILY;UNTIL=20241231Z", "FREQ=DAILY;COUNT=2;UNTIL=20241231", "FREQ=WEEKLY;BYMONTHDAY=1",
        "FREQ=MONTHLY;BYWEEKNO=1", "FREQ=DAILY;BYYEARDAY=1", "FREQ=WEEKLY;BYDAY=1MO",
        "FREQ=YEARLY;BYWEEKNO=1;BYDAY=1MO", "FREQ=DAILY;BYEASTER=0", "FREQ=DAILY;X-NAME=1", "RRULE:FREQ=DAILY",
        "FREQ=DAILY;COUNT=\xEF\xBC\x92", "FREQ=DAILY;=1", "FREQ"}) {
    auto rule = ce::parse_rule(text);
    ASSERT_FALSE(rule) << text;
    EXPECT_EQ(rule.error(), ce::kBadRule) << text;
  }
  EXPECT_EQ(ce::parse_rule("FREQ=YEARLY;INTERVAL=70000")->interval, 70'000u);
  EXPECT_EQ(ce::parse_rule("freq=daily;until=20241231")->until->kind, ce::Until::Kind::date);
}

TEST(Expansion, DtstartIsAlwaysTheFirstOccurrence) {
  // A Monday event with a Tuesday rule: its Monday, then Tuesdays; DTSTART counts toward COUNT.
  EXPECT_EQ(expand("Europe/Berlin", "2024-04-01T10:00", "FREQ=WEEKLY;BYDAY=TU;COUNT=3", "2024-03-25T00:00:00Z",
                   "2024-05-01T00:00:00Z")
                .starts,
            (Starts{"2024-04-01T10:00:00+02:00", "2024-04-02T10:00:00+02:00", "2024-04-09T10:00:00+02:00"}));
  EXPECT_EQ(expand("UTC", "2024-04-01T10:00", "FREQ=WEEKLY;BYDAY=TU;COUNT=1", "2024-03-25T00:00:00Z",
                   "2024-05-01T00:00:00Z")
                .starts,
            (Starts{"2024-04-01T10:00:00+00:00"}));
  // Also after UNTIL, and with a rule that never produces a date.
  EXPECT_EQ(expand("UTC", "2024-04-01T10:00", "FREQ=DAILY;UNTIL=20240301T000000Z", "2024-03-25T00:00:00Z",
                   "2024-05-01T00:00:00Z")
                .starts,
            (Starts{"2024-04-01T10:00:00+00:00"}));
  EXPECT_EQ(expand("UTC", "2024-04-01T10:00", "FREQ=SECONDLY;BYSECOND=60", "2024-03-25T00:00:00Z",
                   "2024-05-01T00:00:00Z")
                .starts,
            (Starts{"2024-04-01T10:00:00+00:00"}));
  EXPECT_EQ(expand("UTC", "2024-04-01T10:00", "FREQ=YEARLY;INTERVAL=70000", "2024-03-25T00:00:00Z",
                   "2024-05-01T00:00:00Z")
                .starts,
            (Starts{"2024-04-01T10:00:00+00:00"}));
}

TEST(Expansion, ClockChanges) {
  struct Case {
    const char* zone;
    const char* start;
    const char* rrule;
    const char* from;
    const char* to;
    Starts starts;
  } cases[] = {
      // The gap: 02:30 is read with the offset before it, which moves it an hour on.
      {"Europe/Berlin", "2024-03-30T02:30", "FREQ=DAILY;COUNT=3", "2024-03-29T00:00:00Z", "2024-04-05T00:00:00Z",
       {"2024-03-30T02:30:00+01:00", "2024-03-31T03:30:00+02:00", "2024-04-01T02:30:00+02:00"}},
      // The overlap: the earlier of the two instants.
      {"Europe/Berlin", "2024-10-26T02:30", "FREQ=DAILY;COUNT=3", "2024-10-25T00:00:00Z", "2024-10-30T00:00:00Z",
       {"2024-10-26T02:30:00+02:00", "2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"}},
      // Hourly over the gap: 02:00 is 03:00, an instant the set holds once.
      {"Europe/Berlin", "2024-03-31T00:00", "FREQ=HOURLY;COUNT=5", "2024-03-30T00:00:00Z", "2024-04-01T00:00:00Z",
       {"2024-03-31T00:00:00+01:00", "2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00",
        "2024-03-31T04:00:00+02:00"}},
      // The same after 2037, where the zone's rule goes on past its listed transitions.
      {"Europe/Berlin", "2040-03-24T02:30", "FREQ=DAILY;COUNT=3", "2040-03-23T00:00:00Z", "2040-03-30T00:00:00Z",
       {"2040-03-24T02:30:00+01:00", "2040-03-25T03:30:00+02:00", "2040-03-26T02:30:00+02:00"}},
      {"Europe/Berlin", "2040-10-27T02:30", "FREQ=DAILY;COUNT=3", "2040-10-26T00:00:00Z", "2040-10-31T00:00:00Z",
       {"2040-10-27T02:30:00+02:00", "2040-10-28T02:30:00+02:00", "2040-10-29T02:30:00+01:00"}},
      {"Australia/Sydney", "2040-03-31T02:30", "FREQ=DAILY;COUNT=3", "2040-03-30T00:00:00Z", "2040-04-05T00:00:00Z",
       {"2040-03-31T02:30:00+11:00", "2040-04-01T02:30:00+11:00", "2040-04-02T02:30:00+10:00"}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.zone, c.start, c.rrule, c.from, c.to).starts, c.starts) << c.start;
}

// A weekly series from December 2037 keeps its 10:00 through the summers of 2038 to 2040: the
// first occurrence with each new offset.
TEST(Expansion, WeeklySeriesAcross2038KeepsItsLocalTime) {
  struct Case {
    const char* zone;
    Starts changes;
  } cases[] = {
      {"Europe/Berlin",
       {"2038-03-29T10:00:00+02:00", "2038-11-01T10:00:00+01:00", "2039-03-28T10:00:00+02:00",
        "2039-10-31T10:00:00+01:00", "2040-03-26T10:00:00+02:00", "2040-10-29T10:00:00+01:00"}},
      {"America/New_York",
       {"2038-03-15T10:00:00-04:00", "2038-11-08T10:00:00-05:00", "2039-03-14T10:00:00-04:00",
        "2039-11-07T10:00:00-05:00", "2040-03-12T10:00:00-04:00", "2040-11-05T10:00:00-05:00"}},
      {"Australia/Sydney",
       {"2038-04-05T10:00:00+10:00", "2038-10-04T10:00:00+11:00", "2039-04-04T10:00:00+10:00",
        "2039-10-03T10:00:00+11:00", "2040-04-02T10:00:00+10:00", "2040-10-08T10:00:00+11:00"}},
  };
  // A period spans at most 120 days: three years in windows of three months, which meet without
  // overlapping (a period holds its start, not its end).
  std::vector<std::string> bounds;
  for (int year = 2038; year <= 2040; ++year)
    for (const char* month : {"-01", "-04", "-07", "-10"}) bounds.push_back(std::to_string(year) + month + "-01T00:00:00Z");
  bounds.push_back("2041-01-01T00:00:00Z");
  for (const Case& c : cases) {
    Starts starts;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      const Answer answer = expand(c.zone, "2037-12-07T10:00", "FREQ=WEEKLY", bounds[i], bounds[i + 1]);
      ASSERT_EQ(answer.error, "") << c.zone << " " << bounds[i];
      starts.insert(starts.end(), answer.starts.begin(), answer.starts.end());
    }
    EXPECT_EQ(starts.size(), 157u) << c.zone;
    Starts changes;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i].substr(10, 9), "T10:00:00") << c.zone << " " << starts[i];
      if (i > 0 && starts[i].substr(19) != starts[i - 1].substr(19)) changes.push_back(starts[i]);
    }
    EXPECT_EQ(changes, c.changes) << c.zone;
  }
}

TEST(Expansion, UntilInItsThreeForms) {
  const auto days = [](const std::string& rule) {
    return expand("Europe/Berlin", "2024-05-01T10:00", rule, "2024-04-30T00:00:00Z", "2024-05-10T00:00:00Z").starts.size();
  };
  EXPECT_EQ(days("FREQ=DAILY;UNTIL=20240503T080000Z"), 3u);  // an instant, inclusive
  EXPECT_EQ(days("FREQ=DAILY;UNTIL=20240503T075959Z"), 2u);
  EXPECT_EQ(days("FREQ=DAILY;UNTIL=20240503T100000"), 3u);  // floating: the wall-clock time
  EXPECT_EQ(days("FREQ=DAILY;UNTIL=20240503T095959"), 2u);
  EXPECT_EQ(days("FREQ=DAILY;until=20240503"), 3u);  // a date left alone: the local date
  EXPECT_EQ(days("FREQ=DAILY;UNTIL=20240503"), 3u);  // rewritten to 21:59:59Z
  // 19:00 Berlin until an instant that is 13:00 in New York (17:00Z).
  EXPECT_EQ(expand("Europe/Berlin", "2024-05-01T19:00", "FREQ=DAILY;UNTIL=20240503T170000Z", "2024-04-30T00:00:00Z",
                   "2024-05-10T00:00:00Z")
                .starts.size(),
            3u);
}

TEST(Expansion, PartsAsRfc5545ReadsThem) {
  struct Case {
    const char* zone;
    const char* start;
    const char* rule;
    const char* from;
    const char* to;
    Starts starts;
  } cases[] = {
      // RFC 5545's WKST example: the same rule with another week start.
      {"America/New_York", "1997-08-05T09:00", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
       "1997-08-01T00:00:00Z", "1997-09-30T00:00:00Z",
       {"1997-08-05T09:00:00-04:00", "1997-08-10T09:00:00-04:00", "1997-08-19T09:00:00-04:00",
        "1997-08-24T09:00:00-04:00"}},
      {"America/New_York", "1997-08-05T09:00", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
       "1997-08-01T00:00:00Z", "1997-09-30T00:00:00Z",
       {"1997-08-05T09:00:00-04:00", "1997-08-17T09:00:00-04:00", "1997-08-19T09:00:00-04:00",
        "1997-08-31T09:00:00-04:00"}},
      // RFC 5545: Monday of week 20.
      {"America/New_York", "1997-05-12T09:00", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "1998-01-01T00:00:00Z",
       "1998-05-01T00:00:00Z", {}},
      {"America/New_York", "1997-05-12T09:00", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "1998-05-01T00:00:00Z",
       "1998-06-01T00:00:00Z", {"1998-05-11T09:00:00-04:00"}},
      // 2025 has 52 weeks, 2026 has 53.
      {"UTC", "2025-01-06T10:00", "FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO", "2025-12-01T00:00:00Z", "2026-01-20T00:00:00Z",
       {}},
      {"UTC", "2025-01-06T10:00", "FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO", "2026-12-01T00:00:00Z", "2027-01-20T00:00:00Z",
       {"2026-12-28T10:00:00+00:00"}},
      // A BYDAY list is a union, ordinals or not.
      {"UTC", "2024-01-01T10:00", "FREQ=MONTHLY;BYDAY=1MO,TU;COUNT=6", "2023-12-01T00:00:00Z", "2024-03-01T00:00:00Z",
       {"2024-01-01T10:00:00+00:00", "2024-01-02T10:00:00+00:00", "2024-01-09T10:00:00+00:00",
        "2024-01-16T10:00:00+00:00", "2024-01-23T10:00:00+00:00", "2024-01-30T10:00:00+00:00"}},
      // Months without a 31st are skipped; the last day of each month.
      {"UTC", "2024-01-31T10:00", "FREQ=MONTHLY;COUNT=3", "2024-01-01T00:00:00Z", "2024-04-15T00:00:00Z",
       {"2024-01-31T10:00:00+00:00", "2024-03-31T10:00:00+00:00"}},
      {"UTC", "2024-01-31T10:00", "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=3", "2024-01-15T00:00:00Z",
       "2024-05-01T00:00:00Z",
       {"2024-01-31T10:00:00+00:00", "2024-02-29T10:00:00+00:00", "2024-03-31T10:00:00+00:00"}},
      // The last workday of the month.
      {"UTC", "2024-01-31T10:00", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3", "2024-01-15T00:00:00Z",
       "2024-05-01T00:00:00Z",
       {"2024-01-31T10:00:00+00:00", "2024-02-29T10:00:00+00:00", "2024-03-29T10:00:00+00:00"}},
      // The last hour of the year; the sub-daily walk jumps over the days between.
      {"UTC", "2023-06-01T00:00", "FREQ=HOURLY;BYYEARDAY=-1;BYHOUR=23", "2023-12-01T00:00:00Z", "2024-01-05T00:00:00Z",
       {"2023-12-31T23:00:00+00:00"}},
      // Without COUNT the walk begins at the period: a daily rule from 1900.
      {"Europe/Berlin", "1900-01-01T08:00", "FREQ=DAILY;INTERVAL=3", "2024-05-01T00:00:00Z", "2024-05-07T00:00:00Z",
       {"2024-05-01T08:00:00+02:00", "2024-05-04T08:00:00+02:00"}},
      // With COUNT every date from DTSTART is counted: 100000 days from 1900 reach 2173.
      {"UTC", "1900-01-01T08:00", "FREQ=DAILY;COUNT=100000", "2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z",
       {"2024-05-01T08:00:00+00:00", "2024-05-02T08:00:00+00:00"}},
      {"UTC", "1900-01-01T08:00", "FREQ=DAILY;COUNT=45000", "2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z", {}},
  };
  for (const Case& c : cases) {
    const Answer answer = expand(c.zone, c.start, c.rule, c.from, c.to);
    EXPECT_EQ(answer.error, "") << c.rule;
    EXPECT_EQ(answer.starts, c.starts) << c.rule << " from " << c.start << " in " << c.from << " .. " << c.to;
    EXPECT_FALSE(answer.limited) << c.rule;
  }
}

// Rules that name a date no year has: each call returns, with the start alone in a window that
// holds it and nothing a year later. Whether the guard reports `limited` is its own business.
TEST(Expansion, HostileRulesAnswer) {
  for (const char* rule :
       {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
        "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30;COUNT=5", "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30;COUNT=5",
        "FREQ=SECONDLY;BYSETPOS=2;BYMONTH=1", "FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30;COUNT=3"}) {
    const Answer near = expand("Europe/Berlin", "2024-05-01T10:00", rule, "2024-04-30T00:00:00Z", "2024-05-10T00:00:00Z");
    EXPECT_EQ(near.error, "") << rule;
    EXPECT_EQ(near.starts, Starts{"2024-05-01T10:00:00+02:00"}) << rule;
    const Answer later = expand("Europe/Berlin", "2024-05-01T10:00", rule, "2025-05-01T00:00:00Z", "2025-08-28T00:00:00Z");
    EXPECT_EQ(later.error, "") << rule;
    EXPECT_TRUE(later.starts.empty()) << rule;
  }
  // A rule whose dates lie beyond what the guard may walk through: it gives up and says so.
  const Answer walked = expand("UTC", "2000-01-01T00:00", "FREQ=SECONDLY;COUNT=2000000000", "2030-01-01T00:00:00Z",
                               "2030-01-02T00:00:00Z");
  EXPECT_TRUE(walked.starts.empty());
  EXPECT_TRUE(walked.limited);
}

// All expansions of one call share a budget: a file of rules that each spend their own whole
// budget answers too, and what comes after them shows its start alone.
TEST(Expansion, OneCallSharesOneBudget) {
  json events = json::array();
  const std::size_t heavy = ce::kCallWorkBudget / ce::kWorkBudget + 5;
  for (std::size_t i = 0; i < heavy; ++i)
    events.push_back({{"title", "T"}, {"start", "2000-01-01T00:00"}, {"end", "2000-01-01T00:00"}, {"timezone", "UTC"},
                      {"rrule", "FREQ=SECONDLY;COUNT=2000000000"}});
  events.push_back({{"title", "W"}, {"start", "2030-01-01T10:00"}, {"end", "2030-01-01T11:00"}, {"timezone", "UTC"},
                    {"rrule", "FREQ=DAILY;COUNT=3"}});
  auto answer = ce::occurrences(core::json::Value(events), "2030-01-01T00:00:00Z", "2030-01-10T00:00:00Z");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->get()["events"].size(), 1u);
  EXPECT_EQ(answer->get()["events"][0]["start"], "2030-01-01T10:00:00+00:00");
  EXPECT_TRUE(answer->get()["limited"].get<bool>());
}

TEST(Expansion, SparseRulesAreFollowed) {
  const Answer leap_monday = expand("Europe/Berlin", "2016-02-29T09:00", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO;COUNT=2",
                                    "2044-02-01T00:00:00Z", "2044-03-15T00:00:00Z");
  EXPECT_EQ(leap_monday.starts, Starts{"2044-02-29T09:00:00+01:00"});
  EXPECT_FALSE(leap_monday.limited);

  const Answer minutes = expand("Europe/Berlin", "2025-01-01T00:00", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29",
                                "2028-02-27T00:00:00Z", "2028-03-03T00:00:00Z", "2025-01-01T00:01");
  ASSERT_EQ(minutes.starts.size(), 1440u);
  EXPECT_EQ(minutes.starts.front(), "2028-02-29T00:00:00+01:00");
  EXPECT_EQ(minutes.starts.back(), "2028-02-29T23:59:00+01:00");
  EXPECT_FALSE(minutes.limited);
}

TEST(Expansion, TenThousandDatesAtMostPerEvent) {
  const Answer answer = expand("UTC", "2024-05-01T00:00", "FREQ=MINUTELY", "2024-05-01T00:00:00Z", "2024-05-09T00:00:00Z");
  EXPECT_EQ(answer.starts.size(), 10'000u);
  EXPECT_TRUE(answer.limited);
  EXPECT_EQ(answer.starts.back(), "2024-05-07T22:39:00+00:00");
}

// The answer's own cap: the 10,000th occurrence sets `limited`, whatever would follow.
TEST(Occurrences, TenThousandAtMostInAll) {
  for (const int count : {9'999, 10'000, 10'001}) {
    json events = json::array();
    for (int i = 0; i < count; ++i)
      events.push_back({{"title", "T"}, {"start", "2024-05-01T10:00"}, {"end", "2024-05-01T11:00"}, {"id", i}});
    auto answer = ce::occurrences(core::json::Value(events), "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
    ASSERT_TRUE(answer) << answer.error();
    const json& got = answer->get();
    EXPECT_EQ(got["events"].size(), static_cast<std::size_t>(std::min(count, 10'000))) << count;
    EXPECT_EQ(got["limited"], count >= 10'000) << count;
    EXPECT_EQ(got["events"].back()["id"], std::min(count, 10'000) - 1);
  }
}

}  // namespace
