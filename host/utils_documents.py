"""Stand-ins for the platform's document readers in `utils`.

`utils` re-exports everything in `__all__`. The readers do the real thing where
Debian makes that cheap: PDF text through PyMuPDF (python3-fitz, the library the
platform's default back end "pymupdf" names) and ".doc" text through antiword or
catdoc. The platform's Markdown converter is not available here, so
`convert_markdown` answers None unless a test scripts it.

Every call is recorded in `documents_calls` as (name, args, kwargs). A test can
make any of these functions return a value or raise instead of doing its work:

    documents_behaviour("extract_from_pdf", returns=None)
    documents_behaviour("convert_markdown", raises=RuntimeError("down"))
    documents_behaviour("generate_image_description", returns={})
    documents_reset()
"""
import base64
import functools
import json
import os
import shutil
import subprocess

__all__ = [
    "Document", "normalize_path", "extract_from_pdf", "convert_markdown", "extract_from_doc",
    "documents_calls", "documents_behaviour", "documents_reset",
    "extract_from_hwp_hwp2txt", "extract_from_hwp_hwp2html", "clean_hwp_text",
    "extract_images_from_pdf", "extract_images_from_docx", "extract_images_from_pptx", "extract_images_from_xlsx",
    "extract_images_from_hwp", "images_fail_after", "generate_image_description",
]

_UNSET = object()
documents_calls = []
_behaviour = {}  # name -> ("return", value) | ("raise", exception)

_TOOL_TIMEOUT = 60  # seconds for one .doc extractor run


def documents_behaviour(name, *, returns=_UNSET, raises=None):
    """From now on `name` returns `returns` or raises `raises` without doing its work."""
    if raises is not None:
        _behaviour[name] = ("raise", raises)
    elif returns is not _UNSET:
        _behaviour[name] = ("return", returns)
    else:
        _behaviour.pop(name, None)


def documents_reset():
    """Every function back to its real work; the call record emptied."""
    _behaviour.clear()
    documents_calls.clear()
    _image_failure.clear()


