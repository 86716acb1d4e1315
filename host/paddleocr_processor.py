"""Stand-in for the platform's OCR page processor `PaddleOCRDocumentProcessor`.

Each page of the PDF is rendered with `pdftoppm` and read through the OCR
service (`POST <api_url>`, see services/ocr_service.py); the answer becomes an
OcrPage with one layout block per recognised line. A `<name>.ocr.json` beside
the PDF (for x.pdf: x.ocr.json) is returned instead, unread: a fixture of exact
tables and images.

Module switches, for tests:
  service_url   the OCR service to use instead of the configured `api_url`
  status_error  a message: answer {"status": "error", "message": ...}
  raise_error   an exception to raise from process_document
  redis_port    the Redis of `mark_complete_in_redis`
"""
import glob
import json
import os
import subprocess
import tempfile
import urllib.request

service_url = None
status_error = None
raise_error = None
redis_port = 6379
COMPLETE_TTL = 3600


def mark_complete(key_prefix, path, port=None):
    """Sets "<prefix>_completed:<path>" with a TTL; an unreachable Redis is ignored."""
    try:
        import redis
        client = redis.Redis(host="127.0.0.1", port=port or redis_port, socket_timeout=2)
        client.set(f"{key_prefix}_completed:{path}", "1", ex=COMPLETE_TTL)
        client.close()
    except Exception:
        pass


def render_pages(pdf_path, out_dir, first=None, last=None, dpi=150):
    """PNG files of the PDF's pages (all, or first..last), in page order."""
    cmd = ["pdftoppm", "-r", str(dpi), "-png"]
    if first is not None:
        cmd += ["-f", str(first), "-l", str(last if last is not None else first)]
    subprocess.run(cmd + [pdf_path, os.path.join(out_dir, "page")], check=True, capture_output=True, timeout=300)
    return sorted(glob.glob(os.path.join(out_dir, "page-*.png")), key=lambda p: int(p.rsplit("-", 1)[1][:-4]))


class PaddleOCRDocumentProcessor:
    def __init__(self, paddleocr_config=None):
        config = paddleocr_config or {}
        self.api_url = config.get("api_url") or "http://127.0.0.1:11437/ocr"
        self.timeout = float(config.get("timeout") or 300)

    def _read(self, image_path):
        with open(image_path, "rb") as f:
            request = urllib.request.Request(service_url or self.api_url, data=f.read(),
                                             headers={"Content-Type": "image/png"}, method="POST")
        with urllib.request.urlopen(request, timeout=self.timeout) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def process_document(self, pdf_path, progress_callback=None, mark_complete_in_redis=False):
        if raise_error is not None:
            raise raise_error
        if status_error is not None:
            return {"status": "error", "message": status_error, "pages": []}
        fixture = os.path.splitext(pdf_path)[0] + ".ocr.json"
        if os.path.exists(fixture):
            with open(fixture, encoding="utf-8") as f:
                return json.load(f)
        pages = []
        with tempfile.TemporaryDirectory() as tmp:
            images = render_pages(pdf_path, tmp)
            total = len(images)
            for number, image in enumerate(images, 1):
                read = self._read(image)
                blocks = [{"block_id": i, "block_order": i, "block_label": "text", "bbox": b.get("bbox", []),
                           "type": "text", "content": b.get("text", "")}
                          for i, b in enumerate(read.get("blocks", []))]
                text = read.get("text", "")
                pages.append({"page_num": number, "content": text, "markdown": text,
                              "html": "".join(f"<p>{b['content']}</p>" for b in blocks), "blocks": blocks,
                              "has_blocks": bool(blocks), "images": [], "images_base64": {}, "tables": []})
                if progress_callback is not None:
                    progress_callback(number, total, f"페이지 {number}/{total} OCR 완료")
        if mark_complete_in_redis:
            mark_complete("paddleocr", pdf_path)
        return {"status": "success", "message": "", "pages": pages, "images": {}}

