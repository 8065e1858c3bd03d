#!/usr/bin/python3
"""The oracle table of the recurrence expansion.

Rows are generated with a fixed seed: recurring events in Europe/Berlin, America/New_York and
UTC, starting on and around the 2024 clock changes, with EXDATE, RDATE and overrides, and
windows that straddle the changes. For every row two independent expanders give the rule's
dates: python3-dateutil (rrulestr over zoneinfo datetimes, whose fold=0 reads a gap with the
offset before it and an overlap as the earlier instant) and libical's icalrecur_iterator (through
libical_oracle, whose local times are read the same way). Both lists become the expected
occurrences by the same assembly (DTSTART first, the set, the period, the overrides).

usage: oracle.py LIBICAL_ORACLE OUT.json
"""
import datetime as dt
import json
import os
import random
import subprocess
import sys
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr

UTC = dt.timezone.utc
ZONES = ["Europe/Berlin", "America/New_York", "UTC"]
# The 2024 clock changes; UTC has none, and takes Berlin's days.
CHANGES = {
    "Europe/Berlin": [dt.date(2024, 3, 31), dt.date(2024, 10, 27)],
    "America/New_York": [dt.date(2024, 3, 10), dt.date(2024, 11, 3)],
    "UTC": [dt.date(2024, 3, 31), dt.date(2024, 10, 27)],
}
WEEKDAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]
SEED = 20240331
LIMIT = 20000


# --- time helpers -------------------------------------------------------------------------

def zone_of(name):
    return ZoneInfo(name)


def instant(naive, zone, fold=0):
    return naive.replace(tzinfo=zone, fold=fold).astimezone(UTC)


def in_gap(naive, zone):
    return instant(naive, zone).astimezone(zone).replace(tzinfo=None) != naive


def ambiguous(naive, zone):
    return not in_gap(naive, zone) and instant(naive, zone, 0) != instant(naive, zone, 1)


def local(at, zone):
    return at.astimezone(zone).replace(tzinfo=None)


def key(at, zone):
    return local(at, zone).strftime("%Y-%m-%dT%H:%M")


def text(at, zone):
    return at.astimezone(zone).isoformat()


def parse_local(value, zone):
    return instant(dt.datetime.strptime(value, "%Y-%m-%dT%H:%M"), zone)


def safe_end(start, length, zone):
    """The wall-clock end `length` after `start`, out of a gap, never read before the start."""
    end = start + length
    if in_gap(end, zone):
        end += dt.timedelta(hours=1)
    if instant(end, zone) < instant(start, zone):
        end = start
    return end


def compact(naive):
    return naive.strftime("%Y%m%dT%H%M%S")


def utc_text(at):
    return at.astimezone(UTC).strftime("%Y%m%dT%H%M%SZ")


def rewrite_until(rule, zone):
    """A date-only UNTIL becomes 23:59:59 local (the later instant) in UTC."""
    pieces = []
    for piece in rule.split(";"):
        if len(piece) == 14 and piece.startswith("UNTIL=") and piece[6:].isdigit():
            day = dt.datetime.strptime(piece[6:], "%Y%m%d").replace(hour=23, minute=59, second=59)
            piece = "UNTIL=" + utc_text(instant(day, zone, fold=1))
        pieces.append(piece)
    return ";".join(pieces)


def with_count(rule, count):
    return ";".join("COUNT=%d" % count if p.startswith("COUNT=") else p for p in rule.split(";"))


def count_of(rule):
    for piece in rule.split(";"):
        if piece.startswith("COUNT="):
            return int(piece[6:])
    return None


# --- the two expanders ----------------------------------------------------------------------

def dateutil_locals(rule, start, zone, last):
    out = []
    for date in rrulestr(rule, dtstart=start.replace(tzinfo=zone)):
        naive = date.replace(tzinfo=None)
        if naive > last or len(out) >= LIMIT:
            break
        out.append(naive)
    return out


