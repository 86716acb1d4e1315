#!/usr/bin/python3
"""One large text file's ingestion against its floor.

A generated 2 MB text file (Korean and English prose) is ingested through
DocumentProcessor.process_document, once with the tiny generated test model and
once with the demo model (one layer, 1024 wide, as scripts/run generates it),
each into a scratch database at its model's width with a private Redis. With
`--model real` the generated model of the default model's shape (24 layers,
1024 wide; written once into the build folder) runs instead, best on a smaller
file (`--size-kb`), as it spends about half a second per chunk. The
floor for the same chunks, measured in the same run: their texts embedded in
batches of 64 by the same model (embed_documents) plus the rows written back by
plain multi-row INSERTs in one transaction (ingest_floor multirow). The aim is
ingestion within 1.5 times the floor; the module's phase timers show where the
rest goes.

Runs with a temporary HOME; log lines go to /dev/null while timing. Each model
runs in a child interpreter of its own (the model and the store are
process-wide). Arguments: [--model tiny|demo|real ...] [--size-kb N]
[--build DIR]; `--child MODEL SIZE BUILD` is that child.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SIZE = 2 * 1024 * 1024
ROUNDS = 2
BATCH = 64
AIM = 1.5
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import MODEL_ENV, ROOT, Quiet, load_module, make_home, make_test_models  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
import dbtools  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ingest import prose  # noqa: E402

DEMO_REPO = "docmill-demo/untrained-random-1024"


def real_model(build):
    """(repo, folder) of the real-size generated model, as the search benchmark keeps it."""
    bench = load_module("ranking_bench", os.path.join(ROOT, "bench", "search", "ranking_bench.py"))
    return bench.real_model(build)


def child(model, size, build):
    work = tempfile.mkdtemp(prefix="bench-large-")
    home = os.path.join(work, "home")
    docs = os.path.join(work, "docs")
    os.makedirs(docs)
    models = make_test_models(work)
    env = dict(MODEL_ENV)
    dim = dbtools.TEST_MODEL_DIM
    if model == "demo":
        tool = load_module("make_models", os.path.join(ROOT, "tools", "model_fixtures", "make_models.py"))
        with Quiet():
            tool.main([models, "--demo"])
        env["RAG_EMBEDDING_MODEL"] = DEMO_REPO
        dim = 1024
    if model == "real":
        with Quiet():
            repo, folder = real_model(build)
        env["RAG_EMBEDDING_MODEL"] = repo
        dim = 1024
    rounds = 1 if model == "real" else ROUNDS
    db = dbtools.create_database(dim, dbtools.CLIP_IMAGE_DIM)
    redis = dbtools.RedisServer()
    try:
        make_home(home, models, dbtools.conf_text(db))
        os.environ.update(env, HOME=home, RAG_DOCS_PATH=docs)
        if model == "demo":
            # The demo model goes beside the test model in the model cache.
            name = "models--" + DEMO_REPO.replace("/", "--")
            shutil.copytree(os.path.join(models, name), os.path.join(home, ".morvo", "models", name))
        if model == "real":
            os.symlink(folder, os.path.join(home, ".morvo", "models", os.path.basename(folder)))
        path = os.path.join(docs, "large.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(prose(random.Random(11), size))
        warm = os.path.join(work, "warm.txt")
        with open(warm, "w", encoding="utf-8") as f:
            f.write(prose(random.Random(3), 3000))

        import plugins.rag.docmill as d
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", redis.port, 0)
        p = d.DocumentProcessor()
        with Quiet():
            p.process_document(warm)

        best, timings, result = None, None, None
        for _ in range(rounds):
            dbtools.psql("TRUNCATE document_embeddings, chat_documents", db=db["name"])
            _core._ingest_timings(reset=True)
            with Quiet():
                start = time.perf_counter()
                result = p.process_document(path)
                elapsed = time.perf_counter() - start
            if result["status"] != "success":
                raise SystemExit(f"ingestion failed: {result}")
            if best is None or elapsed < best:
                best, timings = elapsed, _core._ingest_timings()

        texts = dbtools.psql("SELECT json_agg(chunk_text ORDER BY chunk_index) FROM document_embeddings",
                             db=db["name"])
        texts = json.loads(texts[0])
        embed_best = None
        for _ in range(rounds):
            start = time.perf_counter()
            for i in range(0, len(texts), BATCH):
                d.EMBEDDING_MODEL.embed_documents(texts[i:i + BATCH])
            took = time.perf_counter() - start
            embed_best = took if embed_best is None else min(embed_best, took)

        floor_env = dict(os.environ, BENCH_DB_NAME=db["name"], BENCH_DB_USER=db["user"],
                         BENCH_DB_PASSWORD=db["password"], BENCH_REDIS_PORT=str(redis.port))
        floor_bin = os.environ.get("INGEST_FLOOR", os.path.join(ROOT, "build", "bench", "ingest", "ingest_floor"))
        out = subprocess.run([floor_bin, str(rounds), "multirow"], env=floor_env, capture_output=True, text=True,
                             timeout=600, check=True)
        fields = dict(item.split("=") for item in out.stdout.split())
        print(json.dumps({"model": model, "chunks": result["successful_chunks"], "ingestion": best,
                          "embed": embed_best, "insert": float(fields["floor_seconds"]), "timings": timings}))
    finally:
        redis.stop()
        dbtools.drop_database(db)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", action="append", choices=("tiny", "demo", "real"),
                    help="default: tiny and demo")
    ap.add_argument("--size-kb", type=int, default=SIZE // 1024)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="where the real-size model is kept")
    args = ap.parse_args()
    size = args.size_kb * 1024
    print(f"one {size / (1024 * 1024):g} MB text file: ingestion against batched embedding + multi-row INSERT"
          f" (best of {ROUNDS}; 1 with the real-size model)")
    for model in args.model or ("tiny", "demo"):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", model, str(size), args.build],
                             capture_output=True, text=True, timeout=3 * 3600)
        if out.returncode != 0:
            print(f"  {model}: failed\n{out.stderr[-2000:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        floor = r["embed"] + r["insert"]
        ratio = r["ingestion"] / floor
        n = r["chunks"]
        print(f"  {model} model, {n} chunks")
        print(f"    whole ingestion   {r['ingestion']:8.3f} s   {r['ingestion'] / n * 1e3:7.3f} ms/chunk")
        print(f"    floor             {floor:8.3f} s   (embedding in batches of {BATCH} {r['embed']:.3f} s"
              f" + multi-row INSERT {r['insert']:.3f} s)")
        print(f"    ratio             {ratio:8.2f} x   (aim: at most {AIM:.1f} x) -> "
              f"{'met' if ratio <= AIM else 'MISSED'}")
        t = r["timings"]
        total = t["total_ns"]
        print(f"    model share       {t['embedding_ns'] / total * 100:8.1f} %   (embedding phase"
              f" {t['embedding_ns'] / 1e9:.3f} s against {r['embed']:.3f} s in batches alone)")
        for key, label in (("check_ns", "change detection"), ("extraction_ns", "extraction"),
                           ("chunking_ns", "chunking"), ("scores_ns", "scores"), ("embedding_ns", "embedding"),
                           ("storage_ns", "storage (rows, commit)"), ("status_ns", "status writes")):
            print(f"      {label:28s} {t[key] / 1e9:8.3f} s  {t[key] / total * 100:5.1f} %")


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        main()
