#!/usr/bin/python3
"""Writes sun_reference.csv: sunrise and sunset at places from 60 S to 66 N
on every 7th day of 2026, from PyEphem (Debian: python3-ephem), a reference
independent of libnova. Run once; the table is checked in.

Each day is the local mean solar day at the place's longitude (midnight UTC
moved by longitude / 15 hours), so that no time zone enters the table. The
sun's upper limb on the horizon with 34' of refraction is the standard rise
and set (the centre 0.8333 degrees down): PyEphem's horizon -0:34 with its
own refraction off (pressure 0) and its default upper limb.
"""
import datetime
import math
import sys

import ephem

PLACES = [
    ("drake-passage", -60.00, -65.00),
    ("ushuaia", -54.80, -68.30),
    ("auckland", -36.85, 174.76),
    ("apia", -13.83, -171.76),
    ("singapore", 1.29, 103.85),
    ("honolulu", 21.31, -157.86),
    ("amsterdam", 52.37, 4.90),
    ("reykjavik", 64.15, -21.94),
    ("kuusamo", 65.97, 29.19),
]

UNIX_EPOCH = ephem.Date("1970/1/1 00:00:00")


def observer(lat, lon, when):
    o = ephem.Observer()
    o.lat, o.lon = str(lat), str(lon)
    o.elevation = 0
    o.pressure = 0
    o.horizon = "-0:34"
    o.date = when
    return o


def unix(d):
    return round((float(d) - float(UNIX_EPOCH)) * 86400)


def event(lat, lon, start, kind):
    """The first rise or set within a day of `start` (an ephem.Date), or None."""
    o = observer(lat, lon, start)
    try:
        t = o.next_rising(ephem.Sun()) if kind == "rise" else o.next_setting(ephem.Sun())
    except (ephem.AlwaysUpError, ephem.NeverUpError):
        return None
    return t if float(t) < float(start) + 1 else None


def check_the_definition():
    # On the equator at the March equinox the standard definition gives about
    # 12 h 07 min of daylight (3.3 min either side for the 0.8333 degrees),
    # and the sun is up 6.5 min longer than it would be with its centre on a
    # bare horizon.
    start = ephem.Date("2026/3/20 00:00:00")
    day = unix(event(0, 0, start, "set")) - unix(event(0, 0, start, "rise"))
    if not 12 * 3600 + 6 * 60 <= day <= 12 * 3600 + 8 * 60:
        sys.exit(f"daylight at the equator at the equinox is {day} s")


def main():
    check_the_definition()
    out = sys.stdout if len(sys.argv) < 2 else open(sys.argv[1], "w", encoding="ascii")
    out.write("place,latitude,longitude,date,from,rise,set\n")
    first = datetime.date(2026, 1, 1)
    for name, lat, lon in PLACES:
        for n in range(0, 365, 7):
            day = first + datetime.timedelta(days=n)
            midnight = ephem.Date(day.strftime("%Y/%m/%d 00:00:00"))
            start = ephem.Date(float(midnight) - lon / 360.0)
            start = ephem.Date(math.floor(float(start) * 86400 + 0.5) / 86400)
            rise = event(lat, lon, start, "rise")
            sett = event(lat, lon, start, "set")
            out.write(f"{name},{lat},{lon},{day.isoformat()},{unix(start)},"
                      f"{'' if rise is None else unix(rise)},{'' if sett is None else unix(sett)}\n")


if __name__ == "__main__":
    main()
