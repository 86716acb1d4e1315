#!/usr/bin/python3
"""Batch ingestion: three ratios, each against its baseline in the same run.

1. Chunks stored per second by add_documents over FILES generated text files
   against process_document in a loop over the same files (aim: at least 1.0x).
2. The files split over one, two and four concurrent add_documents runs on one
   loop, with a host pool of as many workers published as `thread_pool`
   (aim: 1.6x at two, 2.5x at four, on four cores).
3. A run over stored, unchanged files (the stored-file index and change
   detection) with 100,000 unrelated chunks in the table against the table
   holding only those files' chunks (aim: at most 1.5x).

Tiny generated test model, a scratch database, a private Redis; every timed
side starts from fresh tables; best of ROUNDS. BENCH_BATCH_FILES lowers the
file count for a quick look, BENCH_BATCH_PARTS picks parts ("1,3").
"""
import asyncio
import concurrent.futures
import os
import random
import sys
import time
import types

FILES = int(os.environ.get("BENCH_BATCH_FILES", "200"))
ROUNDS = int(os.environ.get("BENCH_BATCH_ROUNDS", "2"))
PARTS = set(os.environ.get("BENCH_BATCH_PARTS", "1,2,3").split(","))
UNRELATED = 100_000
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import Quiet, load_module  # noqa: E402

base = load_module("bench_batch_base", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                    "ingest", "bench_ingest.py"))
dbtools = base.dbtools


def timed(fn):
    with Quiet():
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result


def against_the_loop(p, paths, sql):
    """(1) add_documents against process_document in a loop."""
    best = {"loop": None, "batch": None}
    for _ in range(ROUNDS):
        sql("TRUNCATE document_embeddings, chat_documents")
        t, results = timed(lambda: [p.process_document(x) for x in paths])
        loop_chunks = sum(r["successful_chunks"] for r in results)
        best["loop"] = min(best["loop"] or t, t)
        sql("TRUNCATE document_embeddings, chat_documents")
        t, summary = timed(lambda: asyncio.run(p.add_documents(paths)))
        if summary["success"] != len(paths):
            raise SystemExit(f"batch failed: {summary}")
        batch_chunks = int(sql("SELECT count(*) FROM document_embeddings")[0])
        best["batch"] = min(best["batch"] or t, t)
    rate_loop, rate_batch = loop_chunks / best["loop"], batch_chunks / best["batch"]
    print(f"  process_document loop {best['loop']:8.3f} s  {rate_loop:8.1f} chunks/s")
    print(f"  add_documents         {best['batch']:8.3f} s  {rate_batch:8.1f} chunks/s")
    r1 = rate_batch / rate_loop
    print(f"  (1) ratio             {r1:8.2f} x   (aim: at least 1.0 x) -> {'met' if r1 >= 1.0 else 'MISSED'}")


def concurrent_runs(p, paths, sql):
    """(2) one, two and four concurrent runs with a host pool of as many workers."""
    host = types.ModuleType("bench_host_app")
    sys.modules["bench_host_app"] = host
    times = {}
    for runs in (1, 2, 4):
        best = None
        for _ in range(ROUNDS):
            sql("TRUNCATE document_embeddings, chat_documents")
            host.thread_pool = concurrent.futures.ThreadPoolExecutor(runs)
            parts = [paths[k::runs] for k in range(runs)]

            async def together():
                return await asyncio.gather(*(p.add_documents(part) for part in parts))
            t, summaries = timed(lambda: asyncio.run(together()))
            host.thread_pool.shutdown()
            if sum(s["success"] for s in summaries) != len(paths):
                raise SystemExit(f"concurrent batch failed: {summaries}")
            best = min(best or t, t)
        times[runs] = best
    del sys.modules["bench_host_app"]
    print(f"  concurrent runs on {os.cpu_count()} cores (load average {os.getloadavg()[0]:.1f}): " +
          ", ".join(f"{n}: {times[n]:.3f} s" for n in (1, 2, 4)))
    s2, s4 = times[1] / times[2], times[1] / times[4]
    print(f"  (2) speed-up at two   {s2:8.2f} x   (aim: 1.6 x) -> {'met' if s2 >= 1.6 else 'MISSED'}")
    print(f"      speed-up at four  {s4:8.2f} x   (aim: 2.5 x) -> {'met' if s4 >= 2.5 else 'MISSED'}")


def index_ratio(p, paths, sql):
    """(3) the stored-file index with 100,000 unrelated chunks against none."""
    sql("TRUNCATE document_embeddings, chat_documents")
    with Quiet():
        asyncio.run(p.add_documents(paths))

    def all_unchanged():
        best = None
        for _ in range(ROUNDS + 3):
            t, s = timed(lambda: asyncio.run(p.add_documents(paths)))
            if s["skipped_files"] != len(paths):
                raise SystemExit(f"expected every file unchanged: {s}")
            best = min(best or t, t)
        return best
    alone = all_unchanged()
    sql("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, metadata) "
        "SELECT 'other_' || g, 'o' || (g / 50) || '.txt', g % 50 + 1, repeat('unrelated text ', 40), "
        "'user' || (g % 97), '/elsewhere/o' || (g / 50) || '.txt', "
        "jsonb_build_object('source', '/elsewhere/o' || (g / 50) || '.txt', 'timestamp', '2024-01-01T00:00:00') "
        f"FROM generate_series(1, {UNRELATED}) g")
    sql("ANALYZE document_embeddings")
    crowded = all_unchanged()
    r3 = crowded / alone
    print(f"  unchanged run, only the files' chunks        {alone:8.3f} s")
    print(f"  unchanged run, +{UNRELATED:,} unrelated chunks {crowded:8.3f} s")
    print(f"  (3) ratio             {r3:8.2f} x   (aim: at most 1.5 x) -> {'met' if r3 <= 1.5 else 'MISSED'}")


def main():
    with base.ingestion_setup("bench-batch-") as (work, docs, db, redis):
        rng = random.Random(11)
        paths = []
        for i in range(FILES):
            path = os.path.join(docs, f"doc_{i:03d}.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(base.prose(rng, rng.randint(2000, 6000)))
            paths.append(path)
        warm = os.path.join(work, "warm.txt")
        with open(warm, "w", encoding="utf-8") as f:
            f.write(base.prose(rng, 3000))
        os.environ["RAG_GENERATE_IMAGE_EMBEDDINGS"] = "no"

        import plugins.rag.docmill as d
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", redis.port, 0)
        p = d.DocumentProcessor()
        with Quiet():
            p.process_document(warm)
            asyncio.run(p.add_documents([warm]))

        def sql(text):
            return dbtools.psql(text, db=db["name"])
        print(f"batch ingestion of {FILES} files (tiny model, best of {ROUNDS})")
        if "1" in PARTS:
            against_the_loop(p, paths, sql)
        if "2" in PARTS:
            concurrent_runs(p, paths, sql)
        if "3" in PARTS:
            index_ratio(p, paths, sql)


if __name__ == "__main__":
    main()
