#!/usr/bin/python3
"""Writes tests/cpp/common/data/date_cases.json: what Python itself answers for
the date-time readings and conversions that common/datetime reproduces.

Run with the interpreter whose behaviour is the reference:
    /usr/bin/python3 tools/date_cases/gen_date_cases.py

Each ISO case is [text, isoformat() of the result or null when it is refused].
Python 3.11's C parser accepts a few texts that the 3.12 grammar refuses; those
are listed in GRAMMAR_REFUSES, and the generator checks that 3.11 really
differs on each, so the list cannot go stale silently.
"""
import datetime as dt
import itertools
import json
import math
import os
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "cpp", "common", "data", "date_cases.json")

# 3.11 leniencies the grammar refuses: a fraction after the hour or the minute,
# a colon or nothing as the fraction mark, a mark without digits, a stray
# colon before the offset, a NUL after "Z", fractions inside short offsets.
GRAMMAR_REFUSES = [
    "2023-12-01T10.5",
    "2023-12-01T10,5",
    "2023-12-01T10:30.5",
    "2023-12-01T1030.5",
    "2023-12-01T10:30:00:5",
    "2023-12-01T10:30:+09:00",
    "2023-12-01T10:+09:00",
    "2023-12-01T10:30:00.+09:00",
    "2023-12-01T10:30:00,Z",
    "2023-12-01T10:30:00Z\x00",
    "2023-12-01T10:30:00+09.5",
    "2023-12-01T10:30:00+09:30.5",
    "2023-12-01T10:30:00+00000000",
]
# Kept rather than collapsed to UTC: the offset is not zero in every part.
GRAMMAR_KEEPS = {
    "2023-12-01T10:30:00+00:00:00.5": "2023-12-01T10:30:00+00:00:00.500000",
    "2023-12-01T10:30:00-00:00:00.000001": "2023-12-01T10:30:00-00:00:00.000001",
}

