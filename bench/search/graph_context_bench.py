#!/usr/bin/python3
"""Graph-artifact context loading against reading the same files' bytes.

Artifact trees of 10, 100 and 1,000 jobs (30 nodes, 40 edges, a report each;
20 source documents) are written by tools/graph_fixtures. For each size, in
the same run and interleaved round by round:

  read    every artifact file of the tree read as bytes (Path.read_bytes),
  lookup  one per-document lookup as the search makes it
          (_load_rerirova_contexts with a source file name, max_results 1),
  corpus  the corpus lookup.

The aim is a lookup within 3 times the read, and time per job flat from 10 to
1,000 jobs (linear in the number of jobs). Then whole searches (the tiny
generated model, a scratch database holding one chunk per source document)
run in the mode "vector+rerirova" with the graph switch on and off, and the
share of the switched-on search that the graph step takes is printed.

Run after a build:
    PYTHONPATH=build/py:host PYTHONSAFEPATH=1 /usr/bin/python3 bench/search/graph_context_bench.py
It uses a temporary HOME and documents root; log lines go to /dev/null while timing.
"""
import asyncio
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

SIZES = (10, 100, 1000)
ROUNDS = 7
SEARCH_ROUNDS = 5
AIM = 3.0
DOCUMENTS = [f"doc{i:03d}.pdf" for i in range(20)]
QUERY = "시장 규모 market 2024"
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import MODEL_ENV, ROOT, Quiet, load_module, make_home, make_test_models  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
import dbtools  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    work = tempfile.mkdtemp(prefix="bench-graph-context-")
    home = os.path.join(work, "home")
    db = dbtools.create_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)
    try:
        fixtures = load_module("make_graph_fixtures",
                               os.path.join(ROOT, "tools", "graph_fixtures", "make_graph_fixtures.py"))
        make_home(home, make_test_models(work), dbtools.conf_text(db))
        os.environ.update(MODEL_ENV, HOME=home, RAG_ENABLE_RERIROVA="true")

        trees = {}
        for n in SIZES:
            docs = os.path.join(work, f"docs{n}")
            fixtures.write_tree(os.path.join(docs, "u1", ".extracts", "rerirova"), jobs=n, nodes=30, edges=40,
                                files=DOCUMENTS, corpus=True, report=True)
            files = sorted(pathlib.Path(docs, "u1", ".extracts", "rerirova", "jobs").glob("*/result.json"))
            trees[n] = (docs, files)

        import plugins.rag.docmill as d
        proc = d.DocumentProcessor()
        store = d.get_global_postgresql()[0]
        with Quiet():
            texts = [f"{doc} 시장 규모 분석 market size 2024 보고서 {i}" for i, doc in enumerate(DOCUMENTS)]
            store.add(ids=[f"g{i}" for i in range(len(DOCUMENTS))], documents=texts,
                      metadatas=[{"source": f"/data/docs/{doc}", "filename": doc, "chunk_index": 1,
                                  "total_chunks": 1, "user_id": "u1", "file_type": ".pdf",
                                  "modification_date": "2024-05-01T09:00:00"} for doc in DOCUMENTS],
                      embeddings=[proc._create_embedding(t) for t in texts])

        print(f"graph-context lookups over generated trees (30 nodes, 40 edges per artifact; median of {ROUNDS})")
        print(f"  {'jobs':>5} {'bytes':>10} {'read ms':>9} {'lookup ms':>10} {'ratio':>6} {'us/job':>8}"
              f" {'corpus ms':>10}")
        per_job = {}
        for n in SIZES:
            docs, files = trees[n]
            os.environ["RAG_DOCS_PATH"] = docs
            size = sum(f.stat().st_size for f in files)

            def read():
                for f in files:
                    f.read_bytes()

            def lookup():
                found = d._load_rerirova_contexts(QUERY, source_filename=DOCUMENTS[7], user_id="u1", max_results=1)
                assert found, "the lookup found nothing"

            def corpus():
                assert d._load_rerirova_corpus_context(QUERY, user_id="u1")

            times = {"read": [], "lookup": [], "corpus": []}
            with Quiet():
                read(), lookup(), corpus()  # warm the page cache
                for _ in range(ROUNDS):
                    for key, fn in (("read", read), ("lookup", lookup), ("corpus", corpus)):
                        times[key].append(timed(fn))
            med = {k: statistics.median(v) for k, v in times.items()}
            ratio = med["lookup"] / med["read"]
            per_job[n] = med["lookup"] / n
            print(f"  {n:>5} {size:>10,} {med['read'] * 1e3:>9.2f} {med['lookup'] * 1e3:>10.2f} {ratio:>5.2f}x"
                  f" {per_job[n] * 1e6:>8.1f} {med['corpus'] * 1e3:>10.2f}   (aim: at most {AIM:.0f}x ->"
                  f" {'met' if ratio <= AIM else 'MISSED'})")
        growth = per_job[SIZES[-1]] / per_job[SIZES[0]]
        print(f"  time per job at {SIZES[-1]} jobs / at {SIZES[0]} jobs: {growth:.2f} (linear: about 1)")

        print(f"whole searches (tiny model, {len(DOCUMENTS)} chunks; median of {SEARCH_ROUNDS})")
        for n in SIZES:
            docs, _ = trees[n]
            os.environ["RAG_DOCS_PATH"] = docs
            on = {"search_mode": "vector+rerirova", "enable_rerirova": True}
            off = {"search_mode": "vector+rerirova", "enable_rerirova": False}
            results = {}

            def search(settings, key):
                results[key] = asyncio.run(proc.search(QUERY, "u1", temp_settings=settings))

            times = {"on": [], "off": []}
            with Quiet():
                search(on, "on"), search(off, "off")
                for _ in range(SEARCH_ROUNDS):
                    for key, settings in (("on", on), ("off", off)):
                        times[key].append(timed(lambda: search(settings, key)))
            t_on, t_off = statistics.median(times["on"]), statistics.median(times["off"])
            injected = len(results["on"]) - len(results["off"])
            share = max(0.0, t_on - t_off) / t_on
            print(f"  {n:>5} jobs: switch on {t_on * 1e3:8.2f} ms, off {t_off * 1e3:8.2f} ms,"
                  f" {injected} contexts injected; graph step {share * 100:5.1f} % of the search")
    finally:
        dbtools.drop_database(db)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
