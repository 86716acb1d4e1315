"""Fixtures of the office-conversion tests: a stand-in for the office suite's
command first on PATH, a private temp folder per test (the converter's profile
and conversions live there), a private Redis, and small office documents."""
import os
import socket
import stat
import threading
import zipfile

import pytest

from shared_fixtures import host_readers, redis_server  # noqa: F401

FAKE_SUITE = r"""#!/bin/sh
{ printf 'cwd=%s\n' "$(pwd)"; for a in "$@"; do printf 'arg=%s\n' "$a"; done; } >> "$FAKE_OFFICE_LOG"
outdir=""; prev=""; input=""
for a in "$@"; do
  [ "$prev" = "--outdir" ] && outdir="$a"
  prev="$a"; input="$a"
done
name=$(basename "$input"); stem="${name%.*}"
case "$FAKE_OFFICE_MODE" in
  ok) cp "$FAKE_OFFICE_PDF" "$outdir/$stem.pdf"; exit 0;;
  empty) : > "$outdir/$stem.pdf"; exit 0;;
  fail) echo "Error: source file could not be loaded" >&2; exit 1;;
esac
exit 3
"""

FIXTURE_PDF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "extract", "fixtures", "two_pages.pdf")


class Suite:
    def __init__(self, root):
        self.root = root
        self.tmp = root / "tmp"
        self.docs = root / "docs"
        self.log = root / "calls.log"

    def mode(self, mode):
        os.environ["FAKE_OFFICE_MODE"] = mode

    def calls(self):
        if not self.log.exists():
            return []
        out = []
        for line in self.log.read_text().splitlines():
            if line.startswith("cwd="):
                out.append([])
            out[-1].append(line)
        return out

    def leftovers(self):
        """What the conversions left in the temp folder, the converter's profile aside."""
        found = []
        for folder, dirs, files in os.walk(self.tmp):
            if os.path.basename(folder) == "profile" or "/profile/" in folder + "/":
                dirs[:] = []
                continue
            dirs[:] = [d for d in dirs if d != "profile"]
            found += [os.path.join(folder, f) for f in files]
            found += [os.path.join(folder, d) for d in dirs if d.startswith("docmill-pdf-")]
        return sorted(found)


@pytest.fixture
def suite(tmp_path, monkeypatch):
    root = tmp_path / "office"
    (root / "bin").mkdir(parents=True)
    (root / "tmp").mkdir()
    (root / "docs").mkdir()
    program = root / "bin" / "soffice"
    program.write_text(FAKE_SUITE)
    program.chmod(stat.S_IRWXU)
    monkeypatch.setenv("PATH", f"{root / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    monkeypatch.setenv("TMPDIR", str(root / "tmp"))
    monkeypatch.setenv("FAKE_OFFICE_LOG", str(root / "calls.log"))
    monkeypatch.setenv("FAKE_OFFICE_PDF", FIXTURE_PDF)
    monkeypatch.setenv("FAKE_OFFICE_MODE", "ok")
    return Suite(root)


@pytest.fixture
def processor():
    """The processor with no converter yet, so each test makes its own (in its own temp folder)."""
    import plugins.rag.docmill as docmill
    p = docmill.DocumentProcessor()
    p.libreoffice_manager = None
    yield p
    p.libreoffice_manager = None


@pytest.fixture
def redis_db(redis_server):
    """The private server as the module's Redis endpoint, emptied before the test."""
    import redis
    from plugins.rag.docmill import _core
    client = redis.Redis(host="127.0.0.1", port=redis_server.port, decode_responses=True)
    client.flushdb()
    _core._set_redis_endpoint("127.0.0.1", redis_server.port, 0)
    yield client
    _core._set_redis_endpoint()


@pytest.fixture
def silent_server():
    """A server that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
                held.append(conn)
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    from plugins.rag.docmill import _core
    _core._set_redis_endpoint("127.0.0.1", listener.getsockname()[1], 0)
    yield
    _core._set_redis_endpoint()
    stop.set()
    thread.join()
    for c in held:
        c.close()
    listener.close()


@pytest.fixture
def log_lines(capfd):
    """The log lines written so far, without their time stamps and level tags."""
    def read():
        out = capfd.readouterr().out
        return [line.split("] ", 1)[1].split(": ", 1)[1] for line in out.splitlines()
                if line.startswith("[") and "] " in line]
    return read


@pytest.fixture
def write_docx():
    return _write_docx


def _write_docx(path, text):
    """A minimal WordprocessingML document holding one paragraph."""
    ns = "http://schemas.openxmlformats.org/"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?>'
                   f'<Types xmlns="{ns}package/2006/content-types">'
                   f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/'
                   'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?>'
                   f'<Relationships xmlns="{ns}package/2006/relationships">'
                   f'<Relationship Id="rId1" Type="{ns}officeDocument/2006/relationships/officeDocument" '
                   'Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0" encoding="UTF-8"?>'
                   f'<w:document xmlns:w="{ns}wordprocessingml/2006/main"><w:body>'
                   f'<w:p><w:r><w:t>{text}</w:t></w:r></w:p></w:body></w:document>')
    return path
