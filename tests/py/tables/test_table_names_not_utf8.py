"""A spreadsheet or CSV file whose name is not UTF-8 (the bytes an unpacked
archive leaves) reads as the same file under a plain name does: the table
chunkers take the name as the file system's bytes, given as text
(surrogate-escaped, as extraction hands it over) or as bytes, and so does the
loader extraction falls back to when a chunker gives nothing."""
import os
import shutil

import pytest

CSV = "품목,수량\n사과,3\n배,5\n".encode("utf-8")
# More fields on a line than the header names: the chunker gives nothing and
# the text loader reads the file.
RAGGED_CSV = "품목\n사과,3,남음\n".encode("utf-8")


@pytest.fixture
def files(tmp_path, make_xlsx, fixture_path):
    """The file of a kind under a plain name and under one that is not UTF-8,
    both named as extraction is given them (os.fsdecode)."""
    def write(kind):
        folder = os.fsencode(tmp_path / "named")
        os.makedirs(folder, exist_ok=True)
        ext = b".csv" if "csv" in kind else b"." + kind.encode()
        plain, odd = os.path.join(folder, b"plain" + ext), os.path.join(folder, b"odd\xff\xfe" + ext)
        if kind == "xlsx":
            source = make_xlsx("book.xlsx", [("재고", [["품목", "수량"], ["사과", 3], ["배", 5]])])
        elif kind == "xls":
            source = fixture_path("book.xls")
        else:
            source = tmp_path / "source.csv"
            source.write_bytes(CSV if kind == "csv" else RAGGED_CSV)
        for path in (plain, odd):
            shutil.copyfile(source, path)
        return os.fsdecode(plain), os.fsdecode(odd)
    return write


def chunk_texts(result):
    assert isinstance(result, dict), result
    return [c if isinstance(c, str) else c["text"] for c in result["chunks"]]


@pytest.mark.parametrize("kind, expected", [
    ("csv", "사과"), ("ragged csv", "사과,3,남음"), ("xlsx", "사과"), ("xls", "서울"),
])
def test_extraction_reads_the_table_under_a_name_that_is_not_utf8(processor, files, log_lines, kind, expected):
    plain, odd = files(kind)
    log_lines()
    under_odd = chunk_texts(processor.extract_text(odd))
    lines = log_lines()
    assert under_odd == chunk_texts(processor.extract_text(plain))
    assert any(expected in text for text in under_odd), under_odd
    assert not any("surrogates not allowed" in line for line in lines), lines


@pytest.mark.parametrize("kind, chunker", [
    ("csv", "_process_csv_chunks"), ("xlsx", "_process_excel_chunks"), ("xls", "_process_excel_chunks"),
])
def test_the_chunkers_take_the_name_as_text_or_as_bytes(processor, files, kind, chunker):
    plain, odd = files(kind)
    chunk = getattr(processor, chunker)
    expected = chunk(plain)
    assert expected and expected["chunks"]
    assert chunk(odd) == expected
    assert chunk(os.fsencode(odd)) == expected