def libical_locals(binary, queries):
    lines = "".join("%s\t%s\t%s\t%s\n" % (z, compact(s), r, compact(l)) for z, s, r, l in queries)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    done = subprocess.run([binary], input=lines, capture_output=True, text=True, env=env, check=True)
    out = []
    for line in done.stdout.split("\n")[: len(queries)]:
        if line == "error":
            out.append(None)
        else:
            out.append([dt.datetime.strptime(t, "%Y%m%dT%H%M%S") for t in line.split()])
    return out


def with_start(start, first, reduced):
    """DTSTART is always the first date. `first` is the rule's own list; when it does not begin
    with DTSTART, `reduced` (the same rule with COUNT one less, or None for COUNT=1) follows it."""
    if first and first[0] == start:
        return first
    return [start] + (reduced or [])


# --- the occurrences of one row -------------------------------------------------------------

def occurrences(row, rule_locals):
    zone = zone_of(row["zone"])
    event = row["event"]
    start = parse_local(event["start"], zone)
    end = parse_local(event["end"], zone)
    duration = end - start
    begin = dt.datetime.fromisoformat(row["from"].replace("Z", "+00:00"))
    finish = dt.datetime.fromisoformat(row["to"].replace("Z", "+00:00"))
    lower, upper = begin - duration, finish
    excluded = {parse_local(x, zone) for x in event.get("exdates", [])}
    dates = [instant(n, zone) for n in rule_locals] + [parse_local(x, zone) for x in event.get("rdates", [])]
    candidates = sorted({d for d in dates if lower <= d <= upper and d not in excluded})
    overrides = event.get("overrides", {})
    seen = set(candidates)
    for name in sorted(overrides):
        at = parse_local(name, zone)
        if at not in seen:
            seen.add(at)
            candidates.append(at)
    out = []
    for c in candidates:
        k = key(c, zone)
        if event.get("allDay") is True:
            target = local(c, zone) + (local(end, zone) - local(start, zone))
            if in_gap(target, zone):
                return "Ungültige ganztägige Serienzeit."
            e = instant(target, zone)
        else:
            e = c + duration
        s, title, occurrence = c, event["title"], k
        if k in overrides:
            change = overrides[k]
            if change is None:
                continue
            s, e = parse_local(change["start"], zone), parse_local(change["end"], zone)
            title = change.get("title", title)
        kept = (begin <= s < finish) if s == e else (s < finish and e > begin)
        if kept:
            out.append([text(s, zone), text(e, zone), occurrence, title])
    out.sort(key=lambda o: o[0])
    return out


# --- the rows -------------------------------------------------------------------------------

