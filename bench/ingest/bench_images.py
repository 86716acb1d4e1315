#!/usr/bin/python3
"""Document images in ingestion: images on against images off, same run.

A generated 200-page PDF with two JPEG images per page is ingested through
DocumentProcessor.process_document with the tiny generated test model, the
host's stand-in image extractor, and process_image and the image-vector call
doubled to return at once. The module's phase timers give the image step's
own work (folder handling, page-number parsing, description texts; the host
calls excluded) and the per-chunk image search; the aim is that work at most
10% of the images-off run. Best of ROUNDS rounds per side, alternating.
"""
import os
import shutil
import sys
import time

PAGES = 200
ROUNDS = 3
AIM = 0.10
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import ROOT, Quiet, load_module  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
import dbtools  # noqa: E402

base = load_module("bench_ingest_base", os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_ingest.py"))


def make_pdf(path, rng_text):
    import fitz
    doc = fitz.open()
    pictures = []
    for k in range(8):
        pix = fitz.Pixmap(fitz.csRGB, fitz.IRect(0, 0, 32, 32), False)
        pix.set_rect(pix.irect, (30 * k, 100, 200 - 20 * k))
        pictures.append(pix.tobytes("jpg"))
    for n in range(PAGES):
        page = doc.new_page()
        page.insert_textbox(fitz.Rect(50, 50, 550, 400), rng_text(n))
        for m in range(2):
            page.insert_image(fitz.Rect(60 + 100 * m, 450, 140 + 100 * m, 530), stream=pictures[(n + m) % 8])
    doc.save(path)


def main():
    import random
    with base.ingestion_setup("bench-images-") as (_, docs, db, redis):
        rng = random.Random(5)
        texts = [" ".join(rng.choice(base.EN) for _ in range(120)) for _ in range(PAGES)]
        pdf = os.path.join(docs, "book.pdf")
        make_pdf(pdf, lambda n: texts[n])
        warm = os.path.join(docs, "warm.pdf")
        make_pdf(warm, lambda n: texts[n])

        import plugins.rag.docmill as d
        from plugins.rag.docmill import _core
        _core._set_redis_endpoint("127.0.0.1", redis.port, 0)
        p = d.DocumentProcessor()
        p.process_image = lambda path, settings: {"description": "그림 설명", "text_content": ""}
        _core.create_image_file_embedding = lambda path: [0.5] * dbtools.CLIP_IMAGE_DIM
        sides = {
            "on": dict(temp_settings={"rag_mode": "normal", "generate_image_embeddings": "yes"}),
            "off": dict(skip_image_processing=True,
                        temp_settings={"rag_mode": "normal", "generate_image_embeddings": "no"}),
        }

        def one(side, path):
            dbtools.psql("TRUNCATE document_embeddings, chat_documents", db=db["name"])
            shutil.rmtree(os.path.join(docs, ".extracts"), ignore_errors=True)
            _core._ingest_timings(reset=True)
            with Quiet():
                start = time.perf_counter()
                result = p.process_document(path, **sides[side])
                elapsed = time.perf_counter() - start
            if result["status"] != "success":
                raise SystemExit(f"ingestion failed ({side}): {result}")
            return elapsed, _core._ingest_timings(), result

        one("on", warm)
        best = {}
        for _ in range(ROUNDS):
            for side in ("on", "off"):
                got = one(side, pdf)
                if side not in best or got[0] < best[side][0]:
                    best[side] = got
        on_s, t, on_result = best["on"]
        off_s, _, off_result = best["off"]
        own = (t["images_ns"] - t["image_host_ns"] + t["image_search_ns"]) / 1e9
        search = t["image_search_ns"] / 1e9
        print(f"ingestion of a {PAGES}-page PDF, two images per page, {on_result['total_chunks']} chunks "
              f"(tiny model, doubled descriptions and image vectors, best of {ROUNDS})")
        print(f"  images off            {off_s:8.3f} s")
        print(f"  images on             {on_s:8.3f} s   ({on_result['images_queued']} images)")
        print(f"    image step          {t['images_ns'] / 1e9:8.3f} s   of which host calls "
              f"{t['image_host_ns'] / 1e9:.3f} s")
        print(f"    per-chunk search    {search:8.3f} s   {search / off_s * 100:5.1f} % of the images-off run")
        ratio = own / off_s
        print(f"  own image work        {own:8.3f} s   {ratio * 100:5.1f} % of the images-off run "
              f"(aim: at most {AIM * 100:.0f} %) -> {'met' if ratio <= AIM else 'MISSED'}")


if __name__ == "__main__":
    main()
