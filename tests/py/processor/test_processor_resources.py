"""Office converter, pooled connections and file ids."""
import posixpath
import re
import uuid

import pytest

from plugins.rag.docmill import _core

SKIP = "LibreOffice initialization skipped (force_pdf_conversion disabled)"
ON_DEMAND = "Initializing LibreOfficeManager on demand..."
FORCED = "Initializing LibreOfficeManager for intelligence mode (Durivov)..."
OK = "LibreOfficeManager initialized successfully"


def logged(capfd):
    out = capfd.readouterr().out
    return [l.split("] INFO: ", 1)[1] for l in out.splitlines() if "] INFO: " in l]


class Converter:
    made = 0

    def __init__(self):
        Converter.made += 1


@pytest.fixture
def converter(monkeypatch, processor):
    Converter.made = 0
    processor.libreoffice_manager = None
    monkeypatch.setattr(_core, "LibreOfficeManager", Converter, raising=False)
    return Converter


@pytest.mark.parametrize("setting,created", [
    (None, False), ("false", False), ("no", False), ("", False),
    ("False", True), ("0", True), ("off", True), (" no", True), ("yes", True), ("true", True),
])
def test_converter_switch(processor, converter, capfd, monkeypatch, setting, created):
    if setting is not None:
        monkeypatch.setenv("RAG_FORCE_PDF_CONVERSION", setting)
    capfd.readouterr()
    got = processor.get_libreoffice_manager()
    if created:
        assert isinstance(got, Converter) and processor.libreoffice_manager is got
        assert logged(capfd) == [ON_DEMAND, OK]
    else:
        assert got is None and converter.made == 0
        processor.get_libreoffice_manager()
        assert logged(capfd) == [SKIP, SKIP]


def test_converter_is_kept(processor, converter, capfd):
    first = processor.get_libreoffice_manager(force_init=True)
    assert logged(capfd) == [FORCED, OK]
    import plugins.rag.docmill as d
    assert d.DocumentProcessor() is processor
    assert processor.get_libreoffice_manager() is first
    assert processor.get_libreoffice_manager(True) is first
    assert converter.made == 1 and logged(capfd) == []


def test_converter_failures(processor, monkeypatch, capfd):
    processor.libreoffice_manager = None
    attempts = []

    def broken():
        attempts.append(1)
        raise OSError("profile folder is read-only")

    monkeypatch.setattr(_core, "LibreOfficeManager", broken, raising=False)
    capfd.readouterr()
    assert processor.get_libreoffice_manager(force_init=True) is None
    assert processor.get_libreoffice_manager(force_init=True) is None
    assert len(attempts) == 2 and processor.libreoffice_manager is None
    assert logged(capfd) == [FORCED, "Warning: LibreOfficeManager initialization failed: profile folder is read-only",
                             "HWP to PDF conversion will not be available"] * 2
    # Without a converter class in the module the same failure path answers.
    monkeypatch.delattr(_core, "LibreOfficeManager", raising=False)
    if not hasattr(_core, "LibreOfficeManager"):
        assert processor.get_libreoffice_manager(force_init=True) is None
        lines = logged(capfd)
        assert lines[0] == FORCED and lines[1].startswith("Warning: LibreOfficeManager initialization failed: ")
        assert lines[2:] == ["HWP to PDF conversion will not be available"]


def test_db_connections_go_through_the_pool_functions(processor, monkeypatch):
    given, returned = object(), []
    monkeypatch.setattr(_core, "get_pool_connection", lambda: given, raising=False)
    monkeypatch.setattr(_core, "return_pool_connection", returned.append, raising=False)
    assert processor.get_db_connection() is given
    assert processor.return_db_connection(given) is None
    processor.return_db_connection(None)
    assert returned == [given, None]


PATHS = ["docs//a/./b/../c.txt", "a/b/", "./a", "a/..", "../a/../../b", "/x/../../y", "/..", "//srv//d", "///srv",
         "~/x", "", "A/b", "/home/u/a/b", "보고서/2025 계획.hwp", "emoji/😀.txt", "tab\tname", "back\\slash"]


def test_file_ids_equal_python_uuid5(processor):
    for p in PATHS:
        want = str(uuid.uuid5(uuid.NAMESPACE_URL, posixpath.normpath(p)))
        got = processor._generate_file_id(p)
        assert got == want, p
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", got)
    assert processor._generate_file_id("a/b") == processor._generate_file_id("a/c/../b")
    assert processor._generate_file_id("//x") != processor._generate_file_id("/x")


def test_file_id_refuses_what_has_no_utf8_form(processor):
    with pytest.raises(UnicodeEncodeError):
        processor._generate_file_id(b"bad\xff".decode("utf-8", "surrogateescape"))
    with pytest.raises(TypeError, match="file_path"):
        processor._generate_file_id(b"a/b")


@pytest.mark.skipif(not hasattr(_core, "get_pool_connection"), reason="the connection pools are not part of this build")
@pytest.mark.parametrize("env,reachable", [({"DB_PORT": "1"}, False), ({}, True)])
def test_db_connections_through_the_real_pool(py_child, env, reachable):
    # An unreachable database gives empty and raises nothing; the local one
    # lends a connection (the same one to a thread that asks again) and takes it back.
    out = py_child("""
        import plugins.rag.docmill as d
        p = d.DocumentProcessor()
        conn = p.get_db_connection()
        again = p.get_db_connection()
        print("RESULT", conn is None, again is conn)
        print("RETURN", p.return_db_connection(conn), p.return_db_connection(None))
    """, env=env).stdout
    assert f"RESULT {not reachable} True" in out and "RETURN None None" in out
