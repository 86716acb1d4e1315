#!/usr/bin/env python3
"""Whole DocumentProcessor.search against its own retrieval, in one run.

100,000 chunks of one owner (texts of Korean business words, some holding the
query's keywords; vectors at the tiny test model's width, clustered) are
stored in a database of their own on the local PostgreSQL (port 5433). A child
interpreter with the generated tiny model awaits `search` for top_k 3, 10 and
30, several rounds each, and records for every search its wall time and the
search's own timing report. From those:

- retrieval alone: the three retrievals and the merge (report entries 3-8);
- scoring, gate, allocation and cut: report entries 9 and 10;
- whole search: the wall time the caller waited;
- the database share: keyword pre-search, substring fallback and vector
  search over the whole search;
- the shaping cost per scored candidate, which stays flat when the cost grows
  linearly with the candidate count.

With --model real the same store holds 1024-wide vectors and the search runs
the generated model of the default model's shape (24 layers, 1024 wide;
written once into the build folder's bench-models/). Each search is timed
three ways in the same run: with the embedding cache emptied first (cold),
again at once (warm: every text from the cache), and through a host model
object that docmill must ask text by text (the per-candidate path searches
took before the texts were embedded together). Beside them, one
embed_documents call over the texts the search compared, and the model's
share of the cold search (cold minus warm scoring time).

Usage: ranking_bench.py [--rows 100000] [--rounds 15] [--model tiny|real] [--build build]
       (PYTHONPATH=build/py:host)
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import MODEL_REPO, ROOT, make_home, make_test_models  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
import dbtools  # noqa: E402

DIM = 32
KEYWORDS = ["매출", "예산", "고객", "전략", "시장"]
FILLER = ["사업", "계획", "분석", "현황", "정리", "자료", "보고", "회의", "일정", "업무", "관리", "운영", "개발", "제품",
          "서비스", "품질", "비용", "수익", "투자", "성장", "경쟁", "기술", "인력", "교육", "조직", "목표", "성과", "평가"]
QUERIES = ["매출 성장 전략", "고객 시장 분석 보고", "예산 운영 계획"]


def rows_copy(n, dim=DIM):
    rnd = random.Random(5)
    centers = [[rnd.gauss(0, 1) for _ in range(dim)] for _ in range(100)]
    lines = []
    for i in range(n):
        words = [rnd.choice(FILLER) for _ in range(40)]
        for k in KEYWORDS:
            if rnd.random() < 0.003:
                words.insert(rnd.randrange(len(words)), k)
        vec = [x + rnd.gauss(0, 0.35) for x in centers[i % 100]]
        name = f"doc{i // 20}.txt"
        source = f"/data/bench/{name}"
        meta = {"source": source, "filename": name, "user_id": "u1", "chunk_index": i % 20 + 1, "total_chunks": 20,
                "modification_date": f"2026-{i % 12 + 1:02d}-01T09:00:00"}
        lines.append("\t".join([f"b{i}", name, str(i % 20 + 1), " ".join(words),
                                "[" + ",".join(f"{x:.5f}" for x in vec) + "]", "u1", source,
                                json.dumps(meta, ensure_ascii=False).replace("\\", "\\\\")]))
    return "\n".join(lines) + "\n"


CHILD = r"""
import asyncio, json, sys, time
import plugins.rag.docmill as d
proc = d.DocumentProcessor()
for top_k in (3, 10, 30):
    for r in range(ROUNDS + 1):  # the first round warms caches and is dropped
        for q in QUERIES:
            print("BENCH-START", top_k, r, flush=True)
            t0 = time.perf_counter()
            results = asyncio.run(proc.search(q, "u1", {"top_k": top_k}))
            print("BENCH-END", top_k, r, time.perf_counter() - t0, len(results), flush=True)
"""

CHILD_REAL = r"""
import asyncio, json, os, time
import plugins.rag.docmill as d
proc = d.DocumentProcessor()

class PerText:
    # A host model object: the search must ask it text by text (embed_query).
    def __init__(self, model):
        self.model, self.texts = model, []
    def embed_query(self, text):
        self.texts.append(text)
        return self.model.embed_query(text)

def timed(q, top_k):
    print("BENCH-START", flush=True)
    t0 = time.perf_counter()
    n = len(asyncio.run(proc.search(q, "u1", {"top_k": top_k})))
    print("BENCH-END", time.perf_counter() - t0, n, flush=True)

