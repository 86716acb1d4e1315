"""The page store refuses a file whose stored name another file of its folder
has too (the byte 0xff against the characters "\\xff"): its rows would
replace the other file's. A name whose stored form is its own is saved."""
import os

import pytest

CASES = [
    # (names in the folder, the one saved, whether it is refused)
    ([b"bad\xff.pdf", b"bad\\xff.pdf"], b"bad\xff.pdf", True),
    ([b"bad\xff.pdf", b"bad\\xff.pdf"], b"bad\\xff.pdf", True),
    ([b"bad\xff.pdf"], b"bad\xff.pdf", False),
    ([b"bad\\xff.pdf", b"bad\\xfe.pdf"], b"bad\\xff.pdf", False),
]


@pytest.mark.parametrize("names,saved,refused", CASES, ids=["byte", "text", "byte-alone", "text-alone"])
def test_a_page_of_a_file_sharing_its_stored_name_is_refused(pages, tmp_path, names, saved, refused):
    folder = os.fsencode(tmp_path)
    for name in names:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"%PDF-1.4 " + name)
    path = os.fsdecode(os.path.join(folder, saved))
    results = pages.run(f"""
        try:
            p._save_page_documents_to_db([Doc("page text", {{}})], {path!r}, "kim", 1, 1, OFF)
            out("stored")
        except ValueError as e:
            out(str(e))
    """)
    rows = pages.rows()
    if not refused:
        assert results == ["stored"] and len(rows) == 1
        return
    assert results[0] != "stored" and rows == []
    for name in names:
        assert repr(os.fsdecode(os.path.join(folder, name))) in results[0], results[0]
