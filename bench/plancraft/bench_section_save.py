#!/usr/bin/python3
"""_save_section_data with content and a table, against writing the same bytes
(content JSON, table CSV, table metadata JSON) with plain writes in the same
run. Prints both times and the ratio (aim: within 2x, the rename included).

Run from the repository root after building:
    PYTHONPATH=build/py:host PYTHONSAFEPATH=1 /usr/bin/python3 bench/plancraft/bench_section_save.py
"""
import logging
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import best_and_median  # noqa: E402

os.environ.setdefault("HOME", tempfile.mkdtemp())
import services.report.plancraft as plancraft  # noqa: E402

ROUNDS, SAVES = 7, 200


def main():
    folder = tempfile.mkdtemp()
    gen = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    gen.logger = logging.getLogger("bench")
    gen.section_order = {"시장 분석": "01"}
    gen.subsection_order = {"시장 분석": {"시장 규모": "01"}}
    gen.output_dir = os.path.join(folder, "docs")
    paths = gen._initialize_cache_directories(os.path.join(folder, "cache"))
    record = {"content": "시장 규모 본문 " * 300,
              "table": {"headers": ["연도", "매출", "비고"], "rows": [["2024", "1,000", "증가"]] * 30}}
    gen._save_section_data(record, "시장 분석", "시장 규모", paths)
    written = {name: open(os.path.join(paths["cache_dir"], name), "rb").read()
               for name in os.listdir(paths["cache_dir"])}
    plain_dir = os.path.join(folder, "plain")
    os.mkdir(plain_dir)

    def save():
        for _ in range(SAVES):
            gen._save_section_data(record, "시장 분석", "시장 규모", paths)

    def plain():
        for _ in range(SAVES):
            for name, data in written.items():
                with open(os.path.join(plain_dir, name), "wb") as f:
                    f.write(data)

    save_best, save_median = best_and_median(save, ROUNDS)
    plain_best, plain_median = best_and_median(plain, ROUNDS)
    print("per save: _save_section_data %.3f ms (median %.3f), plain writes %.3f ms (median %.3f)"
          % (save_best / SAVES * 1e3, save_median / SAVES * 1e3, plain_best / SAVES * 1e3, plain_median / SAVES * 1e3))
    print("ratio (best): %.2fx   (aim: within 2x)" % (save_best / plain_best))


if __name__ == "__main__":
    main()