class Generator:
    def __init__(self):
        self.random = random.Random(SEED)
        self.rows = []

    def pick(self, items):
        return self.random.choice(items)

    def weekday_list(self):
        return ",".join(sorted(self.random.sample(WEEKDAYS, self.random.randint(1, 3)), key=WEEKDAYS.index))

    def rules(self):
        r = self.random
        return [
            ("daily", "FREQ=DAILY"),
            ("daily-interval", "FREQ=DAILY;INTERVAL=%d" % r.choice([2, 3, 5])),
            ("weekly-byday", "FREQ=WEEKLY;BYDAY=" + self.weekday_list()),
            ("weekly-wkst", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SU;WKST=" + r.choice(["MO", "SU"])),
            ("monthly-nth", "FREQ=MONTHLY;BYDAY=%s%s" % (r.choice(["1", "2", "+3", "-1", "-2"]), r.choice(WEEKDAYS))),
            ("monthly-monthday", "FREQ=MONTHLY;BYMONTHDAY=" + r.choice(["15", "-1", "1,-1", "31", "-3,10"])),
            ("monthly-setpos", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=" + r.choice(["1", "-1", "2", "-2,1"])),
            ("yearly", "FREQ=YEARLY"),
            ("yearly-month-nth", "FREQ=YEARLY;BYMONTH=%d;BYDAY=%s%s" % (r.choice([3, 10, 11]), r.choice(["-1", "1", "2"]), r.choice(WEEKDAYS))),
            ("yearly-monthday", "FREQ=YEARLY;BYMONTH=%s;BYMONTHDAY=%s" % (r.choice(["3", "3,10", "11"]), r.choice(["1", "-1", "27,31"]))),
            ("hourly", "FREQ=HOURLY"),
            ("hourly-interval", "FREQ=HOURLY;INTERVAL=%d" % r.choice([2, 5, 7])),
        ]

    BOUNDS = ["none", "count", "until-utc", "until-date", "until-other"]

    def bound(self, kind, name, zone, start):
        """None, COUNT, UNTIL in UTC, date-only UNTIL, or an UTC UNTIL that is a whole local time
        of another zone."""
        r = self.random
        if name.startswith("hourly") and kind == "count":
            kind = "until-utc"  # COUNT over a gap: see the hand-checked rows
        span = dt.timedelta(days=r.randint(3, 70)) if not name.startswith("hourly") else dt.timedelta(hours=r.randint(5, 60))
        if kind == "count":
            return ";COUNT=%d" % r.choice([1, 2, 3, 5, 8, 20])
        if kind == "until-utc":
            return ";UNTIL=" + utc_text(instant(start + span, zone))
        if kind == "until-date":
            return ";UNTIL=" + (start + span).strftime("%Y%m%d")
        if kind == "until-other":
            other = zone_of(self.pick([z for z in ZONES if z != str(zone)]))
            whole = (start + span).replace(minute=0, second=0)
            return ";UNTIL=" + utc_text(instant(whole, other))
        return ""

    def starts(self, zone_name):
        zone = zone_of(zone_name)
        out = []
        for change in CHANGES[zone_name]:
            for back in (0, 1, 6, 30):
                day = dt.datetime.combine(change - dt.timedelta(days=back), dt.time())
                for hm in ((2, 30), (1, 30), (9, 0), (23, 30), (0, 0)):
                    naive = day.replace(hour=hm[0], minute=hm[1])
                    if not in_gap(naive, zone):
                        out.append(naive)
        return out

    def window(self, zone_name, start, kind=None):
        r = self.random
        zone = zone_of(zone_name)
        change = dt.datetime.combine(self.pick(CHANGES[zone_name]), dt.time())
        kind = kind or r.choice(["straddle", "straddle", "start", "away"])
        if kind == "straddle":
            begin = change - dt.timedelta(days=r.randint(0, 12), hours=r.randint(0, 23))
            finish = change + dt.timedelta(days=r.randint(1, 30), hours=r.randint(0, 23))
        elif kind == "start":
            begin = start - dt.timedelta(hours=r.randint(0, 30))
            finish = begin + dt.timedelta(days=r.randint(1, 60))
        else:
            begin = start + dt.timedelta(days=r.randint(100, 300))
            finish = begin + dt.timedelta(days=r.randint(20, 120))
        if finish - begin > dt.timedelta(days=120):
            finish = begin + dt.timedelta(days=120)
        if begin >= finish:
            finish = begin + dt.timedelta(days=1)
        if in_gap(begin, zone):
            begin += dt.timedelta(hours=1)
        # Bounds as the page sends them (UTC) or with the zone's own offset.
        as_utc = r.random() < 0.5
        def bound_text(naive):
            at = instant(naive, zone)
            return at.strftime("%Y-%m-%dT%H:%M:%S.000Z") if as_utc else at.astimezone(zone).isoformat()
        return bound_text(begin), bound_text(finish)

    def series_data(self, row, rule_locals):
        """EXDATE, RDATE and overrides (removed and moved), taken from the rule's own dates."""
        r = self.random
        zone = zone_of(row["zone"])
        event = row["event"]
        produced = [instant(n, zone) for n in rule_locals]
        kinds = r.sample(["exdate", "rdate", "removed", "moved", "none"], r.randint(1, 3))
        if "exdate" in kinds and produced:
            event["exdates"] = [key(d, zone) for d in r.sample(produced, min(len(produced), r.randint(1, 2)))]
        if "rdate" in kinds:
            base = local(produced[-1] if produced else parse_local(event["start"], zone), zone)
            extra = []
            for _ in range(r.randint(1, 2)):
                naive = (base - dt.timedelta(days=r.randint(1, 20), hours=r.randint(0, 5))).replace(second=0)
                if not in_gap(naive, zone):
                    extra.append(naive.strftime("%Y-%m-%dT%H:%M"))
            if extra:
                event["rdates"] = extra
        if ("removed" in kinds or "moved" in kinds) and produced:
            overrides = {}
            chosen = r.sample(produced, min(len(produced), 2))
            if "removed" in kinds:
                overrides[key(chosen[0], zone)] = None
            if "moved" in kinds:
                moved = chosen[-1]
                new_start = local(moved, zone) + dt.timedelta(days=r.choice([-2, 1, 3]), hours=r.choice([0, 2, 5]))
                if not in_gap(new_start, zone):
                    length = parse_local(event["end"], zone) - parse_local(event["start"], zone)
                    new_end = safe_end(new_start, length, zone)
                    overrides[key(moved, zone)] = {
                        "start": new_start.strftime("%Y-%m-%dT%H:%M"),
                        "end": new_end.strftime("%Y-%m-%dT%H:%M"),
                        "title": "Verschoben",
                    }
            if overrides:
                event["overrides"] = overrides

    def add(self, row_id, zone_name, start, length, rule, all_day=False, window=None):
        end = safe_end(start, length, zone_of(zone_name))
        event = {"id": row_id, "title": "Termin", "start": start.strftime("%Y-%m-%dT%H:%M"),
                 "end": end.strftime("%Y-%m-%dT%H:%M"), "timezone": zone_name, "rrule": rule}
        if all_day:
            event["allDay"] = True
        begin, finish = window or self.window(zone_name, start, "start" if "interval" in row_id and "hourly" in row_id else None)
        row = {"id": row_id, "zone": zone_name, "event": event, "from": begin, "to": finish}
        self.rows.append(row)
        return row

    def generate(self):
        r = self.random
        number = 0
        for zone_name in ZONES:
            zone = zone_of(zone_name)
            starts = self.starts(zone_name)
            for round_number in range(len(self.BOUNDS)):
                for index, (name, rule) in enumerate(self.rules()):
                    bound = self.BOUNDS[(round_number + index) % len(self.BOUNDS)]
                    start = self.pick(starts)
                    if name == "hourly-interval":
                        # A grid of several hours runs on local time, libical's on elapsed
                        # time: they part at a clock change, so these rows stay between two.
                        change = self.pick(CHANGES[zone_name]) + dt.timedelta(days=1)
                        start = dt.datetime.combine(change, dt.time(self.pick([0, 7, 13, 22]), 15))
                    if name.startswith("yearly") or name.startswith("monthly"):
                        start = start.replace(hour=self.pick([2, 9, 23]), minute=30)
                        if in_gap(start, zone):
                            start = start.replace(hour=9)
                    all_day = name in ("daily", "weekly-byday", "yearly") and r.random() < 0.25
                    if all_day:
                        start = start.replace(hour=0, minute=0)
                        length = dt.timedelta(days=r.choice([1, 2]))
                    else:
                        length = dt.timedelta(minutes=r.choice([0, 30, 120, 1500]))
                    number += 1
                    self.add("row-%03d %s %s" % (number, zone_name, name), zone_name, start, length,
                             rule + self.bound(bound, name, zone, start), all_day)
        self.fixed()

    def fixed(self):
        """Rows whose answers the hand-checked list of the test states."""
        # 2025 has 52 ISO weeks: no week 53 in it; 2026 has one.
        self.add("fixed weekno-53 in 2025", "Europe/Berlin", dt.datetime(2025, 1, 6, 10), dt.timedelta(hours=1),
                 "FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO", window=("2025-12-01T00:00:00.000Z", "2026-01-20T00:00:00.000Z"))
        self.add("fixed weekno-53 in 2026", "Europe/Berlin", dt.datetime(2025, 1, 6, 10), dt.timedelta(hours=1),
                 "FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO", window=("2026-12-01T00:00:00.000Z", "2027-01-20T00:00:00.000Z"))
        # Every 7 hours across the spring gap: the grid stays on local time (23:30, then 06:30);
        # libical moves on by elapsed time (07:30).
        self.add("fixed hourly interval over the gap", "Europe/Berlin", dt.datetime(2024, 3, 30, 23, 30),
                 dt.timedelta(minutes=45), "FREQ=HOURLY;INTERVAL=7;COUNT=4",
                 window=("2024-03-30T00:00:00.000Z", "2024-04-02T00:00:00.000Z"))
        # A daily 02:30 across the spring gap: 03:30 on the day of the change, 02:30 again after it
        # (libical stays at 03:30 for the day after).
        self.add("fixed daily 02:30 over the gap", "Europe/Berlin", dt.datetime(2024, 3, 29, 2, 30),
                 dt.timedelta(minutes=30), "FREQ=DAILY;COUNT=5",
                 window=("2024-03-28T00:00:00.000Z", "2024-04-05T00:00:00.000Z"))
        # COUNT over the spring gap: 02:00 is counted and read as 03:00, the same instant as the
        # 03:00 that follows; the set keeps that instant once.
        self.add("fixed hourly count over the gap", "Europe/Berlin", dt.datetime(2024, 3, 31, 0), dt.timedelta(minutes=30),
                 "FREQ=HOURLY;COUNT=5", window=("2024-03-30T12:00:00.000Z", "2024-03-31T12:00:00.000Z"))


def expand_rows(rows, binary):
    """Fills each row's expected occurrences from both expanders."""
    horizon = {}
    queries = []
    for row in rows:
        zone = zone_of(row["zone"])
        event = row["event"]
        start = dt.datetime.strptime(event["start"], "%Y-%m-%dT%H:%M")
        finish = dt.datetime.fromisoformat(row["to"].replace("Z", "+00:00"))
        last = local(finish, zone) + dt.timedelta(days=3)
        rule = rewrite_until(event["rrule"], zone)
        count = count_of(rule)
        reduced = with_count(rule, count - 1) if count and count > 1 else (None if count == 1 else rule)
        horizon[row["id"]] = (zone, start, rule, reduced, last, count)
        queries.append((row["zone"], start, rule, last))
        queries.append((row["zone"], start, reduced or rule, last))
    libical = libical_locals(binary, queries)
    for i, row in enumerate(rows):
        zone, start, rule, reduced, last, count = horizon[row["id"]]
        own = dateutil_locals(rule, start, zone, last)
        smaller = dateutil_locals(reduced, start, zone, last) if reduced else None
        row["dateutil"] = with_start(start, own, smaller)
        ical_own, ical_smaller = libical[2 * i], libical[2 * i + 1]
        if ambiguous(start, zone):
            row["libical"] = None  # libical reads an ambiguous DTSTART as the later instant
        elif ical_own is None:
            row["libical"] = "error"
        else:
            row["libical"] = with_start(start, ical_own, ical_smaller if reduced else None)


def main():
    binary, out = sys.argv[1], sys.argv[2]
    generator = Generator()
    generator.generate()
    rows = generator.rows
    expand_rows(rows, binary)
    # Series data from the rule's dates, then the final answers.
    for row in rows:
        if not row["id"].startswith("fixed"):
            generator.series_data(row, row["dateutil"])
    table = []
    for row in rows:
        expected = occurrences(row, row["dateutil"])
        entry = {"id": row["id"], "event": row["event"], "from": row["from"], "to": row["to"], "expected": expected}
        if row["libical"] is None:
            entry["libical"] = "skipped"
        elif row["libical"] == "error":
            entry["libical"] = "refused"
        else:
            other = occurrences(row, row["libical"])
            entry["libical"] = "agrees" if other == expected else "disagrees"
            if other != expected:
                entry["libicalExpected"] = other
        table.append(entry)
    with open(out, "w") as f:
        json.dump(table, f, indent=1)


if __name__ == "__main__":
    main()
