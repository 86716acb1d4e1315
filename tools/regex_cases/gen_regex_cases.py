#!/usr/bin/python3
"""Writes tests/cpp/common/data/regex_cases.jsonl: what Python's `re` answers for a
table of (operation, pattern, flags, text, arguments) cases. The C++ regex wrapper's
test reads the file and must give the same answers.

Run with Debian's interpreter from the repository root:
    /usr/bin/python3 tools/regex_cases/gen_regex_cases.py
"""
import json
import os
import re
import sys

FLAG_BITS = {"I": re.IGNORECASE, "M": re.MULTILINE, "S": re.DOTALL, "X": re.VERBOSE, "A": re.ASCII}

KO = "안녕하세요. 반갑습니다! 오늘은 2024년 3월 5일입니다."
EMOJI = "👍🏽 thumbs 👨‍👩‍👧 family 😀!"
WS_PY = "a\x1cb\x1dc\x1ed\x1fe\x85f\u3000g\u00a0h\u2028i\u180ej\u200bk"

# (operation, pattern, flags, text, extra arguments)
CASES = [
    # --- white space: Python's \s has U+001C..U+001F, not U+180E or U+200B
    ("findall", r"\s", "", WS_PY, {}),
    ("findall", r"\S+", "", WS_PY, {}),
    ("split", r"\s+", "", WS_PY, {}),
    ("findall", r"[\s]", "", WS_PY, {}),
    ("findall", r"[^\s]+", "", WS_PY, {}),
    ("findall", r"[\S]+", "", WS_PY, {}),
    ("findall", r"[\Sa]+", "", "a b\x1cc", {}),
    ("findall", r"[^\Sb]", "", "a b\x1cc\n", {}),
    ("findall", r"[x\s]+", "", "ax \x1fx\u3000b", {}),
    ("findall", r"\s", "A", WS_PY, {}),
    ("sub", r"\s+", "", "  a \x1c\x1d b\u3000\u3000c\t\n", {"repl": " "}),
    # --- \w, \d, \b on Hangul, digits of other scripts, numerics
    ("findall", r"\w+", "", KO, {}),
    ("findall", r"\d+", "", "12 ١٢٣ ４５ ①② ⅫⅩ", {}),
    ("findall", r"\w+", "", "x_1 ①② ⅫⅩ ١٢٣ é ß 한글", {}),
    ("findall", r"\b\w", "", "한국어 문장, English words 그리고 123", {}),
    ("findall", r"\w+", "A", "한글 abc_1", {}),
    ("findall", r"\W+", "", KO, {}),
    ("search", r"\b(int|void|char|float|double|struct|union)\s+\w+\s*\([^)]*\)", "",
     "이 문서는 int 함수명 (설명) 을 다룹니다", {}),
    ("search", r"\b(int|void|char|float|double|struct|union)\s+\w+\s*\([^)]*\)", "",
     "int main(int argc,\n char **argv) { return 0; }", {}),
    ("search", r"\b(int|void|char|float|double|struct|union)\s+\w+\s*\([^)]*\)", "", "print(x)", {}),
    # --- . and newlines, $, ^, \Z
    ("findall", r".", "", "a\nb\rc\x85d\u2028", {}),
    ("findall", r".", "S", "a\nb", {}),
    ("search", r"a$", "", "xa\n", {}),
    ("search", r"a$", "", "xa\n\n", {}),
    ("search", r"a\Z", "", "xa\n", {}),
    ("search", r"a\Z", "", "xa", {}),
    ("findall", r"$", "", "a\n", {}),
    ("findall", r"^", "M", "a\nb\n", {}),
    ("findall", r"$", "M", "a\nb\n", {}),
    ("findall", r"^\w", "M", "a\rb\nc\r\nd", {}),
    ("findall", r"\w$", "M", "a\rb\nc\r\nd", {}),
    ("search", r"x.*?(?=y|$)", "S", "x1\n2\n", {}),
    ("search", r"\[표\s+\d+\].*?(?=\[표\s+\d+\]|\[메타데이터\]|$)", "S", "앞\n[표 1] 가\n나\n[표 2] 다\n", {}),
    ("finditer", r"\[표\s+\d+\].*?(?=\[표\s+\d+\]|\[메타데이터\]|$)", "S",
     "앞\n[표 1] 가\n나\n[메타데이터] m\n[표 2] 다\n", {}),
    ("finditer", r"\[메타데이터\].*?(?=\[표\s+\d+\]|\[메타데이터\]|$)", "S", "[메타데이터] a\n[메타데이터] b", {}),
    ("finditer", r"(설비\d+\n[^설]*?)(?=설비\d+|$)", "S", "설비1\n압력 10\n설비2\n설치 장소\n설비3\n온도\n", {}),
    ("findall", r"(설비\d+\n[^설]*?)(?=설비\d+|$)", "S", "머리\n설비1\n가\n설비2\n나\n", {}),
    # --- zero-width split and empty-match iteration (Python 3.7+)
    ("split", r"(?=^#\s*\d+\s*페이지)", "M", "# 1 페이지\n가\n# 2 페이지\n나", {}),
    ("split", r"(?=^#\s*\d+\s*페이지)", "M", "머리말\n# 1 페이지\n가", {}),
    ("split", r"(?=^##\s+.*?\(\d+\s*페이지\))", "M", "## 개요 (1 페이지)\n가\n## 본문 (2 페이지)\n나", {}),
    ("search", r"^#\s*(\d+)\s*페이지", "M", "x\n#\n１２\n페이지입니다", {}),
    ("split", r"\b", "", "a b", {}),
    ("split", r"\s*", "", "ab c", {}),
    ("split", r"x*", "", "axbc", {}),
    ("split", r"", "", "ab", {}),
    ("split", r"(?=b)", "", "abab", {}),
    ("split", r"(\n\n)", "", "p1\n\np2\n\n\np3", {}),
    ("split", r"(\.)", "", "하나. 둘. 셋.", {}),
    ("split", r"(a)|(b)", "", "xaybz", {}),
    ("split", r",", "", "a,b,c,d", {"maxsplit": 2}),
    ("split", r"(,)", "", "a,b,c,d", {"maxsplit": 1}),
    ("split", r"(?<=[.?!])\s+", "", "First one. Second? Third!  Fourth", {}),
    ("split", r"(\n#{1,6} )", "", "# Title\nintro\n## Part\nbody\n### Sub\nmore", {}),
    ("split", r"(\n\*\*\*+\n)", "", "a\n****\nb", {}),
    ("split", r"($)", "", "ab", {}),
    ("finditer", r"x*", "", "abxd", {}),
    ("finditer", r"\b|\w+", "", "ab cd", {}),
    ("finditer", r"", "", "가😀b", {}),
    ("finditer", r"(?=(\w))", "", "한글", {}),
    ("finditer", r"\w+|(?<=(.))", "", "ab, 가나", {}),
    ("findall", r"a|", "", "baac", {}),
    ("sub", r"x*", "", "abxd", {"repl": "-"}),
    ("subn", r"", "", "가😀", {"repl": "|"}),
    ("sub", r"(?m)^", "", "a\nb\n", {"repl": "> "}),
    ("subn", r"\s*", "", "a b", {"repl": "_"}),
    # --- offsets in code points on emoji and Hangul
    ("finditer", r"\w+", "", EMOJI, {}),
    ("finditer", r"[^\x00-\x7f]+", "", EMOJI, {}),
    ("search", r"family", "", EMOJI, {}),
    ("search", r"(?P<word>[가-힣]+)다", "", KO, {}),
    ("search", r"\d+", "", KO, {"pos": 20}),
    ("search", r"^오늘", "", KO, {"pos": 15}),
    ("match", r"오늘", "", KO, {"pos": 15}),
    ("match", r"반갑", "", KO, {}),
    ("fullmatch", r"a|ab", "", "ab", {}),
    ("fullmatch", r"[가-힣]+", "", "한국어", {}),
    ("fullmatch", r"[가-힣]+", "", "한국어!", {}),
    ("search", r"(?<=(가))나", "", "xx가나", {}),
    # --- groups
    ("search", r"(a)(b)?(c)", "", "zac", {}),
    ("search", r"(?P<year>\d{4})-(?P<month>\d\d)(-(?P<day>\d\d))?", "", "on 2024-03 ok", {}),
    ("findall", r"(\w)(\d)?", "", "a1 b c3", {}),
    ("findall", r"(\w+)", "", "하나 둘", {}),
    ("findall", r"(?:ab)+", "", "ababx ab", {}),
    ("search", r"(a)\1", "", "xaa", {}),
    ("search", r"(?P<q>['\"]).*?(?P=q)", "", "say \"hi\" 'x'", {}),
    # --- flags
    ("findall", r"straße", "I", "STRASSE Straße STRAßE", {}),
    ("findall", r"k", "I", "kK\u212a", {}),
    ("findall", r"[a-z]+", "I", "Hello WORLD ǅ", {}),
    ("findall", r"ä", "I", "ÄäA", {}),
    ("findall", r"""\d+  # digits
                     \s* [a-z]+  # then a word""", "X", "12 ab 3cd", {}),
    ("findall", r"a\ b [ ]c \#", "X", "a b c#", {}),
    ("findall", r"(?x) a b", "", "ab a b", {}),
    ("findall", r"(?i)abc", "", "ABC abc", {}),
    ("findall", r"(?s).", "", "a\n", {}),
    ("findall", r"(?i:a)b", "", "Ab AB ab", {}),
    # --- quantifier and escape syntax
    ("findall", r"a{,2}", "", "aaa", {}),
    ("findall", r"a{2,}", "", "a aa aaa", {}),
    ("findall", r"a{}", "", "a{} a", {}),
    ("findall", r"x{", "", "x{ x", {}),
    ("findall", r"\u00e9|\U0001F600|\x41|\101|\0", "", "éA😀\x00", {}),
    ("findall", r"\N{HANGUL SYLLABLE GA}+", "", "가가나", {}),
    ("findall", r"[\u3131-\u318e]+", "", "ㄱㄴ한글ㅏ", {}),
    ("findall", r"\v|\t", "", "a\x0bb\tc\nd", {}),
    ("findall", r"[\v]", "", "a\x0bb\nc", {}),
    ("findall", r"[\b]", "", "a\x08b", {}),
    ("findall", r"[[]", "", "a[b", {}),
    ("findall", r"[]a]", "", "a]b", {}),
    ("findall", r"[·\-=]{3,}", "", "제목 ····· 3\n----\n--\n-=-\n===", {}),
    ("sub", r"\[Page \d+\]\s*\n", "", "[Page 12]\n\n본문\n[page 3]\n끝 [Page 4] \n이어짐[Page 5]", {"repl": ""}),
    ("count", r"\|.*\|.*\|", "", "| a | b |\n|---|---|\na | b\n| x |\n|||", {}),
    ("findall", r"a++b", "", "aaab ab", {}),
    ("findall", r"(?>a+)b", "", "aaab", {}),
    # --- sub templates and callbacks
    ("sub", r"(\w+) (\w+)", "", "hello world 안녕 세계", {"repl": r"\2 \1"}),
    ("sub", r"(?P<a>\w)(?P<b>\w)", "", "ab cd", {"repl": r"\g<b>\g<a>\g<0>"}),
    ("sub", r"(a)|(b)", "", "ab", {"repl": r"[\1|\2]"}),
    ("sub", r"a", "", "aXa", {"repl": r"\n\t\\\&"}),
    ("sub", r"(a)", "", "a", {"repl": r"\g<1>0\10"}),
    ("sub", r"a", "", "a", {"repl": r"\101\0"}),
    ("subn", r"o", "", "foo boo", {"repl": "0", "count": 3}),
    ("sub", r"a", "", "a", {"repl": r"\q"}),
    ("sub", r"a", "", "a", {"repl": r"\2"}),
    ("sub", r"a", "", "a", {"repl": r"\g<x>"}),
    ("sub", r"(a)", "", "a", {"repl": "\\"}),
    # --- errors in patterns
    ("compile", r"(", "", "", {}),
    ("compile", r"a)", "", "", {}),
    ("compile", r"[a", "", "", {}),
    ("compile", r"*a", "", "", {}),
    ("compile", r"\q", "", "", {}),
    ("compile", r"\p{L}", "", "", {}),
    ("compile", r"\h", "", "", {}),
    ("compile", r"\K", "", "", {}),
    ("compile", r"(?P<n>a)(?P<n>b)", "", "", {}),
    ("compile", r"(a)\2", "", "", {}),
    ("compile", r"[z-a]", "", "", {}),
    ("compile", r"a{3,2}", "", "", {}),
    ("compile", r"\u12", "", "", {}),
    ("compile", r"[\8]", "", "", {}),
    ("compile", r"(?<=a+)b", "", "", {}),
    ("compile", r"a(?i)b", "", "", {}),
    ("compile", r"\N{NO SUCH NAME}", "", "", {}),
    ("compile", r"(?P<a>x)(?P=a)", "", "", {}),
    ("compile", r"(?#comment)a", "", "", {}),
    # --- escape
    ("escape", "", "", "a.b*c?(d)[e]{f}|g^h$i\\j+k-l&m~n#o p\tq\nr가😀_=:!,/\"'%@", {}),
]


