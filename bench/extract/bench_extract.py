#!/usr/bin/python3
"""Files per second through DocumentProcessor.extract_text, and where each file's time goes.

1,000 files of about 10 KB (text, markdown and source code, Korean and English)
are extracted in several rounds; the module's own phase timers split each
round's time into settings builds, reading and decoding, splitting, calls of the
host's Python functions and the rest (entry checks, dispatch, logging, the
Python call and result conversion). The fixed per-file cost is everything but
reading, decoding and splitting; the aim is under 25% of a file's time.

Runs with a temporary HOME and writes its files to a temporary folder; log lines
go to /dev/null while timing.
"""
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import Quiet  # noqa: E402

FILES = 1000
TARGET_BYTES = 10 * 1024
ROUNDS = 5
AIM = 0.25

KO = ("매출", "보고서", "시장", "고객", "분석", "전략", "성장", "분기", "제품", "서비스", "투자", "계획",
      "데이터", "검색", "문서", "사업", "경쟁사", "기술", "개발", "운영")
EN = ("revenue", "report", "market", "customer", "analysis", "strategy", "growth", "quarter", "product",
      "service", "investment", "plan", "data", "search", "document", "business", "competitor", "platform")


def sentence(rng):
    words = [rng.choice(KO if rng.random() < 0.6 else EN) for _ in range(rng.randint(6, 14))]
    return " ".join(words) + rng.choice((".", "다.", "입니다.", "!"))


def prose(rng, markdown):
    parts, size = [], 0
    while size < TARGET_BYTES:
        if markdown and rng.random() < 0.15:
            block = "## " + sentence(rng)
        elif markdown and rng.random() < 0.1:
            block = "\n".join("- " + sentence(rng) for _ in range(rng.randint(2, 5)))
        else:
            block = " ".join(sentence(rng) for _ in range(rng.randint(2, 6)))
        parts.append(block)
        size += len(block.encode()) + 2
    return "\n\n".join(parts) + "\n"


def code(rng, ext):
    parts, size, n = [], 0, 0
    while size < TARGET_BYTES:
        n += 1
        comment = sentence(rng)
        if ext == ".py":
            block = f"def step_{n}(items):\n    # {comment}\n    total = 0\n    for item in items:\n        total += item * {n}\n    return total\n"
        elif ext == ".go":
            block = f"// {comment}\nfunc Step{n}(items []int) int {{\n\ttotal := 0\n\tfor _, it := range items {{\n\t\ttotal += it * {n}\n\t}}\n\treturn total\n}}\n"
        else:
            block = f"// {comment}\nfunction step{n}(items) {{\n  let total = 0;\n  for (const it of items) {{\n    total += it * {n};\n  }}\n  return total;\n}}\n"
        parts.append(block)
        size += len(block.encode()) + 1
    return "\n".join(parts)


def make_files(folder):
    rng = random.Random(6)
    kinds = [(".txt", False), (".md", True), (".py", None), (".js", None), (".go", None), (".markdown", True)]
    paths = []
    for i in range(FILES):
        ext, markdown = kinds[i % len(kinds)]
        text = code(rng, ext) if markdown is None else prose(rng, markdown)
        path = os.path.join(folder, f"doc_{i:04d}{ext}")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        paths.append(path)
    return paths


def main():
    home = tempfile.mkdtemp(prefix="bench-extract-home-")
    os.environ["HOME"] = home
    import plugins.rag.docmill as docmill

    processor = docmill.DocumentProcessor()
    with tempfile.TemporaryDirectory(prefix="bench-extract-") as folder:
        paths = make_files(folder)
        total_bytes = sum(os.path.getsize(p) for p in paths)
        with Quiet():
            for p in paths[:100]:
                processor.extract_text(p)  # warm-up
        rounds = []
        for _ in range(ROUNDS):
            docmill._extract_timings(reset=True)
            with Quiet():
                start = time.perf_counter()
                empty = sum(1 for p in paths if not processor.extract_text(p))
                wall = time.perf_counter() - start
            t = docmill._extract_timings()
            rounds.append((wall, t, empty))
    best_wall, t, empty = min(rounds, key=lambda r: r[0])
    per_file = best_wall / FILES * 1e6
    settings = t["settings_ns"] / FILES / 1e3
    read = t["read_decode_ns"] / FILES / 1e3
    split = t["split_ns"] / FILES / 1e3
    host = t["host_calls_ns"] / FILES / 1e3
    rest = per_file - settings - read - split - host
    fixed = settings + host + rest
    ratio = fixed / per_file
    print(f"extract_text: {FILES} files, {total_bytes / FILES / 1024:.1f} KB each on average, "
          f"best of {ROUNDS} rounds; {empty} gave nothing")
    print(f"  files per second      {FILES / best_wall:10.0f}")
    print(f"  per file              {per_file:10.1f} us")
    print(f"    settings builds     {settings:10.1f} us")
    print(f"    reading, decoding   {read:10.1f} us")
    print(f"    splitting           {split:10.1f} us")
    print(f"    Python stand-ins    {host:10.1f} us")
    print(f"    the rest            {rest:10.1f} us")
    print(f"    (inside C++ entry   {t['total_ns'] / FILES / 1e3:10.1f} us)")
    print(f"  fixed per-file cost   {fixed:10.1f} us = {ratio:.1%} of a file's time "
          f"(aim: under {AIM:.0%}) {'OK' if ratio < AIM else 'ABOVE AIM'}")


if __name__ == "__main__":
    main()