def _stand_in(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        documents_calls.append((fn.__name__, args, kwargs))
        scripted = _behaviour.get(fn.__name__)
        if scripted is not None:
            kind, value = scripted
            if kind == "raise":
                raise value
            return value
        return fn(*args, **kwargs)
    return wrapper


class Document:
    """A page of text with its metadata, as the platform's readers hand pages over."""

    def __init__(self, page_content, metadata=None):
        self.page_content = page_content
        self.metadata = dict(metadata or {})

    def __repr__(self):
        return f"Document(page_content={self.page_content!r}, metadata={self.metadata!r})"

    def __eq__(self, other):
        return (isinstance(other, Document) and self.page_content == other.page_content
                and self.metadata == other.metadata)


@_stand_in
def normalize_path(path):
    """The absolute, normalised form of `path`; "" for what cannot be a path."""
    if not isinstance(path, str) or not path.strip() or "\x00" in path:
        return ""
    return os.path.abspath(os.path.expanduser(path))


@_stand_in
def extract_from_pdf(path, return_documents=False, pkg="pymupdf", docling_mode=None, **kwargs):
    """A PDF's text: one Document per page (documents mode) or all pages joined.

    Every back-end name is read with PyMuPDF here; the name is kept in the pages'
    metadata so callers can see which back end was asked for.
    """
    import fitz  # python3-fitz

    with fitz.open(path) as pdf:
        pages = [page.get_text() for page in pdf]
    if return_documents:
        total = len(pages)
        return [Document(text, {"source": path, "page": number, "total_pages": total, "pkg": pkg})
                for number, text in enumerate(pages, start=1)]
    return "\n".join(pages)


@_stand_in
def convert_markdown(input_source=None, return_content_only=True, **kwargs):
    """The platform's Markdown converter; none is installed here."""
    return None


def _run_tool(argv):
    try:
        proc = subprocess.run(argv, capture_output=True, timeout=_TOOL_TIMEOUT, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if proc.returncode != 0:
        return None
    return proc.stdout.decode("utf-8", errors="replace")


@_stand_in
def extract_from_doc(path):
    """A Word 97-2003 document's text through antiword, else catdoc; "" when neither reads it."""
    for argv in (["antiword", "-m", "UTF-8.txt", "--", path], ["catdoc", "-d", "utf-8", "--", path]):
        if shutil.which(argv[0]) is None:
            continue
        text = _run_tool(argv)
        if text and text.strip():
            return text
    return ""


def _hwp_tool():
    import utils
    folder = utils.load_config().get("PYTHON_VENV_PATH") or os.path.expanduser(os.path.join("~", ".morvo_venv"))
    return os.path.join(folder, "bin", "hwp5txt")


@_stand_in
def extract_from_hwp_hwp2txt(path):
    """An HWP or HWPX document's text through the hwp5txt tool; None when it cannot read it."""
    return _run_tool([_hwp_tool(), os.path.abspath(path)])


@_stand_in
def extract_from_hwp_hwp2html(path):
    """The same text, as the platform's HTML route would give it; "" when the tool cannot read it."""
    return _run_tool([_hwp_tool(), os.path.abspath(path)]) or ""


@_stand_in
def clean_hwp_text(text):
    """Trailing blanks dropped from each line, runs of blank lines cut to one, the ends stripped."""
    lines = [line.rstrip() for line in text.split("\n")]
    out, blank = [], False
    for line in lines:
        if not line:
            if not blank and out:
                out.append("")
            blank = True
            continue
        out.append(line)
        blank = False
    return "\n".join(out).strip()


# ---- document images ----------------------------------------------------------------
# The image extractors write every embedded image into the folder they are
# given and return the written paths. PDF images are written as
# JPEG named <stem>_page_<page>_<n>.jpg; the Office and HWP kinds, which
# have no pages, <stem>_img_<n>.<ext>. `images_fail_after(n)` makes the next
# extractors raise after writing n images.

_image_failure = {}
_MAX_IMAGE_BYTES = 32 * 1024 * 1024


def images_fail_after(count, error=None):
    """From now on the image extractors raise `error` after writing `count` images."""
    _image_failure["count"] = count
    _image_failure["error"] = error or RuntimeError("image extraction failed part-way")


def _image_writer(extract_dir):
    written = []

    def write(name, data):
        if _image_failure and len(written) >= _image_failure["count"]:
            raise _image_failure["error"]
        path = os.path.join(extract_dir, name)
        tmp = path + ".part"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        written.append(path)
    return written, write


def _ext_of(name):
    ext = os.path.splitext(name)[1].lower().lstrip(".")
    return "jpg" if ext == "jpeg" else ext


@_stand_in
def extract_images_from_pdf(file_path, extract_dir):
    import fitz  # python3-fitz
    stem = os.path.splitext(os.path.basename(file_path))[0]
    written, write = _image_writer(extract_dir)
    with fitz.open(file_path) as pdf:
        for number, page in enumerate(pdf, start=1):
            for n, info in enumerate(page.get_images(full=True), start=1):
                # Every page image is written as JPEG, whatever its stored encoding.
                pix = fitz.Pixmap(pdf, info[0])
                if pix.alpha or pix.colorspace is None or pix.colorspace.n != 3:
                    pix = fitz.Pixmap(fitz.csRGB, pix, 0)
                write(f"{stem}_page_{number}_{n}.jpg", pix.tobytes("jpg"))
    if _image_failure:
        raise _image_failure["error"]
    return written


def _office_images(file_path, extract_dir, media_prefix):
    import zipfile
    stem = os.path.splitext(os.path.basename(file_path))[0]
    written, write = _image_writer(extract_dir)
    with zipfile.ZipFile(file_path) as z:
        names = [i for i in z.infolist() if i.filename.startswith(media_prefix) and not i.is_dir()]
        for n, info in enumerate(sorted(names, key=lambda i: i.filename), start=1):
            if info.file_size > _MAX_IMAGE_BYTES:
                continue
            write(f"{stem}_img_{n}.{_ext_of(info.filename)}", z.read(info))
    if _image_failure:
        raise _image_failure["error"]
    return written


@_stand_in
def extract_images_from_docx(file_path, extract_dir):
    return _office_images(file_path, extract_dir, "word/media/")


@_stand_in
def extract_images_from_pptx(file_path, extract_dir):
    return _office_images(file_path, extract_dir, "ppt/media/")


@_stand_in
def extract_images_from_xlsx(file_path, extract_dir):
    return _office_images(file_path, extract_dir, "xl/media/")


def _hwp_bin_data(file_path, write):
    """The BinData streams of an HWP 5.0 compound file, inflated when the document is compressed."""
    import olefile  # python3-olefile
    import zlib
    stem = os.path.splitext(os.path.basename(file_path))[0]
    with olefile.OleFileIO(file_path) as ole:
        header = ole.openstream("FileHeader").read(40) if ole.exists("FileHeader") else b""
        compressed = len(header) >= 40 and bool(int.from_bytes(header[36:40], "little") & 1)
        streams = sorted(e for e in ole.listdir(streams=True, storages=False)
                         if len(e) == 2 and e[0] == "BinData")
        for n, entry in enumerate(streams, start=1):
            if ole.get_size(entry) > _MAX_IMAGE_BYTES:
                continue
            data = ole.openstream(entry).read()
            if compressed:
                # A stream may be stored uncompressed in a compressed document.
                inflater = zlib.decompressobj(-15)
                try:
                    inflated = inflater.decompress(data, _MAX_IMAGE_BYTES)
                except zlib.error:
                    inflated = None
                if inflated is not None:
                    if inflater.unconsumed_tail:
                        continue  # larger than any image we keep
                    data = inflated
            write(f"{stem}_img_{n}.{_ext_of(entry[1])}", data)


@_stand_in
def extract_images_from_hwp(file_path, extract_dir):
    """Images of an HWP document (compound file) or an HWPX package (BinData/ of the archive)."""
    import zipfile
    if zipfile.is_zipfile(file_path):
        return _office_images(file_path, extract_dir, "BinData/")
    written, write = _image_writer(extract_dir)
    _hwp_bin_data(file_path, write)
    if _image_failure:
        raise _image_failure["error"]
    return written


# ---- image descriptions ---------------------------------------------------------------
# The platform asks its language-model server (Ollama API) for a caption of the
# image. Here the server is the loopback stand-in (host/services/fake_llm.py);
# its address is the environment variable MORVO_IMAGE_MODEL_URL (default the
# Ollama port on this machine), read at each call.
_DESCRIBE_TIMEOUT = 60  # seconds for one caption request
_DESCRIBE_PROMPT = "이 이미지를 한국어로 자세히 설명해 주세요."


@_stand_in
def generate_image_description(image_path, provider="ollama", model=None, use_ocr=False):
    """A caption of the image file from the model server's /api/generate.

    Returns {description, provider, model, main_elements, colors, text_content};
    a failed request raises.
    """
    import urllib.request
    with open(image_path, "rb") as f:
        image = base64.b64encode(f.read()).decode("ascii")
    body = {"model": model, "prompt": _DESCRIBE_PROMPT, "images": [image], "stream": False}
    base = os.environ.get("MORVO_IMAGE_MODEL_URL", "http://127.0.0.1:11434")
    req = urllib.request.Request(base.rstrip("/") + "/api/generate", data=json.dumps(body).encode("utf-8"),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=_DESCRIBE_TIMEOUT) as resp:
        answer = json.loads(resp.read().decode("utf-8"))
    return {"description": answer["response"], "provider": provider, "model": model,
            "main_elements": [], "colors": [], "text_content": ""}
