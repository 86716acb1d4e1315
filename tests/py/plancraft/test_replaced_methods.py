"""The document methods that the job and the assembly call by name: a
method replaced on the instance, in a subclass or on the class is the one
called, with the caller's arguments; the module's own is never run then."""
import os

import pytest

import utils
from plancraft.job_doubles import SUMMARY, run
from plancraft.test_report_assembly import doc  # noqa: F401 (the document fixture)
from plancraft.test_report_job_generation import env  # noqa: F401 (the job fixture)

WRITERS = [("_create_pdf_document", utils.PDFDocument), ("_create_hwp_document", utils.HWPDocument),
           ("_create_docx_document", utils.DOCXDocument)]
HOW = ["instance", "subclass", "class"]


def replace(obj, name, fn, how, monkeypatch):
    """obj.<name> becomes fn(self, *args) the way `how` says."""
    if how == "instance":
        setattr(obj, name, lambda *args: fn(obj, *args))
    elif how == "subclass":
        obj.__class__ = type("Replaced", (type(obj),), {name: fn})
    else:
        monkeypatch.setattr(type(obj), name, fn)


@pytest.fixture
def document(doc):  # noqa: F811
    for method in [m for m, _ in WRITERS] + ["_create_pptx_document", "_create_pptx_document_v2"]:
        delattr(doc, method)  # the class's own writers again
    return doc


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("method, writer", WRITERS)
def test_a_replaced_writer_is_called_instead_of_the_own(document, monkeypatch, method, writer, how):
    calls = []
    document.doc = writer()
    replace(document, method, lambda self, *args: calls.append((self,) + args), how, monkeypatch)
    sections, paths = {"가": {"나": {}}}, {"cache_dir": "/nonexistent"}
    document.create_document(sections, {"product_name": "제품"}, paths)
    assert calls == [(document, "제품", sections, paths)]
    assert not [line for line in document.logger.lines if line[0] == "error"]


@pytest.mark.parametrize("how", HOW)
def test_a_replaced_writer_failure_is_logged_and_raised(document, monkeypatch, how):
    def failing(self, *args):
        raise KeyError("boom")
    document.doc = utils.PDFDocument()
    replace(document, "_create_pdf_document", failing, how, monkeypatch)
    with pytest.raises(KeyError):
        document.create_document({}, None)
    assert document.logger.lines[-1] == ("error", "\n[ERROR] 문서 생성 실패: 'boom'")


@pytest.mark.parametrize("how", HOW)
def test_the_job_calls_a_replaced_create_document_and_save(env, monkeypatch, how):  # noqa: F811
    g = env.make(real_writer=True)
    documents, saved = [], []

    def create_document(self, sections, info, paths):
        documents.append((self, sorted(sections), info["product_name"], paths["cache_dir"]))

    def save(self, path):
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4 stand-in")
        saved.append(path)
        return {"replaced": True}
    replace(g, "create_document", create_document, how, monkeypatch)
    replace(g, "save", save, how, monkeypatch)
    result = run(g.create_business_plan(SUMMARY, str(env.out), timestamp="20240101_090000"))
    assert result["success"] is True
    assert [d[:3] for d in documents] == [(g, ["1. 개요", "2. 시장"], "스마트팜")]
    assert saved == [str(env.out / "스마트팜_20240101_090000.pdf")] == [result["file_path"]]
    assert os.path.getsize(saved[0]) == len(b"%PDF-1.4 stand-in")
