#!/usr/bin/python3
"""create_chart for each chart type (12 labels, 3 datasets) against saving the
same empty 10 x 6 figure of create_matplotlib at 300 dpi with a tight box, in
the same run. Prints the times and each ratio (aim: within 3x).

Run from the repository root after building:
    PYTHONPATH=build/py:host PYTHONSAFEPATH=1 /usr/bin/python3 bench/plancraft/bench_charts.py
"""
import logging
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import best_and_median  # noqa: E402

os.environ.setdefault("HOME", tempfile.mkdtemp())
import services.report.plancraft as plancraft  # noqa: E402

ROUNDS, CHARTS = 5, 3


def record():
    labels = ["%d월" % m for m in range(1, 13)]
    datasets = [{"label": name, "data": [(k + 1) * 1000.5 * (i + 1) for k in range(12)]}
                for i, name in enumerate(["매출", "영업이익", "순이익"])]
    return {"data": {"labels": labels, "datasets": datasets},
            "options": {"title": "월별 실적 전망", "yAxisLabel": "금액 (만원)"}}


def main():
    import matplotlib.pyplot as plt
    folder = tempfile.mkdtemp()
    gen = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    gen.logger = logging.getLogger("bench")
    data = record()

    def empty():
        for i in range(CHARTS):
            fig, ax, font = plancraft.create_matplotlib(figsize=(10, 6))
            plt.tight_layout()
            fig.savefig(os.path.join(folder, "empty%d.png" % i), dpi=300, bbox_inches="tight")
            plt.close(fig)

    base_best, base_median = best_and_median(empty, ROUNDS)
    print("empty figure: %.1f ms (median %.1f)" % (base_best / CHARTS * 1e3, base_median / CHARTS * 1e3))
    for chart_type in ("bar", "line", "pie", "radar"):
        def charts():
            for i in range(CHARTS):
                assert gen.create_chart(data, chart_type, folder, str(i), chart_type)
        best, median = best_and_median(charts, ROUNDS)
        print("%-5s create_chart: %.1f ms (median %.1f)   ratio (best): %.2fx   (aim: within 3x)"
              % (chart_type, best / CHARTS * 1e3, median / CHARTS * 1e3, best / base_best))


if __name__ == "__main__":
    main()