ISO_TEXTS = [
    # the forms of the date
    "2023-12-01T10:30:00", "20231201T103000", "20231201T10:30", "2023-12-01T1030",
    "2023-W01-2T10:00:00", "2023W012T10:00", "2023-W01T10", "2023W01T10", "2023-W01", "2023W01",
    "2023-W01-7", "2023W017", "2020-W53-5T00", "2021-W53-1T00", "2015-W53-7T00", "2026-W53-1T00",
    "2023-W00-1T00", "2023-W01-0T00", "2023-W01-8T00", "2023-W1-1T00", "2023-W011T00", "2023W01-1T00",
    "2024-W03-1T10:30", "0001-W01-1T00", "9999-W52-5T00", "9999-W52-7T00", "0000-W01-1T00",
    "2023-12-01", "20231201", "2023-12", "202312", "2023", "2023-335T00", "2023335T00",
    "2023-1201T10:30", "202312-01T10:30", "+2023-12-01T10", "-2023-12-01T10", "02023-12-01T10",
    "2023-12-1T10", "2023-1-01T10", "2020-2020",
    # the forms of the time
    "2023-12-01T10", "2023-12-01T10:30", "2023-12-01T103000", "2023-12-01T10:3000", "2023-12-01T1030:00",
    "2023-12-01T1", "2023-12-01T10:3", "2023-12-01T10:30:0", "2023-12-01T", "2023-12-01T:10",
    "2023-12-01T10:30:00.5", "2023-12-01T10:30:00,5", "2023-12-01T10:30:00.000", "2023-12-01T10:30:00.123456",
    "2023-12-01T10:30:00.1234567", "2023-12-01T10:30:00.9999999", "2023-12-01T10:30:00.", "2023-12-01T103000.25",
    "2023-12-01T103000,25", "2023-12-01T10:30:00.12a", "2023-12-01T10:30:00.1234567a", "2023-12-01T1030001",
    "2023-12-01T10:30:00 ", " 2023-12-01T10:30:00", "2023-12-01T10:30:00\t",
    # separators
    "2023-12-01 10:30:00", "2023-12-01x10:30:00", "2023-12-01\u00e910:30", "2023W01\u00e910", "2023-12-01\U0001F60010:30", "2023-12-01T10:3\u00e9",
    "2023-12-\u00e91T10", "20240115112", "2023-12-01t10:30",
    # the offsets
    "2023-12-01T10:30:00Z", "2023-12-01T10:30:00z", "2023-12-01T10:30:00ZZ", "2023-12-01T10Z", "2023-12-01TZ",
    "2023-12-01T10:30:00+09:00", "2023-12-01T10:30:00+0900", "2023-12-01T10:30:00+09", "2023-12-01T10:30:00-05:00",
    "2023-12-01T10:30:00-00:00", "2023-12-01T10:30:00+00:00", "2023-12-01T10:30:00+00", "2023-12-01T10:30:00-0000",
    "2023-12-01T10:30:00+09:00:30", "2023-12-01T10:30:00+090030", "2023-12-01T10:30:00+09:00:30.5",
    "2023-12-01T10:30:00-09:00:30.000001", "2023-12-01T10:30:00+23:59:59.999999", "2023-12-01T10:30:00+24:00",
    "2023-12-01T10:30:00-24:00", "2023-12-01T10:30:00+25", "2023-12-01T10:30:00+09:75", "2023-12-01T10:30:00+9",
    "2023-12-01T10:30:00+09:0", "2023-12-01T10:30:00+", "2023-12-01T10:30:00+09:00Z", "2023-12-01T10:30:00+09:00 ",
    "2023-12-01T10+09", "2023-12-01T1030+0900", "2023-12-01T10:30+09:00", "2023-12-01T10:30:00.5+09:00",
    "2023-12-01T10:30:00.5-05:30", "2023-12-01T10:30:00,25Z",
    # ranges
    "2023-02-29T00:00:00", "2024-02-29T00:00:00", "1900-02-29T00", "2000-02-29T00", "2023-04-31T00",
    "2023-13-01T00", "2023-00-01T00", "2023-12-00T00", "2023-12-32T00", "0000-01-01T00", "0001-01-01T00",
    "9999-12-31T23:59:59.999999", "2023-12-01T24:00", "2023-12-01T24:00:00", "2023-12-01T23:60",
    "2023-12-01T23:59:60", "2023-13-01T00+24:00",
    # non-ASCII digits are not digits here
    "\uff12\uff10\uff12\uff13-12-01T10", "2023-12-01T\uff11\uff10",
] + GRAMMAR_REFUSES + list(GRAMMAR_KEEPS)


def iso_result(text):
    try:
        return dt.datetime.fromisoformat(text).isoformat()
    except ValueError:
        return None


def iso_cases():
    out = []
    for text in dict.fromkeys(ISO_TEXTS):
        got = iso_result(text)
        if text in GRAMMAR_REFUSES:
            assert got is not None, f"3.11 no longer accepts {text!r}: drop it from GRAMMAR_REFUSES"
            got = None
        elif text in GRAMMAR_KEEPS:
            assert got != GRAMMAR_KEEPS[text], text
            got = GRAMMAR_KEEPS[text]
        out.append([text, got])
    # Every combination of the valid forms, each accepted by both grammars.
    dates = ["2024-03-05", "20240305", "2024-W10-2", "2024W102", "2024-W10", "2024W10"]
    times = ["07", "07:08", "0708", "07:08:09", "070809", "07:08:09.5", "070809,123", "07:08:09.1234567"]
    offsets = ["", "Z", "+09:00", "-0530", "+01", "-02:03:04", "+020304.5", "-00:00"]
    for d, t, o in itertools.product(dates, times, offsets):
        text = f"{d}T{t}{o}"
        got = iso_result(text)
        assert got is not None, text
        out.append([text, got])
    return out


