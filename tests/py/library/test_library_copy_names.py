"""copy_to_rag_docs_path with names the file system allows but text does not
carry plainly: user ids holding control characters or bytes that are not
UTF-8 are refused with a ValueError before anything is made, and a source
whose name is not UTF-8 comes back as a path naming the copy, in the form it
was given (text with escaped bytes, or bytes), as Python's os functions do."""
import os

import pytest

import plugins.rag.docmill as d


def write(path, text="x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


BAD_USER_IDS = ["a\nb", "a\tb", "a\rb", "\x1bx", "x\x7f", "a\x85b", "a\u2028b", os.fsdecode(b"al\xffice")]


@pytest.mark.parametrize("user_id", BAD_USER_IDS, ids=[repr(u) for u in BAD_USER_IDS])
def test_user_ids_that_name_no_plain_folder_are_refused(library, tmp_path, user_id):
    src = write(tmp_path / "src" / "doc.md")
    with pytest.raises(ValueError) as raised:
        d.copy_to_rag_docs_path([str(src)], str(library), user_id)
    assert not isinstance(raised.value, UnicodeError), raised.value
    assert "Invalid user ID" in str(raised.value)
    assert not library.exists()


def test_a_source_name_that_is_not_utf8_comes_back_naming_the_copy(library, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    raw = os.fsencode(str(src)) + b"/bad\xff.txt"
    with open(raw, "wb") as f:
        f.write(b"text")
    [copy] = d.copy_to_rag_docs_path([os.fsdecode(raw)], str(library), "alice")
    assert isinstance(copy, str) and os.fsencode(copy) == os.fsencode(str(library)) + b"/alice/bad\xff.txt"
    assert open(copy, "rb").read() == b"text"

    # Bytes in, bytes out; the second copy gets a time-stamped name.
    [again] = d.copy_to_rag_docs_path([raw], str(library), "alice")
    assert isinstance(again, bytes) and again.startswith(os.fsencode(str(library)) + b"/alice/bad\xff_")
    assert open(again, "rb").read() == b"text"

    # A folder holding such a file.
    [inside] = d.copy_to_rag_docs_path([os.fsencode(str(src))], str(library), "bob")
    assert inside == os.fsencode(str(library)) + b"/bob/src/bad\xff.txt" and os.path.isfile(inside)
