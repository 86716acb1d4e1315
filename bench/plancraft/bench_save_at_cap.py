#!/usr/bin/python3
"""An HWPX report and its companion saved while the process remembers as many
saved pairs as it keeps (its oldest dropped by each save), against the same
save while it remembers a few thousand fewer, in the same run. Prints both
times per save and the ratio (aim: within 1.5x).

The memory is filled by real saves (131,072 reports with their companions,
some 1 GB of small files in a temporary folder, removed at the end), which
takes a few minutes.

Run from the repository root after building:
    PYTHONPATH=build/py:host PYTHONSAFEPATH=1 /usr/bin/python3 bench/plancraft/bench_save_at_cap.py
"""
import io
import os
import shutil
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import best_and_median  # noqa: E402

os.environ.setdefault("HOME", tempfile.mkdtemp())
import services.report.plancraft as plancraft  # noqa: E402

PAIRS_KEPT = 131072  # the pairs a process remembers at most
BELOW = 4000  # how far below it the first saves are timed
ROUNDS, SAVES = 5, 100
REPORTS_PER_FOLDER = 1024


def hwpx_bytes():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name in ("Contents/content.hpf", "Contents/header.xml", "META-INF/container.xml"):
            z.writestr(name, "<x/>")
    return out.getvalue()


class Writer:
    def __init__(self, payload):
        self.payload = payload

    def save(self, path, **kwargs):
        with open(path, "wb") as f:
            f.write(self.payload)


class Logger:
    def __getattr__(self, level):
        return lambda message: None


class Reports:
    """Saves report after report, each a new one in its own name."""

    def __init__(self, work):
        self.work, self.saved = work, 0
        self.doc = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
        self.doc.logger, self.doc.output_format = Logger(), "hwpx"
        self.doc._ensure_absolute_path = os.path.abspath
        self.doc.doc, self.doc.secondary_doc = Writer(hwpx_bytes()), Writer(b"%PDF-1.4 companion")

    def save(self, count):
        for _ in range(count):
            folder = os.path.join(self.work, "f%04d" % (self.saved // REPORTS_PER_FOLDER))
            if self.saved % REPORTS_PER_FOLDER == 0:
                os.mkdir(folder)
            self.doc.save(os.path.join(folder, "r%06d.hwpx" % self.saved))
            self.saved += 1

    def fill_to(self, count):
        started = time.monotonic()
        while self.saved < count:
            self.save(min(REPORTS_PER_FOLDER, count - self.saved))
            print("\r%d of %d saved (%.0f s)" % (self.saved, count, time.monotonic() - started), end="",
                  file=sys.stderr, flush=True)
        print(file=sys.stderr)


def main():
    work = tempfile.mkdtemp()
    try:
        reports = Reports(work)
        reports.fill_to(PAIRS_KEPT - BELOW)
        below_best, below_median = best_and_median(lambda: reports.save(SAVES), ROUNDS)
        reports.fill_to(PAIRS_KEPT)
        cap_best, cap_median = best_and_median(lambda: reports.save(SAVES), ROUNDS)
    finally:
        shutil.rmtree(work)
    print("per save: at the cap %.3f ms (median %.3f), %d below it %.3f ms (median %.3f)"
          % (cap_best / SAVES * 1e3, cap_median / SAVES * 1e3, BELOW, below_best / SAVES * 1e3,
             below_median / SAVES * 1e3))
    print("ratio (median): %.2fx   (aim: within 1.5x)" % (cap_median / below_median))


if __name__ == "__main__":
    main()
