"""A host that ignores SIGCHLD (its children reaped by the kernel) gets the
answers of the programs the modules run as any other host does."""
import os

import pytest

from shared_fixtures import office_suite

FIXTURE_PDF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "extract", "fixtures", "two_pages.pdf")

# The conversion in an interpreter of its own, so that the disposition is
# that process's alone.
CONVERT = """
import os, signal
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
import plugins.rag.docmill as docmill
ok, pdf = docmill.LibreOfficeManager().convert_to_pdf(os.environ["SOURCE"], timeout=20)
print("answer:", ok, pdf is not None and os.path.getsize(pdf) > 0)
"""


@pytest.mark.parametrize("mode, answer, line", [
    ("ok", "answer: True True", "PDF conversion successful: memo.pdf"),
    ("fail", "answer: False False", "PDF conversion failed. Return code: 1, Output exists: False"),
])
def test_a_conversion_answers_by_the_suites_end_when_sigchld_is_ignored(py_child, tmp_path, mode, answer, line):
    env = office_suite(tmp_path / "office", FIXTURE_PDF)
    source = tmp_path / "memo.docx"
    source.write_bytes(b"memo")
    env.update(FAKE_OFFICE_MODE=mode, SOURCE=str(source))
    out = py_child(CONVERT, env=env).stdout
    assert "timed out" not in out
    assert line in out
    assert out.splitlines()[-1] == answer
