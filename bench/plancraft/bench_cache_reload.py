#!/usr/bin/python3
"""_load_cached_data on a project folder of 100 subsections (content, chart image
and metadata, table CSV and metadata) plus 2,000 unrelated files, against a
baseline measured in the same run: one listing of the folder plus reading and
parsing the same JSON files with Python's json. Prints both times and the ratio
(aim: within 3x).

Run from the repository root after building:
    PYTHONPATH=build/py:host PYTHONSAFEPATH=1 /usr/bin/python3 bench/plancraft/bench_cache_reload.py
"""
import json
import logging
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import best_and_median  # noqa: E402

os.environ.setdefault("HOME", tempfile.mkdtemp())
import services.report.plancraft as plancraft  # noqa: E402

SECTIONS, SUBSECTIONS, UNRELATED = 10, 10, 2000
ROUNDS = 7


def build(folder):
    gen = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    gen.logger = logging.getLogger("bench")
    gen.section_order, gen.subsection_order = {}, {}
    for s in range(SECTIONS):
        section = "섹션 %d" % s
        gen.section_order[section] = "%02d" % (s + 1)
        gen.subsection_order[section] = {}
        for u in range(SUBSECTIONS):
            sub = "하위 섹션 %d" % u
            gen.subsection_order[section][sub] = "%02d" % (u + 1)
            prefix = "%02d-%02d-섹션_%d-하위_섹션_%d-" % (s + 1, u + 1, s, u)
            body = "본문 " * 400
            json.dump({"content": body, "section_name": section, "subsection_name": sub},
                      open(os.path.join(folder, prefix + "content-1.json"), "w", encoding="utf-8"), ensure_ascii=False)
            open(os.path.join(folder, prefix + "chart-1_.png"), "wb").write(b"\x89PNG" + b"0" * 2000)
            json.dump({"chart_data": {"labels": list(range(12)), "values": list(range(12))}},
                      open(os.path.join(folder, prefix + "chartdata-1.json"), "w", encoding="utf-8"))
            open(os.path.join(folder, prefix + "table-1.csv"), "w", encoding="utf-8").write("a,b\r\n1,2\r\n")
            json.dump({"table": {"headers": ["a", "b"], "rows": [[1, 2]] * 20}},
                      open(os.path.join(folder, prefix + "tabledata-1.json"), "w", encoding="utf-8"))
    for i in range(UNRELATED):
        open(os.path.join(folder, "unrelated-%04d.txt" % i), "w").write("x")
    return gen


def baseline(folder):
    names = os.listdir(folder)
    out = []
    for name in names:
        if name.endswith(".json") and ("-content-" in name or "data-" in name):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                out.append(json.load(f))
    return out


def main():
    folder = tempfile.mkdtemp()
    gen = build(folder)
    assert len(gen._load_cached_data(folder)["sections"]) == SECTIONS
    baseline(folder)
    reload_best, reload_median = best_and_median(lambda: gen._load_cached_data(folder), ROUNDS)
    base_best, base_median = best_and_median(lambda: baseline(folder), ROUNDS)
    print("files: %d" % len(os.listdir(folder)))
    print("_load_cached_data  best %.2f ms  median %.2f ms" % (reload_best * 1e3, reload_median * 1e3))
    print("listing + json     best %.2f ms  median %.2f ms" % (base_best * 1e3, base_median * 1e3))
    print("ratio (best): %.2fx   (aim: within 3x)" % (reload_best / base_best))


if __name__ == "__main__":
    main()
