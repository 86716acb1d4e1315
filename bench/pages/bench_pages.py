#!/usr/bin/python3
"""OCR page store: pages stored per second by the run context's page save
worker (conversion, page save with enrichment off, the tiny generated model),
with one worker and with four, against the same page texts embedded by the
same model and stored by the store's `add`, one call (one transaction) per
page, in the same run.

Aims: one worker within 1.5 times the `add` floor; four workers at least 2.5
times one worker's rate. Runs with a temporary HOME, a scratch database and a
private Redis; log lines go to /dev/null while timing.
"""
import os
import random
import sys
import time
from concurrent.futures import ThreadPoolExecutor

PAGES = 200
ROUNDS = 3
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import Quiet  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ingest"))
from bench_ingest import ingestion_setup, prose  # noqa: E402

SETTINGS = {"use_enhanced_embedding": False, "enable_graphrag": False, "rag_mode": "intelligence",
            "chunking_strategy": "page", "durivov_chunking_strategy": "page"}


def main():
    with ingestion_setup("bench-pages-") as (work, docs, db, redis):
        import dbtools
        import plugins.rag.docmill as d
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", redis.port, 0)
        rng = random.Random(11)
        texts = [prose(rng, rng.randint(800, 1600)) for _ in range(PAGES)]
        path = os.path.join(docs, "scan.pdf")
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4\n")
        p = d.DocumentProcessor()
        store = d.get_global_postgresql()[0]
        model = d.get_embedding_model(p.settings, None)
        entries = [{"page_result": {"page_num": i + 1, "markdown": t}, "current_page": i + 1, "total_pages": PAGES}
                   for i, t in enumerate(texts)]

        def truncate():
            dbtools.psql("TRUNCATE document_embeddings", db=db["name"])

        def floor():
            # one add (one transaction) per page, as the page store commits each page
            for i, t in enumerate(texts):
                store.add([f"p{i}"], [t], [{"chunk_index": i}], [model.embed_query(t)])

        def workers(n):
            def run_once():
                run = _core.OcrRun(p, "durivov", path, "bench", SETTINGS)
                if n == 1:
                    stored = sum(run.save_page_to_db(e) for e in entries)
                else:
                    with ThreadPoolExecutor(n) as pool:
                        stored = sum(pool.map(run.save_page_to_db, entries))
                if stored != PAGES:
                    raise SystemExit(f"stored {stored} of {PAGES} pages")
            return run_once

        def best(fn):
            times = []
            for _ in range(ROUNDS):
                truncate()
                with Quiet():
                    start = time.perf_counter()
                    fn()
                    times.append(time.perf_counter() - start)
            return min(times)

        with Quiet():
            workers(1)()  # model, pool and first connections
        t_floor = best(floor)
        t_one = best(workers(1))
        t_four = best(workers(4))
        rate = lambda t: PAGES / t  # noqa: E731
        print(f"page store, {PAGES} pages of one chunk (tiny model, enrichment off, best of {ROUNDS})")
        print(f"  embed + add floor   {rate(t_floor):9.1f} pages/s   (one add per page)")
        print(f"  one worker          {rate(t_one):9.1f} pages/s")
        print(f"  four workers        {rate(t_four):9.1f} pages/s")
        r1 = t_one / t_floor
        r4 = t_one / t_four
        print(f"  one worker / floor  {r1:9.2f} x   (aim: at most 1.5 x) -> {'met' if r1 <= 1.5 else 'MISSED'}")
        print(f"  four / one worker   {r4:9.2f} x   (aim: at least 2.5 x) -> {'met' if r4 >= 2.5 else 'MISSED'}")


if __name__ == "__main__":
    main()
