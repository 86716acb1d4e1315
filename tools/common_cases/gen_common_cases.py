#!/usr/bin/python3
"""Writes tests/cpp/common/data/python_cases.json: what Python itself answers for
the text, JSON and path behaviour that common/ reproduces in C++.

Run with the interpreter whose behaviour is the reference:
    /usr/bin/python3 tools/common_cases/gen_common_cases.py

Values that plain JSON cannot carry are tagged: a float is {"f": float.hex()},
so NaN, infinities and -0.0 survive and every other float is bit-exact.
"""
import io
import json
import math
import os
import posixpath
import random
import sys
import unicodedata

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "cpp", "common", "data", "python_cases.json")


def tag(v):
    """A Python value in the tagged form the C++ loader turns into a record."""
    if isinstance(v, float):
        return {"f": v.hex()}
    if isinstance(v, dict):
        return {"d": [[k, tag(x)] for k, x in v.items()]}
    if isinstance(v, list):
        return [tag(x) for x in v]
    return v


# ---- character classes over the whole code space ---------------------------

def ranges(pred):
    out, start = [], None
    for cp in range(sys.maxunicode + 2):
        inside = cp <= sys.maxunicode and pred(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            out.append([start, cp - 1])
            start = None
    return out


def assigned(cp):
    # Surrogates cannot travel in UTF-8; unassigned code points may be assigned
    # by the newer Unicode version of ICU, so neither is compared.
    return unicodedata.category(chr(cp)) not in ("Cn", "Cs")


def char_classes():
    c = chr
    return {
        "unicode_version": unicodedata.unidata_version,
        "assigned": ranges(assigned),
        "isspace": ranges(lambda cp: c(cp).isspace()),
        "isdecimal": ranges(lambda cp: c(cp).isdecimal()),
        "isdigit": ranges(lambda cp: c(cp).isdigit()),
        "isnumeric": ranges(lambda cp: c(cp).isnumeric()),
        "isalpha": ranges(lambda cp: c(cp).isalpha()),
        "isprintable": ranges(lambda cp: c(cp).isprintable()),
        # [cp, value] of every non-ASCII decimal digit.
        "decimal_values": [[cp, unicodedata.decimal(c(cp))] for cp in range(0x80, sys.maxunicode + 1)
                           if c(cp).isdecimal()],
    }


def case_maps():
    lower, upper = [], []
    for cp in range(sys.maxunicode + 1):
        if not assigned(cp):
            continue
        ch = chr(cp)
        if ch.lower() != ch:
            lower.append([cp, ch.lower()])
        if ch.upper() != ch:
            upper.append([cp, ch.upper()])
    return {"lower": lower, "upper": upper}


# ---- strings -----------------------------------------------------------------

WHITE = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"
STRIP_INPUTS = [
    "", " ", "a", "  a  ", WHITE + "x y" + WHITE, "\u200bx\u200b", "\ufeffx\ufeff", "\x1cx\x1f",
    "\u180ex\u180e", "가 나\u3000", "\n\r\n", "a\u00a0", "\u2028",
]
SPLIT_INPUTS = STRIP_INPUTS + ["a b\tc\nd", "a\x1cb\x1dc\x1ed\x1fe", "one\u3000two\xa0three\u200bfour",
                               "  leading", "trailing  ", "x\x85y"]
SPLIT_SEP = [("a,b,,c", ",", -1), ("a,b,,c", ",", 1), ("", ",", -1), (",", ",", -1), ("a--b--", "--", -1),
             ("가나가나", "나", -1), ("abc", "abc", -1), ("aaa", "aa", -1), ("a b c", " ", 0), ("a b c", " ", 5)]
LINE_INPUTS = [
    "", "a", "a\n", "a\nb", "a\r\nb", "a\rb", "a\n\nb\n", "\n", "\r\n", "\r\r\n", "a\x0bb\x0cc", "a\x1cb\x1dc\x1ed",
    "a\x85b\u2028c\u2029d", "a\x1fb", "line1\r\nline2\rline3\nline4", "tail\r", "\ufeffbom\nline",
]
CASE_INPUTS = [
    "", "ABC", "Straße", "ΟΔΟΣ", "ΟΔΟΣ ΣΟΦΟΣ.", "Σ", "ΑΣ'Σ", "İstanbul", "ǅemal", "ﬁﬂ", "한국어 ABC", "ŉ",
    "ΐ", "Ǉ", "ß", "ǰ", "\U00010400\U00010428", "Ⅻ", "ⓐⒶ", "ﬃ TEXT", "ᾳ ᾼ", "ʼn",
]
CLASS_INPUTS = [
    "", "123", "١٢٣", "１２３", "²", "½", "Ⅻ", "一二", "12a", " 1", "٣.5", "가나", "abc", "abc1", "ǅ", "\u0301",
    "\t\n", "\x1c\x1f", "\u200b", "\u00a0", "૦૧", "𝟘𝟙", "①",
]
INT_INPUTS = [
    "0", "-0", "+7", " 42 ", "\t-13\n", "007", "1_000", "1__000", "_1", "1_", "+_1", "١٢٣", "１２", "٣_٤",
    "\u3000 5\xa0", "\x855\x85", "\x1c5", "5\x1f", "", " ", "+", "-", "1.0", "1e3", "0x10", "12a", "²",
    "9223372036854775807", "-9223372036854775808", "1 2", "- 1", "𝟘𝟙",
]
FLOAT_INPUTS = [
    "0", "-0", "-0.0", "1.5", " 1.5\n", ".5", "5.", "1e5", "1E-5", "+1e+05", "1_0.5_0e1_0", "1._5", "1_.5",
    "1e_5", "1e", "e5", ".", "", " ", "inf", "-inf", "+INF", " Infinity ", "-iNfInItY", "nan", "-NaN", "infin",
    "nan(1)", "١.٥", "\u30001.25\u3000", "\x1c1.5", "1e500", "-1e500", "1e-500", "0.1", "1e-324",
    "2.2250738585072014e-308", "4.9e-324", "123456789012345678901234567890", "1.7976931348623157e308",
    "0x1p3", "1,5", "1.5.2", "- 1", "--1", "1 e5",
]
REPR_INPUTS = [
    "", "a", "it's", 'say "hi"', "both ' and \"", "back\\slash", "tab\tnl\ncr\r", "\x00\x07\x1b\x7f",
    "\x80\x9f\xa0\xad\xff", "한글", "\u200b\u2028\u3000", "\ue000", "\U0001f600", "\U000e0001", "\u0378",
    "é", "\x1c",
]
FLOAT_REPR = [
    0.1, 1e16, 1e-05, 1.5e+16, 123456789.0, -0.0, 0.0, 1.0, 100.0, 1e22, 1e-4, 0.0001, 9999999999999998.0,
    1e+100, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.30000000000000004, 1 / 3, -1.5, float(2 ** 53),
    float("inf"), float("-inf"), float("nan"), 123456789012345678.0, 12345678901234567.0, 1234567890123456.7,
]


def random_floats(n, seed=20240601):
    rnd = random.Random(seed)
    out = []
    while len(out) < n:
        bits = rnd.getrandbits(64)
        v = __import__("struct").unpack("<d", bits.to_bytes(8, "little"))[0]
        if math.isfinite(v):
            out.append(v)
    # Plain-looking decimals too, where the shortest-digit choice matters most.
    out += [rnd.randint(-10 ** 6, 10 ** 6) / 10 ** rnd.randint(0, 8) for _ in range(n // 2)]
    return out


def try_call(fn, s):
    try:
        return fn(s), None
    except ValueError as e:
        return None, str(e)


def universal_lines(s):
    return [line[:-1] if line.endswith("\n") else line for line in io.StringIO(s, newline=None)]


def strings():
    int_cases = []
    for s in INT_INPUTS:
        v, err = try_call(int, s)
        int_cases.append([s, v, err])
    float_cases = []
    for s in FLOAT_INPUTS:
        v, err = try_call(float, s)
        float_cases.append([s, tag(v) if v is not None else None, err])
    fixed = []
    for v in [0.125, 0.375, 2.675, -0.04, -0.0, 1e21, 1234.5678, 0.5, 1.5, 2.5, float("nan"), float("-inf"),
              66.55, 0.045, 1e-7]:
        for d in (0, 1, 2, 3):
            fixed.append([tag(v), d, format(v, f".{d}f")])
    rounds = []
    for v in [0.125, 0.375, 2.675, 1.005, -2.5, 0.5, 1.5, 2.5, 66.55, 1e300, -0.0, 123.456]:
        for d in (0, 1, 2):
            rounds.append([tag(v), d, tag(round(v, d))])
    return {
        "strip": [[s, s.strip(), s.lstrip(), s.rstrip()] for s in STRIP_INPUTS],
        "strip_chars": [[s, c, s.strip(c), s.lstrip(c), s.rstrip(c)]
                        for s, c in [("xxaxx", "x"), ("가나다가", "가"), ("abcba", "ab"), ("", "a"), ("aaa", "a"),
                                     ("  a  ", ""), ("éaé", "é")]],
        "split": [[s, s.split()] for s in SPLIT_INPUTS],
        "split_sep": [[s, sep, n, s.split(sep, n)] for s, sep, n in SPLIT_SEP],
        "splitlines": [[s, s.splitlines(), s.splitlines(True)] for s in LINE_INPUTS],
        "universal_lines": [[s, universal_lines(s), io.StringIO(s, newline=None).read()] for s in LINE_INPUTS],
        "case": [[s, s.lower(), s.upper()] for s in CASE_INPUTS],
        "classes": [[s, s.isspace(), s.isdigit(), s.isnumeric(), s.isdecimal(), s.isalnum(), s.isalpha()]
                    for s in CLASS_INPUTS],
        "int": int_cases,
        "float": float_cases,
        "float_repr": [[tag(v), repr(v)] for v in FLOAT_REPR],
        "float_repr_random": [[v.hex(), repr(v)] for v in random_floats(1000)],
        "format_fixed": fixed,
        "format_thousands": [[n, format(n, ",")] for n in [0, 7, -7, 999, 1000, -1000, 1234567, -1234567890,
                                                           2 ** 63 - 1, -2 ** 63]],
        "round": rounds,
        "repr": [[s, repr(s)] for s in REPR_INPUTS],
        "cp_len": [[s, len(s)] for s in ["", "abc", "한국어", "\U0001f600x", "e\u0301"]],
    }


# ---- JSON ----------------------------------------------------------------------

NESTED = {"a": [1, {"b": [], "c": {}}, [[]]], "empty": {}, "n": None, "t": True, "x": 1.0}
JSON_VALUES = [
    None, True, False, 0, -5, 2 ** 63 - 1, -2 ** 63, 2 ** 63, 2 ** 64 - 1, 1.0, 0.1, -0.0, 1e16, 1e-05, 1.5e+16,
    123456789.0, float("nan"), float("inf"), float("-inf"),
    "", "plain", "quote\" back\\ slash/", "ctl \x00\x01\x08\x09\x0a\x0c\x0d\x1b\x1f", "del \x7f",
    "한국어 텍스트", "é", "emoji \U0001f600 and \U00010000", "\u2028\u2029", "\ud7ff\ue000\uffff",
    [], {}, [[]], {"": ""}, [1, "a", None, [2.5, {"k": "v"}]], NESTED,
    {"키": "값", "z": 1, "a": 2}, {"list": [1, 2, 3], "obj": {"inner": [{}]}},
]


def json_cases():
    cases = []
    for v in JSON_VALUES:
        for ensure_ascii in (True, False):
            for indent in (None, 0, 2):
                cases.append([tag(v), ensure_ascii, -1 if indent is None else indent,
                              json.dumps(v, ensure_ascii=ensure_ascii, indent=indent)])
    seps = [[tag(NESTED), ",", ":", json.dumps(NESTED, separators=(",", ":"))],
            [tag(NESTED), ";", "=", json.dumps(NESTED, separators=(";", "="))]]
    strs = [[tag(v), str(v), repr(v)] for v in JSON_VALUES]
    return {"dumps": cases, "separators": seps, "str_repr": strs, "loads": loads_cases()}


# json.loads inputs: the non-finite names, repeated keys, and each error with
# its position (positions count code points, so some inputs carry Korean).
LOADS_INPUTS = [
    "NaN", "Infinity", "-Infinity", " \n NaN \t", "[NaN, Infinity, -Infinity]",
    '{"a": NaN, "b": 1, "a": Infinity}', '{"z": 1, "a": 2, "z": 3}', '{"a": 1, "a": {"b": 2}, "a": -Infinity}',
    "nan", "infinity", "-infinity", "+Infinity", "-NaN", "NAN", "inf", "NaNa", "Infinity1", "-Infinityx",
    "", " ", "{", "[", "[1,]", '{"a":1,}', '{"a" 1}', '{"a":}', "[1 2]", '{1: 2}', "-", "tru", "null x",
    '"abc', '"a\\x"', '"\\u12"', '"\\u12G4"', '"\\ud83d\\ude00"', '"\\ud83d\\u12G4x"', '"a\tb"',
    '"한\\q"', '["한글", 1, x]', '{"키": 1,\n "값": }', '\n\n  x', '"\\/\\b\\f\\n\\r\\t\\"\\\\"',
    "1.", "1.5e", "1e5", "1E+2", "-0", "-0.0", "01", "1e400", "-1e400", "2.5e-3",
    "18446744073709551615", "-9223372036854775808", "9223372036854775807",
    '{"키": [1, 2, {"b": null, "c": [true, false]}]}', "[" * 900 + "]" * 900, "[" * 2000 + "]" * 2000,
    '{"a":' * 2000 + "1" + "}" * 2000,
]


def loads_cases():
    out = []
    for text in LOADS_INPUTS:
        try:
            out.append([text, "ok", json.dumps(json.loads(text))])
        except (ValueError, RecursionError) as e:
            out.append([text, type(e).__name__, str(e)])
    return out


# ---- paths ---------------------------------------------------------------------

PATHS = [
    "", ".", "..", "/", "//", "///", "////", "//x", "///x", "/..", "/../x", "a/../..", "a/./b/", "a//b",
    "./a", "../a/../b", "/a/b/../../..", "a/b/c/../../d", "//x/../y", "x/..", "a/..b/c..", "~/x", "a/.../b",
    "/home/user/", "name.", ".bashrc", "..bashrc", "a.b/c", "a.b/c.d", "archive.tar.gz", "...pdf",
    "dir/.hidden", "dir/.hidden.txt", "/a/b.c/", "a/b/", "한글/파일.txt",
]


def path_cases():
    home_cases = []
    saved = os.environ.get("HOME")
    for home in ["/home/tester", "/home/tester/", "/", "", "//srv//"]:
        os.environ["HOME"] = home
        for p in ["~", "~/", "~/x", "~x/y", "x/~", "/~", "~root", "~root/x", "~no_such_user_here/x"]:
            home_cases.append([home, p, posixpath.expanduser(p)])
    if saved is None:
        del os.environ["HOME"]
    else:
        os.environ["HOME"] = saved
    joins = [["a", "b"], ["a/", "b"], ["", "b"], ["a", ""], ["a", "/b"], ["/", "b"], ["a//", "b"]]
    return {
        "normpath": [[p, posixpath.normpath(p)] for p in PATHS],
        "splitext": [[p, list(posixpath.splitext(p))] for p in PATHS],
        "basename": [[p, posixpath.basename(p)] for p in PATHS],
        "dirname": [[p, posixpath.dirname(p)] for p in PATHS],
        "join": [[a, b, posixpath.join(a, b)] for a, b in joins],
        "expanduser": home_cases,
    }


def main():
    data = {
        "python": sys.version.split()[0],
        "chars": char_classes(),
        "case_maps": case_maps(),
        "text": strings(),
        "json": json_cases(),
        "paths": path_cases(),
    }
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        f.write("\n")
    print(f"wrote {OUT} ({os.path.getsize(OUT)} bytes)")


if __name__ == "__main__":
    main()
