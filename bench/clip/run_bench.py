#!/usr/bin/env python3
"""CLIP vision-tower benchmark, every baseline timed in the same run, on a
generated ViT-B/32-shaped model (224x224 input, width 768, 12 layers):

1. images per second through docmill's vision tower (bench/clip/vision_rate.cpp,
   the code path of create_image_file_embedding after preprocessing) against
   PyTorch (python3-torch, CPU) running the same weights on the same pixel
   values with the same thread count, at batch 1 and 8;
2. the tower's compute rate against bare products of its own matrix shapes.

Usage: run_bench.py [--build build] [--models DIR] [--threads 1,2,4] [--rounds 5] [--batches 1,8]
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from benchkit import run_json  # noqa: E402

TOOLS = os.path.join(ROOT, "tools", "model_fixtures")


def snapshot(models):
    sys.path.insert(0, TOOLS)
    import make_models
    snap = os.path.join(models, "models--docmill-bench--clip-vit-b32", "snapshots", make_models.REVISION)
    if not os.path.exists(os.path.join(snap, "model.safetensors")):
        print("writing the ViT-B/32-shaped model ...", flush=True)
        subprocess.run([sys.executable, os.path.join(TOOLS, "make_clip.py"), models, "--bench"], check=True)
    return snap


TORCH_WORKER = r"""
import json, sys, time
sys.path.insert(0, {tools!r})
import torch
import torch_reference as tr
torch.set_num_threads({threads})
ref = tr.ReferenceClip({snap!r})
pixels = torch.randn({batch}, 3, 224, 224, generator=torch.Generator().manual_seed(5))
ref.image_features_of(pixels)
best = 1e30
for _ in range({rounds}):
    t0 = time.perf_counter()
    ref.image_features_of(pixels)
    best = min(best, time.perf_counter() - t0)
print(json.dumps({{"torch_s": best}}))
"""


def run_torch(snap, threads, batch, rounds):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    code = TORCH_WORKER.format(tools=TOOLS, snap=snap, threads=threads, batch=batch, rounds=rounds)
    return run_json(["/usr/bin/python3", "-c", code], env)


def run_ours(build, snap, threads, batch, rounds):
    exe = os.path.join(build, "bench", "clip", "clip_vision_rate")
    return run_json([exe, snap, str(threads), str(batch), str(rounds)])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--models", default="/tmp/docmill-bench-models")
    ap.add_argument("--threads", default="1,2,4")
    ap.add_argument("--batches", default="1,8")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    # Benchmark programs are not part of the default build.
    subprocess.run(["cmake", "--build", build, "--target", "clip_vision_rate"], check=True)
    snap = snapshot(args.models)
    print(f"{'batch':>6}{'threads':>8}{'docmill img/s':>15}{'torch img/s':>13}{'vs torch':>10}"
          f"{'tower GF/s':>12}{'sgemm GF/s':>12}{'of sgemm':>10}")
    for batch in [int(b) for b in args.batches.split(",")]:
        for threads in [int(t) for t in args.threads.split(",")]:
            ours = run_ours(build, snap, threads, batch, args.rounds)
            torch = run_torch(snap, threads, batch, args.rounds)
            torch_rate = batch / torch["torch_s"]
            print(f"{batch:>6}{threads:>8}{ours['images_per_s']:>15.1f}{torch_rate:>13.1f}"
                  f"{ours['images_per_s'] / torch_rate:>9.2f}x{ours['tower_gflops']:>12.1f}"
                  f"{ours['gemm_gflops']:>12.1f}{ours['tower_gflops'] / ours['gemm_gflops']:>9.0%}", flush=True)


if __name__ == "__main__":
    main()
