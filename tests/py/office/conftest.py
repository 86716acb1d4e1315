"""Fixtures of the office-conversion tests: a stand-in for the office suite's
command first on PATH, a private temp folder per test (the converter's profile
and conversions live there), a private Redis, a scratch database and small
office documents."""
import os
import socket
import threading
import zipfile

import pytest

import dbtools
from shared_fixtures import host_readers, office_suite, redis_server  # noqa: F401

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
        """What the conversions left in the temp folder, the converter's profile and lock file aside."""
        found = []
        for folder, dirs, files in os.walk(self.tmp):
            if os.path.basename(folder) == "profile" or "/profile/" in folder + "/":
                dirs[:] = []
                continue
            dirs[:] = [d for d in dirs if d != "profile"]
            if os.path.dirname(folder) == str(self.tmp):
                files = [f for f in files if f != "lock"]
            found += [os.path.join(folder, f) for f in files]
            found += [os.path.join(folder, d) for d in dirs if d.startswith("docmill-pdf-")]
        return sorted(found)


@pytest.fixture
def suite(tmp_path, monkeypatch):
    root = tmp_path / "office"
    for name, value in office_suite(root, FIXTURE_PDF).items():
        monkeypatch.setenv(name, value)
    (root / "docs").mkdir()
    return Suite(root)


@pytest.fixture(scope="session")
def office_db():
    """A scratch database for the batch command line, which refuses to start without one."""
    yield from dbtools.session_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)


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
