#!/usr/bin/python3
"""embed_query time against the length of the text, from 1,000 to 1,000,000
characters, for the demo model (one layer, 1024 wide, 512 tokens, as
scripts/run generates it), the same shape reading 8,192 tokens (demo-8192),
and the generated real-size models (bert-base: 12 layers, 768 wide, 128
tokens; kure: 24 layers, 1024 wide, 8192 tokens, about 1.7 GB and minutes a
call once full; on request).

Past the length whose ids fill the model's input, a text costs what finding
where that input ends costs: the aim is a time flat once the input is full,
at most AIM times that of the text that just fills it, in time or, on a
machine busy with other work, in processor time (both printed). Five kinds of text:
a CSV table (Korean and English cells, what whole CSV files stored as one
chunk look like), a table with its cells padded by runs of spaces, Korean
prose, Korean without any blank, and a run of base64 and URLs without any
blank.

The filling length is found with sentencepiece on the model's own
sentencepiece file, whose ids the tokenizer's equal.

Usage: bench_long_query.py [--build build] [--models DIR] [--cases demo,demo-8192,bert-base[,kure]]
                           [--threads 2] [--rounds 3] [--kinds csv,table,prose,nospace,base64]
                           [--lengths 1000,...,1000000]
"""
import argparse
import os
import random
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from benchkit import Quiet, load_module  # noqa: E402

AIM = 2.0
LENGTHS = [1000, 3000, 10000, 30000, 100000, 300000, 1000000]
TOOLS = os.path.join(ROOT, "tools", "model_fixtures")
WORDS_KO = ("문서 업로드 자동 청크 임베딩 계산 검색 결과 키워드 점수 의미 유사도 정렬 매출 비용 서울 부산 "
            "고객 만족도 조사 응답자 서비스 데이터 품질 중복 제거 형식 통일 시장 분석 경쟁사 예산").split()
WORDS_EN = "alpha beta gamma revenue cost region Seoul Busan total average quarter report index".split()


def text_of(kind, n, seed=67):
    rng = random.Random(seed)
    parts, size = [], 0
    while size < n:
        if kind == "csv":
            row = ",".join([str(rng.randint(1, 99999)), rng.choice(WORDS_KO) + " " + rng.choice(WORDS_KO),
                            rng.choice(WORDS_EN), "%d.%02d" % (rng.randint(0, 9999), rng.randint(0, 99)),
                            "2024-%02d-%02d" % (rng.randint(1, 12), rng.randint(1, 28))]) + "\n"
        elif kind == "table":
            cells = [rng.choice(WORDS_KO), rng.choice(WORDS_EN), str(rng.randint(1, 99999))]
            row = "| " + " | ".join(c + " " * rng.randint(2, 9) for c in cells) + "|\n"
        elif kind == "prose":
            row = " ".join(rng.choice(WORDS_KO + WORDS_EN) for _ in range(12)) + ". "
        elif kind == "base64":
            alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
            row = ("https://example.com/%s/%d?q=%s&id=%d;" % (rng.choice(WORDS_EN), rng.randint(1, 9999),
                                                              rng.choice(WORDS_KO), rng.randint(1, 99999))
                   + "".join(rng.choice(alphabet) for _ in range(rng.randint(40, 200))) + "==")
        else:
            row = "".join(rng.choice(WORDS_KO) for _ in range(12))
        parts.append(row)
        size += len(row)
    return "".join(parts)[:n]


def snapshot(models, case):
    make_models = load_module("make_models", os.path.join(TOOLS, "make_models.py"))
    if case == "demo-8192":
        # The demo model's shape, reading the 8,192 tokens a long-input model reads.
        snap = os.path.join(models, "models--docmill-bench--demo-8192", "snapshots", make_models.REVISION)
        if not os.path.exists(os.path.join(snap, "model.safetensors")):
            print("writing the demo-8192 model ...", flush=True)
            with Quiet():
                make_models.write_bench(models, make_models.DEMO_SHAPE[:5] + (8192, True), make_models.train_unigram(),
                                        "docmill-bench/demo-8192")
        return snap
    if case == "demo":
        name = "models--" + make_models.DEMO_REPO.replace("/", "--")
        snap = os.path.join(models, name, "snapshots", make_models.REVISION)
        args = ["--demo"]
    else:
        snap = os.path.join(models, f"models--docmill-bench--{case}", "snapshots", make_models.REVISION)
        args = ["--shape", case]
    if not os.path.exists(os.path.join(snap, "model.safetensors")):
        print(f"writing the {case} model ...", flush=True)
        subprocess.run([sys.executable, os.path.join(TOOLS, "make_models.py"), models] + args, check=True,
                       stdout=subprocess.DEVNULL)
    return snap