asyncio.run(proc.search(QUERIES[0], "u1", {"top_k": 3}))  # loads the model and the store
native = d._core.EMBEDDING_MODEL
for top_k in (3, 10, 30):
    for r in range(ROUNDS):
        for q in QUERIES:
            os.environ["DOCMILL_EMBEDDING_CACHE_MB"] = "0"  # empties the cache
            os.environ["DOCMILL_EMBEDDING_CACHE_MB"] = "64"
            print("BENCH-CASE cold", top_k, flush=True)
            timed(q, top_k)
            print("BENCH-CASE warm", top_k, flush=True)
            timed(q, top_k)
            per_text = PerText(native)
            d._core.EMBEDDING_MODEL = per_text
            print("BENCH-CASE per-candidate", top_k, flush=True)
            timed(q, top_k)
            d._core.EMBEDDING_MODEL = native
            t0 = time.perf_counter()
            native.embed_documents(per_text.texts)
            print("BENCH-EMBED", top_k, time.perf_counter() - t0, len(per_text.texts), flush=True)
"""


def parse_real(stdout):
    """{(case, top_k): [run]}, each run {"wall", "entries", "scored"}; and {top_k: [embed_documents seconds]}."""
    cases, embeds, case, current = {}, {}, None, None
    for line in stdout.splitlines():
        body = line.split("] ", 1)[1] if line.startswith("[") and "] " in line else line
        if body.startswith("BENCH-CASE"):
            _, name, top_k = body.split()
            case = (name, int(top_k))
        elif body.startswith("BENCH-START"):
            current = {"entries": {}, "scored": 0}
        elif body.startswith("BENCH-END"):
            _, wall, _count = body.split()
            if len(current["entries"]) == 10:
                current["wall"] = float(wall)
                cases.setdefault(case, []).append(current)
            current = None
        elif body.startswith("BENCH-EMBED"):
            _, top_k, secs, _n = body.split()
            embeds.setdefault(int(top_k), []).append(float(secs))
        elif current is not None:
            m = ENTRY.match(body)
            if m:
                current["entries"][int(m[1])] = float(m[2])
            m = COMBINED.match(body)
            if m:
                current["scored"] = int(m[1])
    return cases, embeds


def real_model(build):
    """The generated model of the default model's shape, written once into the build folder."""
    models = os.path.join(os.path.abspath(build), "bench-models")
    tool = os.path.join(ROOT, "tools", "model_fixtures", "make_models.py")
    sys.path.insert(0, os.path.dirname(tool))
    import make_models
    repo = "docmill-bench/kure"
    folder = os.path.join(models, "models--" + repo.replace("/", "--"))
    if not os.path.exists(os.path.join(folder, "snapshots", make_models.REVISION, "model.safetensors")):
        print("writing the real-size model (24 layers, 1024 wide) ...", flush=True)
        subprocess.run([sys.executable, tool, models, "--shape", "kure"], check=True)
    return repo, folder


def report_real(cases, embeds, rows):
    med = statistics.median
    print(f"\nwhole search over {rows} chunks, real-size model (24 layers, 1024 wide); medians, times in ms:")
    print(f"{'top_k':>5} {'scored':>6} {'retrieval':>9} {'cold':>8} {'warm':>8} {'per-cand.':>9} "
          f"{'model':>8} {'embed_docs':>10} {'outside/retr.':>13} {'model/embed':>11} {'warm/retr.':>10} "
          f"{'per-cand./cold':>14}")
    for top_k in (3, 10, 30):
        cold, warm, old = (cases.get((n, top_k), []) for n in ("cold", "warm", "per-candidate"))
        if not (cold and warm and old):
            print(f"{top_k:>5}  no complete run")
            continue
        retrieval = med([sum(r["entries"][i] for i in range(3, 9)) for r in cold + warm])
        model = max(med([r["entries"][9] for r in cold]) - med([r["entries"][9] for r in warm]), 0.0)
        c, w, o = (med([r["wall"] for r in rs]) for rs in (cold, warm, old))
        e = med(embeds.get(top_k, [0.0]))
        print(f"{top_k:>5} {med([r['scored'] for r in cold]):>6.0f} {retrieval * 1e3:>9.1f} {c * 1e3:>8.1f} "
              f"{w * 1e3:>8.1f} {o * 1e3:>9.1f} {model * 1e3:>8.1f} {e * 1e3:>10.1f} "
              f"{(c - model) / retrieval:>12.2f}x {(model / e if e else 0):>10.2f}x {w / retrieval:>9.2f}x "
              f"{o / c:>13.2f}x")
    print("aims: cold, time outside the model <= 2x retrieval and model time <= 1.1x one embed_documents call;"
          " warm, whole search <= 1.5x retrieval")


ENTRY = re.compile(r"INFO: (\d+)\. .*?: ([0-9.]+)s \(")
COMBINED = re.compile(r"INFO: 🚀 50% 결합: .*= 총 (\d+)개")


