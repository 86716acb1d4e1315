"""A user id names a folder of the library only when it can be one: an id
longer than a file name may be is refused like every other bad id, before
anything is made, and the longest one the file system takes still works."""
import os

import pytest

import plugins.rag.docmill as d

# (user id, whether it names a folder). Lengths count the bytes of the name
# on disk: "가" takes three.
LENGTHS = [
    ("U" * 255, True),
    ("가" * 85, True),
    ("U" * 256, False),
    ("U" * 300, False),
    ("가" * 86, False),
]


@pytest.mark.parametrize("user_id,usable", LENGTHS, ids=["255", "255-korean", "256", "300", "258-korean"])
def test_an_id_too_long_for_a_folder_name_is_an_invalid_user_id(library, tmp_path, user_id, usable):
    source = tmp_path / "report.pdf"
    source.write_text("x")
    if usable:
        [copied] = d.copy_to_rag_docs_path(str(source), str(library), user_id)
        assert copied == str(library / user_id / "report.pdf")
        return
    with pytest.raises(ValueError, match="^Invalid user ID"):
        d.copy_to_rag_docs_path(str(source), str(library), user_id)
    assert not library.exists()


def test_names_holding_a_backslash_are_copied_as_they_are(library, tmp_path):
    folder = tmp_path / "src"
    (folder / "sub\\dir").mkdir(parents=True)
    for name in ("back\\slash.pdf", "back\\x41.pdf", "sub\\dir/a.pdf"):
        (folder / name).write_text(name)
    copied = d.copy_to_rag_docs_path(str(folder), str(library), "alice")
    assert sorted(os.path.relpath(c, library / "alice" / "src") for c in copied) == [
        "back\\slash.pdf", "back\\x41.pdf", "sub\\dir/a.pdf"]
    assert (library / "alice" / "src" / "back\\x41.pdf").read_text() == "back\\x41.pdf"
