"""The document-date functions declare no argument type: a path given as a
str subclass (as path libraries and hosts make them) is read like a str."""
import os

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
DOCX = os.path.join(ROOT, "samples", "documents", "전기버스_충전_인프라.docx")


class PathText(str):
    pass


@pytest.fixture
def docmill(temp_home):
    import plugins.rag.docmill as module
    return module


def test_str_subclass_paths_are_read(docmill):
    assert docmill._extract_office_modification_date(PathText(DOCX)) == "2024-03-11T17:30:00"
    assert docmill.get_original_modification_date(PathText(DOCX)) == \
        docmill.get_original_modification_date(DOCX)
    assert docmill._extract_pdf_modification_date(PathText(DOCX)) is None


@pytest.mark.parametrize("name", ["get_original_modification_date", "_extract_pdf_modification_date",
                                  "_extract_office_modification_date"])
def test_non_text_paths_are_refused_naming_the_parameter(docmill, name):
    with pytest.raises(TypeError, match="file_path"):
        getattr(docmill, name)(b"/tmp/a.pdf")
