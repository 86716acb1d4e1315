#!/usr/bin/python3
"""A .txt file without any blank, extracted and chunked as a user gets it,
beside ordinary prose of the same size.

Each file goes through DocumentProcessor.extract_text and then split_text of
the extracted text (default settings: chunk size 1000, overlap 200). The
blank-free texts are digits only and base64 without line breaks, whose runs
hold none of the splitter's separators, so every chunk is a window cut out of
one run. Times are the best of two rounds. Each case runs in a child interpreter of its own, so its peak memory
is its own: the peak resident size reached during the calls over the
resident size before them (from /proc, the peak reset first; ru_maxrss when
the reset is not allowed), against the file's size.

Prints, per size: seconds, MB/s and peak memory per case, the time of each
blank-free text over the prose time, and the growth of seconds and peak per MB
from the smallest to the largest size (1.00 is linear). Aims: peak within 10x
the file, blank-free time within 2x the prose time at the same size. Above
glibc's 32 MB mmap threshold every large buffer of a call lands on fresh pages,
so seconds per MB rise with size for prose as much as for the blank-free texts:
the ratio to prose says what the blank-free runs cost, the growth line what
the machine adds.

    bench_blank_free.py [sizes in MB, default 6 60]

Runs with a temporary HOME and writes its files to a temporary folder; log
lines go to /dev/null while timing.
"""
import base64
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import ROOT, Quiet, run_json  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "bench", "extract"))
from bench_extract import sentence  # noqa: E402

KINDS = ("prose", "digits", "base64")
ROUNDS = 2
PEAK_AIM = 10.0
TIME_AIM = 2.0


def prose_block(rng, size):
    """About `size` bytes of Korean and English sentences in paragraphs."""
    parts, total = [], 0
    while total < size:
        paragraph = " ".join(sentence(rng) for _ in range(rng.randint(2, 6)))
        parts.append(paragraph)
        total += len(paragraph.encode()) + 2
    return "\n\n".join(parts)


def text_of(kind, size):
    """About `size` bytes of the kind: a 1 MB stretch repeated, which costs the
    chunker what fresh text would."""
    rng = random.Random(7)
    if kind == "digits":
        stretch = "".join(rng.choice("0123456789") for _ in range(1 << 20))
    elif kind == "base64":
        stretch = base64.b64encode(rng.randbytes(3 << 18)).decode("ascii")
    else:
        stretch = prose_block(rng, 1 << 20) + "\n\n"
    text = stretch * (size // len(stretch.encode()) + 1)
    return text.encode()[:size].decode("utf-8", "ignore")


def memory_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Resets the peak resident size the kernel keeps for this process."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child(path):
    import plugins.rag.docmill as docmill

    processor = docmill.DocumentProcessor()
    warm = path + ".warm.txt"
    with open(warm, "w", encoding="utf-8") as f:
        f.write("0123456789" * 500 + "\n\n짧은 문단입니다. A short paragraph.")
    with Quiet():
        docmill.split_text(processor.extract_text(warm), ".txt")
    before = memory_kb("VmRSS")
    reset = reset_peak()
    best = None
    for _ in range(ROUNDS):
        with Quiet():
            start = time.perf_counter()
            extracted = processor.extract_text(path)
            middle = time.perf_counter()
            records = docmill.split_text(extracted, ".txt")
            end = time.perf_counter()
        if best is None or end - start < best[0] + best[1]:
            best = (middle - start, end - middle)
        chunks = len(records)
        del extracted, records  # a round starts with nothing of the previous one held
    peak = memory_kb("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"extract": best[0], "split": best[1], "chunks": chunks, "peak_added_kb": peak - before,
                      "peak_reset": reset}))


def main():
    sizes = [float(a) for a in sys.argv[1:]] or [6.0, 60.0]
    env = dict(os.environ)
    rows = {}
    with tempfile.TemporaryDirectory(prefix="bench-blank-free-") as folder:
        # The children's HOME, gone with the folder.
        env["HOME"] = os.path.join(folder, "home")
        os.mkdir(env["HOME"])
        for mb in sizes:
            for kind in KINDS:
                path = os.path.join(folder, f"{kind}.txt")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text_of(kind, int(mb * 1e6)))
                r = run_json([sys.executable, os.path.abspath(__file__), "--child", path], env=env)
                r["mb"] = os.path.getsize(path) / 1e6
                rows[(mb, kind)] = r
                os.remove(path)

    print("a .txt file through extract_text and split_text of the extracted text (chunk size 1000, overlap 200)")
    print(f"{'text':8s} {'MB':>7s} {'extract s':>10s} {'split s':>8s} {'total s':>8s} {'MB/s':>7s} "
          f"{'chunks':>8s} {'peak MB':>8s} {'peak/file':>9s}")
    for mb in sizes:
        for kind in KINDS:
            r = rows[(mb, kind)]
            total = r["extract"] + r["split"]
            peak_mb = r["peak_added_kb"] * 1024 / 1e6
            ratio = peak_mb / r["mb"]
            r["total"] = total
            aim = f"  (aim <= {PEAK_AIM:.0f}x: {'met' if ratio <= PEAK_AIM else 'MISSED'})" if kind != "prose" else ""
            print(f"{kind:8s} {r['mb']:7.1f} {r['extract']:10.2f} {r['split']:8.2f} {total:8.2f} "
                  f"{r['mb'] / total:7.1f} {r['chunks']:8d} {peak_mb:8.0f} {ratio:8.1f}x{aim}")
    if not all(r["peak_reset"] for r in rows.values()):
        print("(peak resident size could not be reset: peaks are ru_maxrss over the whole child)")
    print()
    for mb in sizes:
        for kind in KINDS[1:]:
            ratio = rows[(mb, kind)]["total"] / rows[(mb, "prose")]["total"]
            print(f"{mb:g} MB: {kind} time / prose time: {ratio:.2f}"
                  f"  (aim <= {TIME_AIM:.1f}: {'met' if ratio <= TIME_AIM else 'MISSED'})")
    if len(sizes) > 1:
        first, last = sizes[0], sizes[-1]
        for kind in KINDS:
            a, b = rows[(first, kind)], rows[(last, kind)]
            growth = (b["total"] / b["mb"]) / (a["total"] / a["mb"])
            peak_growth = (b["peak_added_kb"] / b["mb"]) / (a["peak_added_kb"] / a["mb"])
            print(f"growth {kind:8s} at {last:g} MB / at {first:g} MB: seconds per MB {growth:.2f}, "
                  f"peak per MB {peak_growth:.2f} (1.00 is linear)")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
