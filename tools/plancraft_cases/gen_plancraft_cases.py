#!/usr/bin/python3
"""Writes tests/cpp/plancraft/setup/data/plancraft_cases.json: what Python's `re`
answers, on random texts, for the report module's section-header patterns and
section-reference patterns. The hand-written matchers of the setup group must
give the same answers.

Run with Debian's interpreter from the repository root:
    /usr/bin/python3 tools/plancraft_cases/gen_plancraft_cases.py
"""
import json
import os
import random
import re

HEADER_PATTERNS = [
    r"^(\d+\.?\s*.*?)(?:\s*\.{3,}|\s*-{3,}|\s*={3,})?$",
    r"^([가-힣]\.?\s*.*?)(?:\s*\.{3,}|\s*-{3,}|\s*={3,})?$",
    r"^(#{1,6}\s*.*?)(?:\s*\.{3,}|\s*-{3,}|\s*={3,})?$",
    r"^([IVX]+\.?\s*.*?)(?:\s*\.{3,}|\s*-{3,}|\s*={3,})?$",
    r"^(\([^)]+\)\s*.*?)(?:\s*\.{3,}|\s*-{3,}|\s*={3,})?$",
]
SECTION_REF = r"(\w+(?:\s+\w+)*)\s*섹션(?:에서|의|에)"
PLACEHOLDER_REF = r"\{generated_sections(?:\[.(\w+).\])?"


def detect_header(line):
    line = line.strip()
    for pattern in HEADER_PATTERNS:
        m = re.match(pattern, line)
        if m:
            return re.sub(r"\s*[\.]+\s*$", "", m.group(1).strip())
    return None


def references(text):
    return re.findall(SECTION_REF, text) + re.findall(PLACEHOLDER_REF, text)


# Pieces that the rules turn on, mixed at random.
HEADER_PIECES = ["1", "2", "１", "٣", ".", "..", "...", "....", "-", "---", "=", "===", " ", "  ", "\t", "\u3000",
                 "\x1c", "\x85", "\n", "가", "힣", "ㄱ", "사업", "개요", "#", "##", "#######", "I", "V", "X", "iv",
                 "Ⅳ", "(", ")", "(주)", "a", "x", "3", "•", "- ", "\r"]
REF_PIECES = ["시장", "분석", "재무 계획", "섹션", "섹션에서", "섹션의", "섹션에", "에서", "의", "에", " ", "  ", "\n",
              "\u3000", "\x1c", ".", ",", "(", ")", "'", "\"", "1", "_", "a", "{generated_sections", "[", "]", "['",
              "']", "[x", "{", "}", "가", "\t"]


def random_text(rng, pieces, max_len):
    return "".join(rng.choice(pieces) for _ in range(rng.randint(0, max_len)))


def main():
    rng = random.Random(20240517)
    headers = []
    for _ in range(4000):
        line = random_text(rng, HEADER_PIECES, 10)
        headers.append([line, detect_header(line)])
    refs = []
    for _ in range(4000):
        text = random_text(rng, REF_PIECES, 14)
        refs.append([text, references(text)])
    out = os.path.join("tests", "cpp", "plancraft", "setup", "data", "plancraft_cases.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"headers": headers, "references": refs}, f, ensure_ascii=False, indent=0)
        f.write("\n")


if __name__ == "__main__":
    main()