def flag_value(flags):
    v = 0
    for ch in flags:
        v |= FLAG_BITS[ch]
    return v


def byte_index(text, cp):
    return len(text[:cp].encode("utf-8"))


def match_record(m, text):
    n = m.re.groups
    return {
        "span": list(m.span()),
        "bspan": [byte_index(text, m.start()), byte_index(text, m.end())],
        "groups": list(m.groups()),
        "spans": [list(m.span(g)) for g in range(1, n + 1)],
        "groupdict": m.groupdict(),
    }


def run(op, pattern, flags, text, extra):
    fl = flag_value(flags)
    if op == "escape":
        return re.escape(text)
    rx = re.compile(pattern, fl)
    if op == "compile":
        return {"groups": rx.groups}
    if op in ("search", "match", "fullmatch"):
        m = getattr(rx, op)(text, extra.get("pos", 0))
        return None if m is None else match_record(m, text)
    if op == "finditer":
        return [match_record(m, text) for m in rx.finditer(text, extra.get("pos", 0))]
    if op == "findall":
        out = []
        for item in rx.findall(text):
            out.append(list(item) if isinstance(item, tuple) else [item])
        return out
    if op == "count":
        return len(rx.findall(text))
    if op == "split":
        return rx.split(text, extra.get("maxsplit", 0))
    if op == "sub":
        return rx.sub(extra["repl"], text, extra.get("count", 0))
    if op == "subn":
        return list(rx.subn(extra["repl"], text, extra.get("count", 0)))
    raise ValueError(op)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out_path = os.path.join(root, "tests", "cpp", "common", "data", "regex_cases.jsonl")
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    lines = []
    for op, pattern, flags, text, extra in CASES:
        record = {"op": op, "pattern": pattern, "flags": flags, "text": text, "args": extra}
        try:
            record["expect"] = run(op, pattern, flags, text, extra)
        except (re.error, IndexError, ValueError) as e:
            record["error"] = type(e).__name__
        lines.append(json.dumps(record, ensure_ascii=False))
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("# generated by tools/regex_cases/gen_regex_cases.py with Python %d.%d; do not edit\n"
                % sys.version_info[:2])
        for line in lines:
            f.write(line + "\n")
    print("wrote %d cases to %s" % (len(lines), out_path))


if __name__ == "__main__":
    main()
