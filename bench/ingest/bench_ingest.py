#!/usr/bin/python3
"""Whole single-file ingestion against its storage floor.

200 generated text files (Korean and English prose of a few KB) are ingested
through DocumentProcessor.process_document with the tiny generated test model,
a scratch database at the model's width and a private Redis. In the same run
the storage floor replays, for every stored chunk, the two committed upserts
and the two status writes that ingestion issues per chunk, directly through
libpq and hiredis (ingest_floor). The aim is ingestion at most 1.5 times the
floor; the module's phase timers show where the rest goes.

Each round starts from empty tables; the best of ROUNDS rounds is reported for
both sides. Runs with a temporary HOME; log lines go to /dev/null while timing.
"""
import contextlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

FILES = 200
ROUNDS = 3
AIM = 1.5
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import MODEL_ENV, ROOT, Quiet, make_home, make_test_models  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
import dbtools  # noqa: E402

KO = ("매출", "보고서", "시장", "고객", "분석", "전략", "성장", "분기", "제품", "서비스", "투자", "계획")
EN = ("revenue", "report", "market", "customer", "analysis", "strategy", "growth", "quarter", "product", "plan")


def prose(rng, size):
    parts, total = [], 0
    while total < size:
        words = [rng.choice(KO if rng.random() < 0.6 else EN) for _ in range(rng.randint(8, 16))]
        block = " ".join(words) + "."
        if rng.random() < 0.3:
            block += "\n"
        parts.append(block)
        total += len(block.encode())
    return "\n\n".join(parts) + "\n"


@contextlib.contextmanager
def ingestion_setup(prefix):
    """(work, docs, db, redis): a work folder holding a HOME with the test model
    and a documents folder, a scratch database and a private Redis, with the
    environment pointing docmill at them; all removed afterwards."""
    work = tempfile.mkdtemp(prefix=prefix)
    home = os.path.join(work, "home")
    docs = os.path.join(work, "docs")
    os.makedirs(docs)
    db = dbtools.create_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)
    redis = dbtools.RedisServer()
    try:
        make_home(home, make_test_models(work), dbtools.conf_text(db))
        os.environ.update(MODEL_ENV, HOME=home, RAG_DOCS_PATH=docs)
        yield work, docs, db, redis
    finally:
        redis.stop()
        dbtools.drop_database(db)
        shutil.rmtree(work, ignore_errors=True)


def main():
    with ingestion_setup("bench-ingest-") as (work, docs, db, redis):
        rng = random.Random(7)
        paths = []
        for i in range(FILES):
            path = os.path.join(docs, f"doc_{i:03d}.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(prose(rng, rng.randint(2000, 6000)))
            paths.append(path)
        warm = os.path.join(work, "warm.txt")
        with open(warm, "w", encoding="utf-8") as f:
            f.write(prose(rng, 3000))

        import plugins.rag.docmill as d
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", redis.port, 0)
        p = d.DocumentProcessor()
        with Quiet():
            p.process_document(warm)  # model load, store pool, first connections

        best, best_timings, chunks = None, None, 0
        for _ in range(ROUNDS):
            dbtools.psql("TRUNCATE document_embeddings, chat_documents", db=db["name"])
            _core._ingest_timings(reset=True)
            with Quiet():
                start = time.perf_counter()
                results = [p.process_document(path) for path in paths]
                elapsed = time.perf_counter() - start
            bad = [r for r in results if r["status"] != "success"]
            if bad:
                raise SystemExit(f"ingestion failed: {bad[0]}")
            chunks = sum(r["successful_chunks"] for r in results)
            if best is None or elapsed < best:
                best, best_timings = elapsed, _core._ingest_timings()

        env = dict(os.environ, BENCH_DB_NAME=db["name"], BENCH_DB_USER=db["user"], BENCH_DB_PASSWORD=db["password"],
                   BENCH_REDIS_PORT=str(redis.port))
        floor_bin = os.environ.get("INGEST_FLOOR", os.path.join(ROOT, "build", "bench", "ingest", "ingest_floor"))
        out = subprocess.run([floor_bin, str(ROUNDS)], env=env, capture_output=True, text=True, timeout=600, check=True)
        fields = dict(item.split("=") for item in out.stdout.split())
        floor = float(fields["floor_seconds"])

        print(f"ingestion of {FILES} files, {chunks} chunks (tiny model, best of {ROUNDS})")
        print(f"  whole ingestion     {best:8.3f} s   {best / chunks * 1e3:7.3f} ms/chunk")
        print(f"  storage floor       {floor:8.3f} s   {floor / int(fields['chunks']) * 1e3:7.3f} ms/chunk"
              "   (2 committed upserts + 2 status writes per chunk, libpq + hiredis)")
        ratio = best / floor
        print(f"  ratio               {ratio:8.2f} x   (aim: at most {AIM:.1f} x) -> {'met' if ratio <= AIM else 'MISSED'}")
        t = best_timings
        total = t["total_ns"]
        print("  where ingestion time goes:")
        for key, label in (("check_ns", "change detection"), ("extraction_ns", "extraction"),
                           ("chunking_ns", "chunking"), ("scores_ns", "scores"), ("embedding_ns", "embedding"),
                           ("storage_ns", "storage (add, upsert, registration)"), ("status_ns", "status writes")):
            print(f"    {label:38s} {t[key] / 1e9:8.3f} s  {t[key] / total * 100:5.1f} %")
        rest = total - sum(t[k] for k in t if k.endswith("_ns") and k != "total_ns")
        print(f"    {'the rest (settings, owner, store, logs)':38s} {rest / 1e9:8.3f} s  {rest / total * 100:5.1f} %")


if __name__ == "__main__":
    main()