def parse(stdout):
    runs, current = [], None
    for line in stdout.splitlines():
        body = line.split("] ", 1)[1] if line.startswith("[") and "] " in line else line
        if body.startswith("BENCH-START"):
            current = {"entries": {}, "scored": 0}
        elif body.startswith("BENCH-END"):
            _, top_k, r, wall, count = body.split()
            if int(r) > 0 and len(current["entries"]) == 10:
                current.update(top_k=int(top_k), wall=float(wall), results=int(count))
                runs.append(current)
            current = None
        elif current is not None:
            m = ENTRY.match(body)
            if m:
                current["entries"][int(m[1])] = float(m[2])
            m = COMBINED.match(body)
            if m:
                current["scored"] = int(m[1])
    return runs


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=None, help="default 15 (tiny model), 1 (real)")
    ap.add_argument("--model", choices=("tiny", "real"), default="tiny")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="where the real-size model is kept")
    args = ap.parse_args(argv)
    real = args.model == "real"
    rounds = args.rounds if args.rounds is not None else (1 if real else 15)
    dim = 1024 if real else DIM

    work = tempfile.mkdtemp(prefix="docmill-ranking-bench.")
    db = dbtools.create_database(dim, 4, prefix="docmill_rb_")
    try:
        print(f"storing {args.rows} chunks ...", flush=True)
        # Loaded first and indexed after: inserting wide vectors into the index row by row takes far longer.
        dbtools.psql(None, db=db["name"], timeout=3600, stdin=(
            f"SET ROLE {db['user']};\nDROP INDEX document_embeddings_embedding_hnsw;\n"
            "COPY document_embeddings (doc_id, filename, chunk_index, chunk_text, "
            "embedding, user_id, source, metadata) FROM STDIN;\n" + rows_copy(args.rows, dim) + "\\.\n"
            "SET maintenance_work_mem = '1GB';\n"
            "CREATE INDEX document_embeddings_embedding_hnsw ON document_embeddings USING hnsw "
            "(embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64);\n"
            "ANALYZE document_embeddings;\n"))

        if real:
            repo, folder = real_model(args.build)
            home = make_home(os.path.join(work, "home"), make_test_models(work), dbtools.conf_text(db))
            os.symlink(folder, os.path.join(home, ".morvo", "models", os.path.basename(folder)))
        else:
            repo = MODEL_REPO
            home = make_home(os.path.join(work, "home"), make_test_models(work), dbtools.conf_text(db))
        env = dict(os.environ, HOME=home, RAG_EMBEDDING_MODEL=repo, HF_ENDPOINT="http://127.0.0.1:9",
                   PYTHONSAFEPATH="1")
        script = f"ROUNDS = {rounds}\nQUERIES = {QUERIES!r}\n" + textwrap.dedent(CHILD_REAL if real else CHILD)
        child = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                               timeout=4 * 3600)
        if child.returncode != 0:
            raise SystemExit(f"search child failed:\n{child.stdout[-3000:]}\n{child.stderr[-3000:]}")
        if real:
            cases, embeds = parse_real(child.stdout)
            report_real(cases, embeds, args.rows)
            return
        runs = parse(child.stdout)
    finally:
        dbtools.drop_database(db)
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    print(f"\nwhole search over {args.rows} chunks, tiny model, {len(QUERIES)} queries x {rounds} rounds "
          "(medians; times in ms):")
    print(f"{'top_k':>5} {'scored':>7} {'results':>7} {'whole':>8} {'retrieval':>10} {'shaping':>8} "
          f"{'whole/retr.':>11} {'shaping/retr.':>13} {'db share':>8} {'shaping/cand.':>14}")
    for top_k in (3, 10, 30):
        rs = [r for r in runs if r["top_k"] == top_k]
        if not rs:
            print(f"{top_k:>5}  no complete run")
            continue
        retrieval = [sum(r["entries"][i] for i in range(3, 9)) for r in rs]
        shaping = [r["entries"][9] + r["entries"][10] for r in rs]
        whole = [r["wall"] for r in rs]
        db = [(r["entries"][3] + r["entries"][4] + r["entries"][6]) / r["wall"] for r in rs]
        scored = med([r["scored"] for r in rs])
        per_candidate = [s / r["scored"] for s, r in zip(shaping, rs) if r["scored"]]
        print(f"{top_k:>5} {scored:>7.0f} {med([r['results'] for r in rs]):>7.0f} {med(whole) * 1e3:>8.1f} "
              f"{med(retrieval) * 1e3:>10.1f} {med(shaping) * 1e3:>8.1f} {med(whole) / med(retrieval):>10.2f}x "
              f"{med(shaping) / med(retrieval):>12.2f}x {med(db) * 100:>7.1f}% "
              f"{(med(per_candidate) * 1e6 if per_candidate else 0):>11.0f} us")
    print("aim: shaping at most as costly as retrieval (whole/retrieval <= 2x), shaping per candidate flat")


if __name__ == "__main__":
    main()
