#!/usr/bin/python3
"""The zone table after the transitions the zone files list (they end in 2037), where each
file's rule footer takes over: python3's zoneinfo, which reads that rule, for the years 2038 to
2100 in five zones and for a few years in every other zone.

For each zone and year the clock changes are found (a daily walk, then halving to the second).
Around each change the table holds instants (a day, an hour and a second either side) with the
offset in force and the time as RFC 3339 text, and wall-clock times on either side of the gap
or overlap with their kind and the instants they stand for: fold 0 reads them with the offset
before the change, fold 1 with the one after. Two instants and two wall-clock times in January
and July of each year are in the table too, for the years without changes.

usage: zones.py OUT.json
"""
import datetime as dt
import json
import os
import sys
from zoneinfo import ZoneInfo

UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1)
DAY = 86400
# Summer time north and south, and America/Sao_Paulo, whose rule has none.
FULL = ["Europe/Berlin", "America/New_York", "Australia/Sydney", "America/Sao_Paulo", "Pacific/Auckland"]
FULL_YEARS = range(2038, 2101)
# Every zone in these years: the rules' other forms (changes at -1:00 and 50:00, summer time
# below standard time, half-hour steps).
SWEEP_YEARS = [2038, 2039, 2071, 2100]
ZONE_SOURCE = "/usr/share/zoneinfo/tzdata.zi"


def offset(zone, t):
    return int(dt.datetime.fromtimestamp(t, zone).utcoffset().total_seconds())


def changes(zone, year):
    t = int(dt.datetime(year, 1, 1, tzinfo=UTC).timestamp())
    end = int(dt.datetime(year + 1, 1, 1, tzinfo=UTC).timestamp())
    found = []
    while t < end:
        if offset(zone, t + DAY) != offset(zone, t):
            low, high = t, t + DAY
            while high - low > 1:
                middle = (low + high) // 2
                if offset(zone, middle) == offset(zone, low):
                    low = middle
                else:
                    high = middle
            found.append(high)
        t += DAY
    return found


def instant_row(name, zone, t):
    return {"zone": name, "utc": t, "offset": offset(zone, t),
            "text": dt.datetime.fromtimestamp(t, zone).isoformat()}


def local_row(name, zone, wall):
    naive = EPOCH + dt.timedelta(seconds=wall)
    earlier = int(naive.replace(tzinfo=zone, fold=0).timestamp())
    later = int(naive.replace(tzinfo=zone, fold=1).timestamp())
    shown = dt.datetime.fromtimestamp(earlier, zone).replace(tzinfo=None)
    kind = "gap" if shown != naive else ("ambiguous" if earlier != later else "unique")
    return {"zone": name, "local": wall, "text": naive.isoformat(), "kind": kind, "earlier": earlier, "later": later}


def rows(name, years, full):
    zone = ZoneInfo(name)
    instants, locals_ = [], []
    for year in years:
        for month in (1, 7):
            middle = int(dt.datetime(year, month, 15, 12, tzinfo=UTC).timestamp())
            instants.append(instant_row(name, zone, middle))
            locals_.append(local_row(name, zone, int((dt.datetime(year, month, 15, 12) - EPOCH).total_seconds())))
        for change in changes(zone, year):
            before, after = offset(zone, change - 1), offset(zone, change)
            steps = [-DAY, -3600, -1, 0, 1, 3600, DAY] if full else [-1, 0]
            instants += [instant_row(name, zone, change + step) for step in steps]
            # The wall-clock times where the clocks jump, read before and after the change.
            shown_before, shown_after = change + before, change + after
            walls = [shown_before - 3600, shown_before - 1, shown_before, (shown_before + shown_after) // 2,
                     shown_after - 1, shown_after, shown_after + 3600] if full else [
                     shown_before - 1, shown_before, shown_after - 1, shown_after]
            locals_ += [local_row(name, zone, wall) for wall in walls]
    return instants, locals_


def listed_zones():
    names = []
    with open(ZONE_SOURCE) as source:
        for line in source:
            fields = line.split()
            if len(fields) >= 2 and fields[0] == "Z":
                names.append(fields[1])
            elif len(fields) >= 3 and fields[0] == "L":
                names.append(fields[2])
    return sorted(set(names))


def main():
    instants, locals_ = [], []
    for name in FULL:
        more = rows(name, FULL_YEARS, True)
        instants += more[0]
        locals_ += more[1]
    swept = []
    for name in listed_zones():
        if name in FULL or not os.path.isfile(os.path.join("/usr/share/zoneinfo", name)):
            continue
        more = rows(name, SWEEP_YEARS, False)
        instants += more[0]
        locals_ += more[1]
        swept.append(name)
    with open(sys.argv[1], "w") as out:
        json.dump({"instants": instants, "locals": locals_, "swept": swept}, out)


if __name__ == "__main__":
    main()
