#!/usr/bin/env python3
"""Embedding runtime benchmark, every baseline timed in the same run:

1. docmill's encoder against PyTorch (python3-torch, CPU) running the same
   weights on the same token ids with the same thread count (PyTorch's BLAS
   thread count pinned alike), on a model shaped like BERT-base (12 layers,
   hidden 768; batch of 32 sequences of 128 tokens) and one shaped like KURE-v1
   (24 layers, hidden 1024; one 32-token query);
2. the encoder's compute rate against bare sgemm calls of its own matrix shapes
   (bench/embed/gemm_rate.cpp);
3. resident memory of a fresh process (importing docmill only) after it loads
   each model, against the size of the model's weights as float32: the file
   size for a float32 file; a float16/bfloat16 file counts its half-precision
   tensors at twice their stored size, since loading widens them.

Usage: run_bench.py [--build build] [--models DIR] [--threads 1,2,4] [--rounds 5] [--cases bert-base,kure]
The generated models (about 1.7 GB) are kept in --models for later runs.
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from benchkit import run_json  # noqa: E402

TOOLS = os.path.join(ROOT, "tools", "model_fixtures")
CASES = {
    # shape: (batch, tokens per sequence)
    "bert-base": (32, 128),
    "kure": (1, 32),
}


def snapshot(models, shape):
    sys.path.insert(0, TOOLS)
    import make_models
    snap = os.path.join(models, f"models--docmill-bench--{shape}", "snapshots", make_models.REVISION)
    if not os.path.exists(os.path.join(snap, "model.safetensors")):
        print(f"writing the {shape} model ...", flush=True)
        subprocess.run([sys.executable, os.path.join(TOOLS, "make_models.py"), models, "--shape", shape], check=True)
    return snap


WORKER = r"""
import json, os, sys
sys.path.insert(0, {tools!r})
sys.path.insert(0, {bench!r})
from benchkit import best_and_median
import sentencepiece as spm
import torch
import torch_reference as tr
import make_models
import plugins.rag.docmill as docmill

snap, threads, batch, tokens, rounds = {snap!r}, {threads}, {batch}, {tokens}, {rounds}
torch.set_num_threads(threads)
sp = spm.SentencePieceProcessor(model_file=os.path.join(snap, "sentencepiece.bpe.model"))

def text_of_length(seed):
    # Words from the corpus, then single letters, until the ids number `tokens`.
    words = " ".join(make_models.CORPUS[seed % len(make_models.CORPUS):] + make_models.CORPUS).split()
    text = ""
    for w in words:
        if len(sp.encode((text + " " + w).strip())) + 2 > tokens:
            break
        text = (text + " " + w).strip()
    while len(sp.encode(text)) + 2 < tokens:
        text += " a"
    return text

texts = [text_of_length(i) for i in range(batch)]
ids = [make_models.xlmr_ids_from_sentencepiece(sp, t, 1 << 20) for t in texts]
assert all(len(x) == tokens for x in ids), [len(x) for x in ids]

model = docmill.SentenceEmbeddingModel(snap, num_threads=threads)
ref = tr.ReferenceEncoder(snap)

def run_docmill():
    return model.embed_documents(texts) if batch > 1 else [model.embed_query(texts[0])]

def run_torch():
    return ref.embed(ids)

def timed(fn):
    fn()
    return best_and_median(fn, rounds)

ours, theirs = run_docmill(), run_torch().tolist()
diff = max(abs(a - b) for u, v in zip(ours, theirs) for a, b in zip(u, v))
d_best, d_median = timed(run_docmill)
t_best, t_median = timed(run_torch)
print(json.dumps({{"docmill_s": d_best, "docmill_median_s": d_median, "torch_s": t_best,
                  "torch_median_s": t_median, "max_abs_diff": diff}}))
"""


MEMORY_WORKER = r"""
import json, sys
import plugins.rag.docmill as docmill

def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

def mapping_kb(path):
    # Resident pages of the weight file's mapping(s), from smaps.
    total, inside = 0, False
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                inside = len(head) >= 6 and line.rstrip("\n").endswith(path)
            elif inside and head[0] == "Rss:":
                total += int(head[1])
    return total

snap = {snap!r}
before = status_kb("VmRSS")
model = docmill.SentenceEmbeddingModel(snap, num_threads=1)
after = status_kb("VmRSS")
print(json.dumps({{"rss_before_kb": before, "rss_after_kb": after, "peak_kb": status_kb("VmHWM"),
                  "mapping_kb": mapping_kb({weights!r})}}))
