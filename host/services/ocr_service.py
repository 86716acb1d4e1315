"""The platform's OCR HTTP service, stood in on the loopback base: `POST /ocr`
takes one page image (the request body, PNG or JPEG bytes) and answers
{"text": ..., "blocks": [{"text", "bbox": [x0, y0, x1, y1], "conf"}]} read by
`tesseract` (Korean and English) from its TSV output, one block per line.

    with OcrService() as ocr:
        paddleocr_processor.service_url = ocr.url + "/ocr"
"""
import csv
import io
import os
import subprocess
import tempfile

from services.loopback import LoopbackService

DEFAULT_PORT = 11437
LANGS = "kor+eng"


def read_image(data, langs=LANGS):
    """Text and line boxes of one image, from tesseract's TSV output.

    tesseract runs on one thread: its OpenMP workers spin while they wait for
    each other, so on a machine whose cores are all busy one page would take
    tens of seconds instead of one (and a reader per page already runs in
    parallel where the caller wants it)."""
    with tempfile.NamedTemporaryFile(suffix=".img") as f:
        f.write(data)
        f.flush()
        proc = subprocess.run(["tesseract", f.name, "stdout", "-l", langs, "tsv"], capture_output=True, timeout=120,
                              env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.decode("utf-8", "replace").strip() or "tesseract failed")
    lines = {}
    for row in csv.DictReader(io.StringIO(proc.stdout.decode("utf-8", "replace")), delimiter="\t",
                              quoting=csv.QUOTE_NONE):
        word = (row.get("text") or "").strip()
        if row.get("level") != "5" or not word:
            continue
        key = (row["block_num"], row["par_num"], row["line_num"])
        x, y, w, h = (int(row[k]) for k in ("left", "top", "width", "height"))
        line = lines.setdefault(key, {"words": [], "bbox": [x, y, x + w, y + h], "conf": []})
        line["words"].append(word)
        b = line["bbox"]
        line["bbox"] = [min(b[0], x), min(b[1], y), max(b[2], x + w), max(b[3], y + h)]
        line["conf"].append(float(row.get("conf") or 0))
    blocks = [{"text": " ".join(v["words"]), "bbox": v["bbox"], "conf": sum(v["conf"]) / len(v["conf"])}
              for v in lines.values()]
    return {"text": "\n".join(b["text"] for b in blocks), "blocks": blocks}


class OcrService(LoopbackService):
    name = "ocr-service"

    def __init__(self, port=0):
        super().__init__({("POST", "/ocr"): self._ocr}, port=port)

    def _ocr(self, method, path, headers, body):
        if not body:
            return 400, {"error": "no image"}, {}
        try:
            return 200, read_image(body), {}
        except Exception as e:  # the caller sees the reader's failure as the service's
            return 500, {"error": str(e)}, {}


if __name__ == "__main__":
    import time
    with OcrService(port=DEFAULT_PORT) as service:
        print(f"OCR service on {service.url}/ocr", flush=True)
        while True:
            time.sleep(3600)