def timed(fn):
    """Time and processor time of the process (every thread) over one call: on
    a busy machine the second tells the work a call does where the first cannot."""
    start, start_cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - start, time.process_time() - start_cpu


def filling_length(sp, text, max_seq):
    """Fewest characters of `text` whose ids (with the two special tokens) fill max_seq."""
    if len(sp.encode(text)) + 2 < max_seq:
        return None
    lo, hi = 1, len(text)
    while lo < hi:
        mid = (lo + hi) // 2
        if len(sp.encode(text[:mid])) + 2 >= max_seq:
            hi = mid
        else:
            lo = mid + 1
    return lo


def run_case(case, models, threads, rounds, kinds, lengths_wanted):
    import sentencepiece as spm
    import plugins.rag.docmill as docmill
    snap = snapshot(models, case)
    with Quiet():
        model = docmill.SentenceEmbeddingModel(snap, num_threads=threads)
    max_seq = model.max_seq_length
    sp = spm.SentencePieceProcessor(model_file=os.path.join(snap, "sentencepiece.bpe.model"))
    verdicts = []
    for kind in kinds:
        full = text_of(kind, lengths_wanted[-1])
        fill = filling_length(sp, full, max_seq)
        lengths = sorted(set(lengths_wanted + ([fill] if fill else [])))
        with Quiet():
            model.embed_query(full[:1000])  # warm-up
        times, cpu = {}, {}
        for n in lengths:
            with Quiet():
                runs = [timed(lambda: model.embed_query(full[:n])) for _ in range(rounds)]
            times[n], cpu[n] = min(r[0] for r in runs), min(r[1] for r in runs)
        base, cpu_base = times.get(fill), cpu.get(fill)
        print(f"\n{case} ({max_seq} tokens), {kind}: the input fills at "
              f"{fill if fill else 'no length up to %d' % lengths_wanted[-1]} characters")
        print("  characters    best s   x filling     cpu s   x filling")
        for n in lengths:
            ratio = "%9.2f" % (times[n] / base) if base else "        -"
            cpu_ratio = "%9.2f" % (cpu[n] / cpu_base) if cpu_base else "        -"
            mark = "  <- fills" if n == fill else ""
            print(f"  {n:>10}  {times[n]:8.4f}  {ratio}  {cpu[n]:8.4f}  {cpu_ratio}{mark}")
        if base:
            worst = max(times[n] / base for n in lengths if n >= fill)
            worst_cpu = max(cpu[n] / cpu_base for n in lengths if n >= fill)
            held = worst <= AIM or worst_cpu <= AIM
            verdicts.append(held)
            print(f"  past filling: at most {worst:.2f}x in time, {worst_cpu:.2f}x in processor time "
                  f"(aim {AIM}x) {'held' if held else 'MISSED'}")
    return verdicts


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--models", default=None, help="folder of the generated models (default <build>/bench-models)")
    ap.add_argument("--cases", default="demo,demo-8192,bert-base")
    ap.add_argument("--kinds", default="csv,table,prose,nospace,base64")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--lengths", default=",".join(map(str, LENGTHS)), help="text lengths in characters")
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "py"))
    models = args.models or os.path.join(os.path.abspath(args.build), "bench-models")
    os.makedirs(models, exist_ok=True)
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    verdicts = []
    for case in args.cases.split(","):
        verdicts += run_case(case, models, args.threads, args.rounds, args.kinds.split(","),
                             sorted(int(x) for x in args.lengths.split(",")))
    print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("\naim held" if all(verdicts) else "\naim MISSED")
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