"""


def float32_weight_bytes(path):
    """Bytes the file's tensors take as float32, plus its header: the file size
    for a float32 file."""
    with open(path, "rb") as f:
        header_len = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(header_len))
    total = 8 + header_len
    for name, spec in header.items():
        if name == "__metadata__":
            continue
        n = spec["data_offsets"][1] - spec["data_offsets"][0]
        total += 2 * n if spec["dtype"] in ("F16", "BF16") else n
    return total


def run_memory(build, snap):
    weights = os.path.realpath(os.path.join(snap, "model.safetensors"))
    env = dict(os.environ)
    env.update({"PYTHONPATH": f"{build}/py:{ROOT}/host", "PYTHONSAFEPATH": "1"})
    code = MEMORY_WORKER.format(snap=snap, weights=weights)
    result = run_json(["/usr/bin/python3", "-c", code], env)
    result["file_bytes"] = os.path.getsize(weights)
    result["float32_bytes"] = float32_weight_bytes(weights)
    return result


def run_pair(build, snap, threads, batch, tokens, rounds):
    env = dict(os.environ)
    env.update({"PYTHONPATH": f"{build}/py:{ROOT}/host", "PYTHONSAFEPATH": "1",
                "OPENBLAS_NUM_THREADS": str(threads), "OMP_NUM_THREADS": str(threads)})
    code = WORKER.format(tools=TOOLS, bench=os.path.join(ROOT, "bench"), snap=snap, threads=threads, batch=batch,
                         tokens=tokens, rounds=rounds)
    return run_json(["/usr/bin/python3", "-c", code], env)


def run_gemm(build, snap, threads, batch, tokens, rounds):
    exe = os.path.join(build, "bench", "embed", "embed_gemm_rate")
    return run_json([exe, snap, str(threads), str(batch), str(tokens), str(rounds)])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--models", default="/tmp/docmill-bench-models")
    ap.add_argument("--threads", default="1,2,4")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cases", default=",".join(CASES), help="of: " + ", ".join(CASES))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    # Benchmark programs are not part of the default build.
    subprocess.run(["cmake", "--build", build, "--target", "embed_gemm_rate"], check=True)
    thread_counts = [int(t) for t in args.threads.split(",")]
    results = {}
    memory = {}
    print(f"{'case':<28}{'threads':>8}{'docmill ms':>12}{'torch ms':>11}{'vs torch':>10}"
          f"{'enc GF/s':>10}{'sgemm GF/s':>12}{'of sgemm':>10}{'max diff':>10}")
    for shape in args.cases.split(","):
        batch, tokens = CASES[shape]
        snap = snapshot(args.models, shape)
        memory[shape] = run_memory(build, snap)
        for threads in thread_counts:
            pair = run_pair(build, snap, threads, batch, tokens, args.rounds)
            gemm = run_gemm(build, snap, threads, batch, tokens, args.rounds)
            results[(shape, threads)] = (pair, gemm)
            label = f"{shape} {batch}x{tokens}"
            print(f"{label:<28}{threads:>8}{pair['docmill_s'] * 1e3:>12.1f}{pair['torch_s'] * 1e3:>11.1f}"
                  f"{pair['torch_s'] / pair['docmill_s']:>9.2f}x{gemm['encoder_gflops']:>10.1f}"
                  f"{gemm['sgemm_gflops']:>12.1f}{gemm['ratio'] * 100:>9.0f}%{pair['max_abs_diff']:>10.1e}",
                  flush=True)
    print(f"OpenBLAS kernels: {gemm['core']}")
    mb = 1 << 20
    print(f"\n{'memory after load':<20}{'weights MB':>11}{'as f32 MB':>11}{'RSS MB':>9}{'of f32':>8}"
          f"{'load adds MB':>14}{'of f32':>8}{'mapping MB':>12}{'peak MB':>9}")
    for shape, m in memory.items():
        f32 = m["float32_bytes"]
        rss, added = m["rss_after_kb"] * 1024, (m["rss_after_kb"] - m["rss_before_kb"]) * 1024
        print(f"{shape:<20}{m['file_bytes'] / mb:>11.0f}{f32 / mb:>11.0f}{rss / mb:>9.0f}{rss / f32:>7.2f}x"
              f"{added / mb:>14.0f}{added / f32:>7.2f}x{m['mapping_kb'] / 1024:>12.1f}{m['peak_kb'] / 1024:>9.0f}")
    print("\naims:")
    for (shape, threads), (pair, gemm) in sorted(results.items()):
        print(f"  {shape} threads={threads}: vs PyTorch {pair['torch_s'] / pair['docmill_s']:.2f}x (aim >= 1), "
              f"of sgemm rate {gemm['ratio'] * 100:.0f}% (aim >= 60%)")
    for shape, m in memory.items():
        print(f"  {shape} resident after load: {m['rss_after_kb'] * 1024 / m['float32_bytes']:.2f}x "
              f"the weights as float32 (aim <= 1.15x; the whole process, Python included)")
    if ("kure", 1) in results and ("kure", 2) in results:
        speedup = results[("kure", 1)][0]["docmill_s"] / results[("kure", 2)][0]["docmill_s"]
        print(f"  kure query 1 -> 2 threads: {speedup:.2f}x faster (aim >= 1.5x)")


if __name__ == "__main__":
    main()
