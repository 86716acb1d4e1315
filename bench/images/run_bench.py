#!/usr/bin/env python3
"""Image quality filter benchmark, the baseline timed in the same run:

1. twenty generated 1920x1080 pictures (ten PNG, ten JPEG): the whole filter
   (`_is_meaningful_image`'s C++ path: size, header, decoding, statistics)
   against decoding alone with the same reader; aim: the pixel tests add at
   most 50% to the decode time;
2. the peak resident memory of one call on a 4000x3000 JPEG against its
   decoded pixel bytes (aim: at most 1.5x), and on a few-kilobyte PNG that
   declares 50,000 x 50,000 pixels (aim: under 10 MB).

Usage: run_bench.py --probe build/bench/images/bench_images_probe [--rounds 5]
"""
import argparse
import json
import os
import struct
import subprocess
import tempfile
import zlib

import numpy as np
from PIL import Image


def photo_like(width, height, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.stack([x / width * 255, y / height * 255, (np.sin(x / 37.0 + seed) * 0.5 + 0.5) * 255], axis=2)
    noise = rng.normal(0, 12, size=(height, width, 3))
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def bomb(path):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", 50000, 50000, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 20_000_000, 9))
                + chunk(b"IEND", b""))


def run(probe, *args):
    out = subprocess.run([probe, *args], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-images-") as tmp:
        files = []
        for i in range(20):
            img = Image.fromarray(photo_like(1920, 1080, i))
            path = os.path.join(tmp, f"p{i}.png" if i % 2 == 0 else f"p{i}.jpg")
            img.save(path, **({} if path.endswith(".png") else {"quality": 90}))
            files.append(path)
        for label, subset in (("PNG", files[0::2]), ("JPEG", files[1::2]), ("all", files)):
            t = run(args.probe, "time", str(args.rounds), *subset)
            ratio = t["filter_s"] / t["decode_s"]
            print(f"{label:>4}: decode {t['decode_s'] * 1000:8.1f} ms  filter {t['filter_s'] * 1000:8.1f} ms  "
                  f"(pixel tests alone {t['stats_s'] * 1000:6.1f} ms)  "
                  f"filter/decode {ratio:.2f}  (accepted {t['accepted']}/{t['files']}; aim <= 1.50)")

        big = os.path.join(tmp, "big.jpg")
        Image.fromarray(photo_like(4000, 3000, 99)).save(big, quality=90)
        p = run(args.probe, "peak", big)
        pixel_kb = p["width"] * p["height"] * 3 / 1024
        growth = (p["peak_kb"] - p["before_kb"]) / pixel_kb
        print(f"4000x3000 JPEG: peak grows {p['peak_kb'] - p['before_kb']} KB over {p['before_kb']} KB; "
              f"decoded pixels {pixel_kb:.0f} KB; ratio {growth:.2f} (aim <= 1.50)")

        bomb_path = os.path.join(tmp, "bomb.png")
        bomb(bomb_path)
        p = run(args.probe, "peak", bomb_path)
        print(f"50,000x50,000 PNG of {os.path.getsize(bomb_path)} bytes: refused={p['failed']}, "
              f"peak {p['peak_kb'] / 1024:.1f} MB resident (aim < 10 MB)")


if __name__ == "__main__":
    main()
