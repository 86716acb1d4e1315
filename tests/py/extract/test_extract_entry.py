"""extract_text's entry: argument checks, path checks, the settings lines and the dispatch by extension."""
import os

import pytest


@pytest.mark.parametrize("name, content, route_line", [
    ("a.PY", b"print('x')\n", "Processing programming language file: .py"),
    ("b.Sql", b"select 1;\n", "Successfully extracted text using utf-8 encoding (length: 10)"),
    ("c.md", b"# t\n", "Successfully extracted text using utf-8 encoding (length: 4)"),
    ("d.pdf", None, "Using PDF backend: pymupdf"),
    ("README", b"x", "Unsupported file format: "),
    (".bashrc", b"x", "Unsupported file format: "),
    ("e.odt", b"x", "Unsupported file format: .odt"),
])
def test_route_by_extension(processor, tmp_path, fixture_path, log_lines, name, content, route_line):
    path = tmp_path / name
    if content is None:
        path.write_bytes(open(fixture_path("two_pages.pdf"), "rb").read())
    else:
        path.write_bytes(content)
    processor.extract_text(str(path))
    assert "INFO: " + route_line in log_lines()


def test_entry_lines_and_checks(processor, tmp_path, log_lines, host_readers):
    big = tmp_path / "big.txt"
    big.write_bytes(b"x")
    os.truncate(big, 1572864)
    processor.extract_text(str(big))
    lines = log_lines()
    assert lines[:2] == ["INFO: Extracting text from big.txt (.txt file, size: 1.50MB)...",
                         "INFO: FORCE_PDF_CONVERSION: False"]

    missing = tmp_path / "gone.md"
    assert processor.extract_text(str(missing)) is None
    assert log_lines() == [f"INFO: Error accessing file: [Errno 2] No such file or directory: '{missing}'"]

    folder = tmp_path / "folder.txt"
    folder.mkdir()
    assert processor.extract_text(str(folder)) is None
    assert log_lines() == [f"INFO: Error accessing file: [Errno 21] Is a directory: '{folder}'"]

    fifo = tmp_path / "pipe.txt"
    os.mkfifo(fifo)
    assert processor.extract_text(str(fifo)) is None  # refused, never opened (it would block)
    assert log_lines() == [f"INFO: Error accessing file: not a regular file: '{fifo}'"]

    host_readers.documents_behaviour("normalize_path", returns="")
    assert processor.extract_text("some/where.txt") is None
    assert log_lines() == ["INFO: Invalid file path: some/where.txt"]


def test_nothing_created_beside_the_file(processor, tmp_path):
    (tmp_path / "n.txt").write_text("hello\n\nworld")
    before = sorted(os.listdir(tmp_path))
    assert processor.extract_text(str(tmp_path / "n.txt")) == "hello\n\nworld"
    assert sorted(os.listdir(tmp_path)) == before


def test_argument_checks(processor):
    with pytest.raises(TypeError, match="file_path"):
        processor.extract_text(b"/tmp/a.txt")
    with pytest.raises(TypeError, match="settings"):
        processor.extract_text("/tmp/a.txt", ["ocr"])
    # By keyword, and with an empty map meaning "no settings".
    assert processor.extract_text(file_path="/nonexistent/x.txt", settings={}) is None


def test_interrupts_escape_every_guard(processor, tmp_path, host_readers):
    (tmp_path / "a.txt").write_text("x")
    host_readers.documents_behaviour("convert_markdown", raises=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        processor.extract_text(str(tmp_path / "a.txt"))
    host_readers.documents_behaviour("convert_markdown", raises=RuntimeError("converter down"))
    assert processor.extract_text(str(tmp_path / "a.txt")) == "x"


def test_forced_conversion_gate_asks_for_a_converter_only_when_open(processor, tmp_path, monkeypatch, log_lines):
    asked = []
    monkeypatch.setattr(processor, "get_libreoffice_manager", lambda *a: asked.append(a), raising=False)
    (tmp_path / "a.md").write_text("x")
    monkeypatch.setenv("RAG_FORCE_PDF_CONVERSION", "no")
    processor.extract_text(str(tmp_path / "a.md"))
    assert asked == []
    monkeypatch.setenv("RAG_FORCE_PDF_CONVERSION", "No")
    processor.extract_text(str(tmp_path / "a.md"))
    assert asked == [()]
    assert "INFO: FORCE_PDF_CONVERSION: No" in log_lines()
