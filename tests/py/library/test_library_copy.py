"""copy_to_rag_docs_path and the module function process_document, on a
temporary library (RAG_DOCS_PATH set by the fixture, HOME by the suite)."""
import os
import re
import time

import pytest

import plugins.rag.docmill as d


def write(path, text="x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def stamped(name_re, low, high):
    """A matcher of names with a time stamp between `low` and `high`."""
    def match(name):
        m = re.fullmatch(name_re, name)
        return bool(m) and low <= int(m.group("t")) <= high
    return match


@pytest.fixture
def held_clock():
    d._hold_clock(1_700_000_000.75)
    yield 1_700_000_000
    d._hold_clock(None)


def test_a_free_name_is_kept_and_taken_names_get_a_stamp_and_then_a_counter(library, tmp_path, held_clock):
    sources = [write(tmp_path / s / "report.pdf", s) for s in ("one", "two", "three", "four")]
    write(library / "alice" / f"report_{held_clock}_2.pdf", "already there")
    copied = d.copy_to_rag_docs_path([str(s) for s in sources], str(library), "alice")
    assert [os.path.basename(c) for c in copied] == [
        "report.pdf", f"report_{held_clock}.pdf", f"report_{held_clock}_1.pdf", f"report_{held_clock}_3.pdf"]
    assert [open(c).read() for c in copied] == ["one", "two", "three", "four"]
    assert (library / "alice" / f"report_{held_clock}_2.pdf").read_text() == "already there"
    assert all(os.path.dirname(c) == str(library / "alice") for c in copied)


NAME_CASES = [
    # (file name, pattern of the name a second copy gets)
    ("archive.tar.gz", r"archive\.tar_(?P<t>\d+)\.gz"),
    (".profile", r"\.profile_(?P<t>\d+)"),
    ("README", r"README_(?P<t>\d+)"),
    ("photo.jpg", r"photo_(?P<t>\d+)\.jpg"),  # a single file is copied whatever its kind
]


@pytest.mark.parametrize("name,pattern", NAME_CASES, ids=[c[0] for c in NAME_CASES])
def test_taken_names_are_stamped_before_the_last_extension(library, tmp_path, name, pattern):
    first = write(tmp_path / "a" / name, "first")
    second = write(tmp_path / "b" / name, "second")
    d.copy_to_rag_docs_path([str(first)], str(library), "alice")
    low = int(time.time())
    [copy] = d.copy_to_rag_docs_path([str(second)], str(library), "alice")
    assert stamped(pattern, low, int(time.time()))(os.path.basename(copy))
    assert (library / "alice" / name).read_text() == "first" and open(copy).read() == "second"


def test_a_folder_brings_its_documents_but_no_links_and_no_other_files(library, tmp_path, capfd):
    src = tmp_path / "project"
    write(src / "report.PDF", "r")
    write(src / "sub" / "notes.md", "n")
    write(src / "photo.jpg")
    write(src / "empty-of-documents" / "x.png")
    secret = write(tmp_path / "secret" / "passwords.md", "secret")
    os.symlink(secret, src / "planted.md")
    os.symlink(secret.parent, src / "planted-folder")
    copied = d.copy_to_rag_docs_path([str(src) + "/"], str(library), "alice")
    dest = library / "alice" / "project"
    assert sorted(copied) == sorted([str(dest / "report.PDF"), str(dest / "sub" / "notes.md")])
    assert sorted(str(p.relative_to(dest)) for p in dest.rglob("*")) == ["report.PDF", "sub", "sub/notes.md"]
    out = capfd.readouterr().out
    assert f"INFO: Copied file: {src / 'report.PDF'} -> {dest / 'report.PDF'}" in out

    # The same folder again goes to a stamped folder, never merged into the first.
    low = int(time.time())
    again = d.copy_to_rag_docs_path([str(src)], str(library), "alice")
    stamped_dir = os.path.dirname(again[0])
    assert stamped(r"project_(?P<t>\d+)", low, int(time.time()))(os.path.basename(stamped_dir))
    assert len(again) == 2


def test_mode_and_nanosecond_times_are_kept(library, tmp_path):
    src = write(tmp_path / "timed.md", "t")
    os.chmod(src, 0o640)
    os.utime(src, ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
    [copy] = d.copy_to_rag_docs_path([str(src)], str(library), "alice")
    st = os.stat(copy)
    assert st.st_mode & 0o7777 == 0o640
    assert (st.st_atime_ns, st.st_mtime_ns) == (1_600_000_000_123_456_789, 1_500_000_000_987_654_321)


def test_a_source_holding_the_destination_copies_each_file_once(tmp_path):
    holder = tmp_path / "holder"
    root = holder / "lib"
    write(root / "alice" / "old.md", "old")
    write(root / "bob" / "b.md", "b")
    write(holder / "top.md", "top")
    copied = d.copy_to_rag_docs_path([str(holder)], str(root), "alice")
    base = root / "alice" / "holder"
    # Bob's folder is copied; alice's own folder (the destination) is not walked.
    assert sorted(copied) == sorted([str(base / "top.md"), str(base / "lib" / "bob" / "b.md")])
    assert sorted(str(p.relative_to(root)) for p in root.rglob("*.md")) == [
        "alice/holder/lib/bob/b.md", "alice/holder/top.md", "alice/old.md", "bob/b.md"]


def test_sources_inside_the_destination_are_skipped_with_their_documents_listed(library, capfd):
    write(library / "alice" / "in.md")
    write(library / "alice" / "pic.png")
    copied = d.copy_to_rag_docs_path([str(library / "alice"), str(library / "alice" / "in.md")], str(library), "alice")
    assert copied == []
    out = capfd.readouterr().out
    assert out.count("Skipping source path that is same as or subdirectory of RAG_DOCS_PATH: ") == 2
    assert out.count(f"Skipping file already in RAG_DOCS_PATH: {library / 'alice' / 'in.md'}") == 2
    assert "pic.png" not in out


USER_CASES = [
    # (user id, all_users, where the copy lands (relative to the root) or the error)
    ("alice", False, "alice"),
    (" all", False, " all"),
    ("", False, ValueError),
    ("ALL", False, ValueError),
    (None, False, ValueError),
    ("   ", False, ValueError),
    ("", True, "."),
    ("ALL", True, "."),
    ("..", False, ValueError),
    ("/abs", False, ValueError),
    ("bob/../alice", False, ValueError),
    ("alice/sub", False, ValueError),
    ("a\\b", False, ValueError),
    ("al\x00ice", False, ValueError),
    (".", True, ValueError),
]


@pytest.mark.parametrize("user_id,all_users,lands", USER_CASES, ids=[repr(c[:2]) for c in USER_CASES])
def test_user_ids(library, tmp_path, user_id, all_users, lands):
    src = write(tmp_path / "src" / "doc.md")
    if lands is ValueError:
        with pytest.raises(ValueError):
            d.copy_to_rag_docs_path([str(src)], str(library), user_id, all_users=all_users)
        assert not library.exists()  # refused before anything was made
    else:
        [copy] = d.copy_to_rag_docs_path([str(src)], str(library), user_id, all_users=all_users)
        assert copy == os.path.normpath(str(library / lands / "doc.md"))


def test_a_user_folder_that_is_a_link_is_refused(library, tmp_path):
    away = tmp_path / "away"
    away.mkdir()
    (library / "bob").mkdir(parents=True)
    os.symlink(away, library / "alice")
    os.symlink(library / "bob", library / "carol")
    src = write(tmp_path / "doc.md")
    for user in ("alice", "carol"):
        with pytest.raises(ValueError):
            d.copy_to_rag_docs_path([str(src)], str(library), user)
    assert list(away.iterdir()) == [] and list((library / "bob").iterdir()) == []


def test_arguments(library, tmp_path):
    src = write(tmp_path / "doc.md")
    # One path as a bare text is that path.
    assert d.copy_to_rag_docs_path(str(src), str(library), "alice") == [str(library / "alice" / "doc.md")]
    with pytest.raises(TypeError):
        d.copy_to_rag_docs_path([str(src)], str(library), "alice", True)  # the flag is keyword-only
    with pytest.raises(TypeError, match="all_users"):
        d.copy_to_rag_docs_path([str(src)], str(library), "alice", all_users=1)
    with pytest.raises(TypeError):
        d.copy_to_rag_docs_path([str(src)])
    with pytest.raises(TypeError, match="source_paths"):
        d.copy_to_rag_docs_path([3], str(library), "alice")
    assert d.copy_to_rag_docs_path([], str(library), "bob") == [] and (library / "bob").is_dir()
    assert d.copy_to_rag_docs_path([str(tmp_path / "missing.md")], str(library), "bob") == []


def test_process_document_hands_the_file_to_the_processor_unchanged():
    answer = {"status": "success", "message": "ok"}

    class Processor:
        def __init__(self):
            self.calls = []

        def process_document(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return answer

    p = Processor()
    assert d.process_document(p, "/x/a.pdf") is answer
    assert d.process_document(processor=p, file_path="/x/b.pdf") is answer
    assert p.calls == [(("/x/a.pdf",), {}), (("/x/b.pdf",), {})]
    with pytest.raises(AttributeError):
        d.process_document(object(), "/x/a.pdf")

    class Failing:
        def process_document(self, path):
            raise KeyError(path)

    with pytest.raises(KeyError):
        d.process_document(Failing(), "/x/a.pdf")
