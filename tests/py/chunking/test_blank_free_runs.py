"""Texts with long runs that hold no separator (digits, base64, minified dumps)
are cut into windows of chunk_size characters. The chunks, as split_text and a
.txt file's extract_text give them, must stay exactly what the recursive
splitter's character-by-character merge has always produced: each case carries
the number of records and a digest of the records recorded from that merge."""
import hashlib
import os
import subprocess
import sys
import json

import pytest

import plugins.rag.docmill as docmill
from shared_fixtures import host_readers, processor  # noqa: F401


def run(n, alphabet="0123456789"):
    """n characters of the alphabet repeated, with no separator among them."""
    return (alphabet * (n // len(alphabet) + 1))[:n]


# name -> (text, chunk size, overlap); chunk sizes up to 200 take the spaced-punctuation separators.
CASES = {
    "digits": (run(5000), 1000, 200),
    "digits_no_overlap": (run(5000), 1000, 0),
    "run_exactly_chunk_size": (run(1000), 1000, 200),
    "run_chunk_size_minus_one": (run(999), 1000, 200),
    "run_chunk_size_plus_one": (run(1001), 1000, 200),
    "run_two_windows_plus_one": (run(1801), 1000, 200),
    "overlap_equals_size": (run(60), 10, 10),
    "overlap_one_below_size": (run(40), 10, 9),
    "small_windows": (run(103), 7, 3),
    "long_run_between_words": ("앞 문장입니다. 그리고 " + run(2600) + " 뒤 문장 end. 마지막.", 1000, 200),
    "long_run_between_words_small": ("짧은 말 " + run(95, "abcXYZ") + " 끝 말", 20, 5),
    "mixed_korean_ascii": (run(2800, "가나다abc😀"), 1000, 200),
    "mixed_korean_ascii_small": (run(150, "한글ab"), 13, 4),
    "separators_at_edges": ("\n\n" + run(2500) + "\n\n", 1000, 200),
    "spaces_at_edges": (" " + run(2100) + " ", 1000, 0),
    "blanks_inside_run_are_stripped_at_window_edges": (run(3000, "012345678\u3000"), 1000, 200),
    "tabs_at_window_edges": (run(2400, "\t" + run(399)), 400, 0),
    "paragraph_then_run": ("첫 문단입니다.\n\n" + run(1500, "xyz") + "\n\n셋째 문단.", 500, 50),
}


def digest(value):
    return hashlib.sha256(json.dumps(value, ensure_ascii=False).encode("utf-8")).hexdigest()[:16]


def set_sizes(monkeypatch, size, overlap):
    monkeypatch.setenv("RAG_CHUNK_SIZE", str(size))
    monkeypatch.setenv("RAG_CHUNK_OVERLAP", str(overlap))


# name -> (records, digest of the records)
SPLIT_TEXT = {
    "blanks_inside_run_are_stripped_at_window_edges": (4, "0948765fa65e02a2"),
    "digits": (6, "09735ff1e33f9c03"),
    "digits_no_overlap": (5, "e36044458cdfa7b1"),
    "long_run_between_words": (5, "8d00920581d4ed17"),
    "long_run_between_words_small": (8, "015e91de1022f66d"),
    "mixed_korean_ascii": (4, "01bc74b3120a6886"),
    "mixed_korean_ascii_small": (17, "574f7051244c2dda"),
    "overlap_equals_size": (51, "6e6429b7dc193f22"),
    "overlap_one_below_size": (31, "f94d56495b62a218"),
    "paragraph_then_run": (5, "97195f2fceb8d42b"),
    "run_chunk_size_minus_one": (1, "d1e70d4db609e1e5"),
    "run_chunk_size_plus_one": (2, "4536dc8e5e7bcbb3"),
    "run_exactly_chunk_size": (1, "cd93ab35d4eb3e66"),
    "run_two_windows_plus_one": (3, "93f51d803d090cf2"),
    "separators_at_edges": (3, "a9b552a94647089e"),
    "small_windows": (25, "58e66c43c92333a7"),
    "spaces_at_edges": (3, "5e2a3a79c7954ff9"),
    "tabs_at_window_edges": (6, "d6b0024574aafb92"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_split_text_gives_the_merge_chunks(monkeypatch, name):
    text, size, overlap = CASES[name]
    set_sizes(monkeypatch, size, overlap)
    records = docmill.split_text(text, ".txt")
    assert (len(records), digest(records)) == SPLIT_TEXT[name]


# name -> (length of the text, digest of the text) that extract_text returns for the case's .txt file.
EXTRACTED = {
    "digits": (6010, "cfca88ce23a1f83a"),
    "digits_no_overlap": (5008, "cba26291b7fa3d80"),
    "run_exactly_chunk_size": (1000, "d5c1ba3c5a428f24"),
    "run_chunk_size_plus_one": (1203, "d082f667dfafb73b"),
    "long_run_between_words": (3237, "bd82fd232bb39380"),
    "mixed_korean_ascii": (3406, "bc0a63130dde1b19"),
    "separators_at_edges": (2904, "a501935b202e71be"),
    "blanks_inside_run_are_stripped_at_window_edges": (3602, "c3a51bcc22586d3c"),
    "small_windows": (223, "cfc831245bd6babc"),
}


@pytest.mark.parametrize("name", sorted(EXTRACTED))
def test_text_file_extraction_gives_the_merge_chunks(processor, monkeypatch, tmp_path, name):
    text, size, overlap = CASES[name]
    set_sizes(monkeypatch, size, overlap)
    path = tmp_path / "dump.txt"
    path.write_text(text, encoding="utf-8")
    extracted = processor.extract_text(str(path))
    assert (len(extracted), digest(extracted)) == EXTRACTED[name]


def test_the_blank_free_benchmark_leaves_nothing_in_the_temporary_folder(tmp_path):
    """Its children's home and files go with the run, whatever size it measures."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    root = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
    env = dict(os.environ, TMPDIR=str(tmp))
    proc = subprocess.run([sys.executable, os.path.join(root, "bench", "chunking", "bench_blank_free.py"), "0.02"],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "digits time / prose time" in proc.stdout
    assert os.listdir(tmp) == []
