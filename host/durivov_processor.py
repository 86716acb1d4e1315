"""Stand-in for the platform's vision page processor `DurivovDocumentProcessor`.

Per PDF page the text layer (`pdftotext`), or, for a page without one, the page
rendered with `pdftoppm` and read by `tesseract`; an image file is read by
`tesseract` directly. Pages are read on `durivov_max_workers` threads, and each
thread calls the page callback as its page finishes (completion order); all
threads are joined before process_document returns.

Module switches, for tests:
  status_error    a message: answer {"status": "error", "message": ...}
  raise_error     an exception to raise from process_document
  page_errors     {page number: message}: those pages carry `error`
  markdown_none   page numbers whose `markdown` is None
  delays          {page number: seconds} before that page finishes
  finish_after    {page number: other page}: that page finishes only after the
                  other page has been called back (out-of-order pages)
  bare_list       answer the bare list of pages instead of the result map
  redis_port      the Redis of `mark_complete_in_redis`
"""
import os
import subprocess
import tempfile
import threading
import time

import paddleocr_processor as _pages
from services.ocr_service import read_image

status_error = None
raise_error = None
page_errors = {}
markdown_none = set()
delays = {}
finish_after = {}
bare_list = False
redis_port = 6379

IMAGE_EXTENSIONS = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".gif", ".webp"}


def page_count(pdf_path):
    out = subprocess.run(["pdfinfo", pdf_path], check=True, capture_output=True,
                         timeout=60).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return 0


def read_pdf_page(pdf_path, number):
    text = subprocess.run(["pdftotext", "-layout", "-f", str(number), "-l", str(number), pdf_path, "-"],
                          check=True, capture_output=True, timeout=120).stdout.decode("utf-8", "replace")
    if text.strip():
        return text.strip(), "text_layer"
    with tempfile.TemporaryDirectory() as tmp:
        images = _pages.render_pages(pdf_path, tmp, number, number)
        with open(images[0], "rb") as f:
            return read_image(f.read())["text"], "ocr"


class DurivovDocumentProcessor:
    def __init__(self, durivov_config=None):
        config = durivov_config or {}
        self.max_workers = max(1, int(config.get("durivov_max_workers") or 1))

    def process_document(self, path, progress_callback=None, page_callback=None, mark_complete_in_redis=False):
        if raise_error is not None:
            raise raise_error
        if status_error is not None:
            return {"status": "error", "message": status_error, "pages": []}
        is_image = os.path.splitext(path)[1].lower() in IMAGE_EXTENSIONS
        total = 1 if is_image else page_count(path)
        results, lock = {}, threading.Lock()
        todo = list(range(1, total + 1))
        called_back = {n: threading.Event() for n in todo}

        def read(number):
            if is_image:
                with open(path, "rb") as f:
                    return read_image(f.read())["text"], "ocr"
            return read_pdf_page(path, number)

        def work():
            while True:
                with lock:
                    if not todo:
                        return
                    number = todo.pop(0)
                time.sleep(delays.get(number, 0))
                if number in finish_after and finish_after[number] in called_back:
                    called_back[finish_after[number]].wait(timeout=600)
                try:
                    text, method = read(number)
                    page = {"page_num": number, "markdown": None if number in markdown_none else text,
                            "page_visual_description": "", "images": [], "total_pages": total,
                            "is_truncated": False, "finish_reason": "stop", "input_tokens": 0,
                            "extraction_method": method}
                except Exception as e:
                    page = {"page_num": number, "markdown": "", "error": str(e), "total_pages": total}
                if number in page_errors:
                    page["error"] = page_errors[number]
                with lock:
                    results[number] = page
                    done = len(results)
                if progress_callback is not None:
                    progress_callback(done, total, f"페이지 {number} 처리 완료")
                try:
                    if page_callback is not None:
                        page_callback(page, number, total)
                finally:
                    called_back[number].set()

        threads = [threading.Thread(target=work, name=f"durivov-{i}") for i in range(min(self.max_workers, total) or 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if mark_complete_in_redis:
            _pages.mark_complete("durivov", path, redis_port)
        pages = [results[n] for n in sorted(results)]
        if bare_list:
            return pages
        ok = sum(1 for p in pages if not p.get("error"))
        return {"status": "success", "message": "", "pages": pages, "successful_pages": ok, "total_pages": total}