STRPTIME = [
    ("2024-1-5", "%Y-%m-%d"), ("2024-01-05", "%Y-%m-%d"), ("2024-02-29", "%Y-%m-%d"), ("2023-02-29", "%Y-%m-%d"),
    ("2024-13-01", "%Y-%m-%d"), ("2024-00-01", "%Y-%m-%d"), ("0000-01-01", "%Y-%m-%d"), ("24-01-05", "%Y-%m-%d"),
    ("2024-01-155", "%Y-%m-%d"), ("2024-01- 5", "%Y-%m-%d"), ("2024-01-  5", "%Y-%m-%d"), ("2024-1-5x", "%Y-%m-%d"),
    ("2024/01/05", "%Y-%m-%d"), ("2024-01-05 ", "%Y-%m-%d"), ("\uff12\uff10\uff12\uff14-01-05", "%Y-%m-%d"),
    ("2024-01-15 10:30:00", "%Y-%m-%d %H:%M:%S"), ("2024-1-5 9:3:7", "%Y-%m-%d %H:%M:%S"),
    ("2024-01-15  \t10:30:00", "%Y-%m-%d %H:%M:%S"), ("2024-01-15\t10:30:00", "%Y-%m-%d %H:%M:%S"),
    ("2024-01-1510:30:00", "%Y-%m-%d %H:%M:%S"), ("2024-01-15 24:00:00", "%Y-%m-%d %H:%M:%S"),
    ("2024-01-15 10:60:00", "%Y-%m-%d %H:%M:%S"), ("2024-01-15 10:30:60", "%Y-%m-%d %H:%M:%S"),
    ("2024-01-15 10:30:61", "%Y-%m-%d %H:%M:%S"), ("2024-01-15 10:30", "%Y-%m-%d %H:%M:%S"),
    ("2024-01-15 10:30:00+09", "%Y-%m-%d %H:%M:%S"), ("2024-01-15 10:30:00.5", "%Y-%m-%d %H:%M:%S"),
    ("2024-01-15 10:30:00.5", "%Y-%m-%d %H:%M:%S.%f"), ("2024-01-15 10:30:00.123456", "%Y-%m-%d %H:%M:%S.%f"),
    ("2024-01-15 10:30:00.1234567", "%Y-%m-%d %H:%M:%S.%f"), ("2024-01-15 10:30:00.", "%Y-%m-%d %H:%M:%S.%f"),
    ("2024-01-15 10:30:00", "%Y-%m-%d %H:%M:%S.%f"), ("2024-01-15 1:2:3.000010", "%Y-%m-%d %H:%M:%S.%f"),
    ("2024-01-15\u300010:30:00", "%Y-%m-%d %H:%M:%S"), ("2024-01-15\x1c10:30:00", "%Y-%m-%d %H:%M:%S"),
]


def strptime_cases():
    out = []
    for text, fmt in STRPTIME:
        try:
            got = dt.datetime.strptime(text, fmt).isoformat()
        except ValueError:
            got = None
        out.append([text, fmt, got])
    return out


SECONDS = [0, 1, 86400, 1700000000, -1, -86401, 1710459005, 1710459005.25, 0.0000005, 0.0000015, 0.0000025,
           -0.5, -0.0000005, 1699999999.9999996, 1e-7, 1.5, 1710459005.123456789, 253402300799, 253402300800,
           -62135596800, -62135596801, 1.7e12, 1e20, -1e20, 1719792000, 1730595600, 1730599200, 1710054000,
           1710056000]
ZONES = ["Asia/Seoul", "UTC", "America/New_York"]


def convert(fn):
    try:
        return fn().isoformat()
    except (ValueError, OverflowError, OSError):
        return None


def timestamp_cases():
    out = []
    saved = os.environ.get("TZ")
    try:
        for zone in ZONES:
            os.environ["TZ"] = zone
            time.tzset()
            for s in SECONDS:
                local = convert(lambda: dt.datetime.fromtimestamp(s))
                utc = convert(lambda: dt.datetime.fromtimestamp(s, dt.timezone.utc))
                value = {"f": float(s).hex()} if isinstance(s, float) else s
                out.append([zone, value, local, utc])
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()
    return out


def main():
    data = {"iso": iso_cases(), "strptime": strptime_cases(), "timestamps": timestamp_cases()}
    with open(OUT + ".tmp", "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=0)
        f.write("\n")
    os.replace(OUT + ".tmp", OUT)


if __name__ == "__main__":
    main()
