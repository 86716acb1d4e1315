#!/usr/bin/python3
"""Direct vision route: the route's own time, outside the processor call and
the page saves, as a share of a 60-page run of a scripted vision processor
(pages called back from four threads, stored one by one by the run's page save
with enrichment off and the tiny generated model).

The processor call is timed inside the scripted processor; the page saves
(page conversion and page store of each queued page) by wrapping the two
processor methods the run's page save calls. What is left of the
process_document call is the route's own: settings, the check lines, the page
queue, the whole-run conversion, the status and community detection.

Aim: under 10 %. Runs with a temporary HOME, a scratch database and a private
Redis; log lines go to /dev/null while timing.
"""
import os
import random
import sys
import threading
import time
import types

PAGES = 60
ROUNDS = 3
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import Quiet  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ingest"))
from bench_ingest import ingestion_setup, prose  # noqa: E402

SETTINGS = {"use_enhanced_embedding": False, "enable_graphrag": False, "rag_mode": "intelligence",
            "chunking_strategy": "page", "durivov_chunking_strategy": "page"}


def scripted_processor(texts, spent):
    class DurivovDocumentProcessor:
        def __init__(self, config):
            self.config = config

        def process_document(self, path, progress_callback, page_callback, mark_complete_in_redis=False):
            start = time.perf_counter()
            todo, lock = list(range(1, len(texts) + 1)), threading.Lock()
            pages = {}

            def work():
                while True:
                    with lock:
                        if not todo:
                            return
                        n = todo.pop(0)
                    page = {"page_num": n, "markdown": texts[n - 1], "page_visual_description": "",
                            "images": [], "total_pages": len(texts)}
                    with lock:
                        pages[n] = page
                    progress_callback(len(pages), len(texts), f"페이지 {n} 처리 완료")
                    page_callback(page, n, len(texts))

            threads = [threading.Thread(target=work) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            result = {"status": "success", "pages": [pages[n] for n in sorted(pages)],
                      "successful_pages": len(pages), "total_pages": len(texts)}
            spent["processor"] += time.perf_counter() - start
            return result

    module = types.ModuleType("durivov_processor")
    module.DurivovDocumentProcessor = DurivovDocumentProcessor
    return module


def main():
    with ingestion_setup("bench-vision-") as (work, docs, db, redis):
        import dbtools
        import plugins.rag.docmill as d
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", redis.port, 0)
        rng = random.Random(23)
        texts = [prose(rng, rng.randint(800, 1600)) for _ in range(PAGES)]
        path = os.path.join(docs, "scan.pdf")
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4\n")
        spent = {"processor": 0.0, "saves": 0.0}
        sys.modules["durivov_processor"] = scripted_processor(texts, spent)
        p = d.DocumentProcessor()
        convert, save = p._convert_single_page_to_documents, p._save_page_documents_to_db

        def timed(fn):
            def call(*args, **kwargs):
                start = time.perf_counter()
                try:
                    return fn(*args, **kwargs)
                finally:
                    spent["saves"] += time.perf_counter() - start
            return call

        # The saves run one by one (max_workers 1), so their times add up to wall time.
        p._convert_single_page_to_documents = timed(convert)
        p._save_page_documents_to_db = timed(save)

        def run_once():
            dbtools.psql("TRUNCATE document_embeddings", db=db["name"])
            spent.update(processor=0.0, saves=0.0)
            with Quiet():
                start = time.perf_counter()
                result = p.process_document(path, "bench", temp_settings=SETTINGS)
                total = time.perf_counter() - start
            if result.get("status") != "success" or result.get("total_pages") != PAGES:
                raise SystemExit(f"the run failed: {result}")
            return total, spent["processor"], spent["saves"]

        run_once()  # model, pool and first connections
        best = min((run_once() for _ in range(ROUNDS)), key=lambda r: r[0] - r[1] - r[2])
        total, processor, saves = best
        own = total - processor - saves
        share = own / total
        print(f"direct vision route, {PAGES} pages called back from 4 threads (tiny model, enrichment off, "
              f"best of {ROUNDS})")
        print(f"  whole call          {total * 1000:9.1f} ms")
        print(f"  processor call      {processor * 1000:9.1f} ms")
        print(f"  page saves          {saves * 1000:9.1f} ms")
        print(f"  route's own         {own * 1000:9.1f} ms")
        print(f"  own share           {share * 100:9.1f} %   (aim: under 10 %) -> {'met' if share < 0.10 else 'MISSED'}")


if __name__ == "__main__":
    main()
