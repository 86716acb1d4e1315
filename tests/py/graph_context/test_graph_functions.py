"""The graph-context functions as the host calls them: argument checks, the
job input text and the normal form over Python values, and the lookups over
generated artifact trees found through the settings."""
import json
from decimal import Decimal
import math
import sys

import pytest

import plugins.rag.docmill as docmill
from graph_context.graph_helpers import fixtures_tool, log_lines, user_root


@pytest.mark.parametrize("value, expected", [
    (None, ""), ("", ""), (0, ""), (0.0, ""), (False, ""), ([], ""), (7, "7"), (True, "true"), (1.5, "15"),
    ("Hello, 세계! 123", "hello세계123"), ("\u212aelvin İ", "kelvini"), (("A", 1), "a1"),
])
def test_search_text_normal_form(value, expected):
    assert docmill._normalize_rerirova_search_text(value) == expected
    assert docmill._normalize_rerirova_search_text(value=value) == expected


@pytest.mark.parametrize("value, expected", [
    (None, ""), (0, ""), ({}, ""), ([], ""), ("  as is \n", "  as is \n"), (12, "12"), (2.5, "2.5"),
    (("a", "b"), "('a', 'b')"),
    ({"chunks": ["c1", {"text": "", "content": "c2"}], "text": "t", "page_documents": [{"page_content": "p"}]},
     "c1\n\nc2\n\nt\n\np"),
    (["x", "", {"text": "y"}, "  "], "x\n\ny\n\n  "),
    ({"chunks": [("t", 1), {"text": 10**30}, {"text": (), "content": 2.0}, set()]}, "('t', 1)\n\n" + str(10**30) + "\n\n2.0"),
    ({"text": Decimal("1.50")}, "1.50"),
])
def test_job_input_text(value, expected):
    assert docmill._normalize_rerirova_content(value) == expected
    assert docmill._normalize_rerirova_content(text_content=value) == expected


def test_wrong_argument_kinds_raise_type_error(docs_root, capfd):
    for call in [lambda: docmill._load_rerirova_contexts(123),
                 lambda: docmill._load_rerirova_contexts(None),
                 lambda: docmill._load_rerirova_contexts("q", user_id=5),
                 lambda: docmill._load_rerirova_contexts("q", source_filename=b"a.pdf"),
                 lambda: docmill._load_rerirova_corpus_context(b"q"),
                 lambda: docmill._load_rerirova_corpus_context("q", user_id=["u"])]:
        with pytest.raises(TypeError):
            call()
    assert log_lines(capfd) == []


def test_lookups_over_a_generated_tree(docs_root):
    paths = fixtures_tool.write_tree(str(user_root(docs_root)), jobs=6, nodes=8, edges=6,
                                     files=["a.pdf", "b.pdf", "c.pdf"], corpus=True, report=True)
    # The generator's files carry NaN/Infinity and a repeated key: Python reads them too.
    first = json.loads(open(paths[0], encoding="utf-8").read())
    assert any(isinstance(n.get("weight"), float) and not math.isfinite(n["weight"]) for n in first["graph"]["nodes"])

    found = docmill._load_rerirova_contexts("market 시장 2024", "a.pdf", "u1", 0)
    assert found and all(r["source"] == "a.pdf" for r in found)
    assert [r["score"] for r in found] == sorted((r["score"] for r in found), reverse=True)
    assert all(isinstance(r["score"], int) and r["score"] >= 5 for r in found)
    assert list(found[0]) == ["job_id", "source", "file_path", "score", "content", "graph", "combined_text", "path"]
    assert found[0]["content"].startswith("Rerirova 지식: a.pdf\n- 노드 수: 8\n- 엣지 수: 6\n")
    assert found[0]["path"].startswith(str(user_root(docs_root)) + "/jobs/job-000")
    assert len(docmill._load_rerirova_contexts("market 시장 2024", "a.pdf", "u1")) == 1

    corpus, = docmill._load_rerirova_corpus_context("market", user_id="u1")
    assert corpus["job_id"] == "corpus-latest" and corpus["score"] >= 10
    assert corpus["content"].startswith("Rerirova 코퍼스 지식: 전체 문서 집합\n- 문서 수: 3\n")
    assert corpus["path"] == corpus["file_path"] == paths[-1]


def test_switch_off_missing_root_and_refused_user(docs_root, monkeypatch, capfd):
    fixtures_tool.write_tree(str(user_root(docs_root)), jobs=2, corpus=True)
    monkeypatch.setenv("RAG_ENABLE_RERIROVA", "off")
    assert docmill._load_rerirova_contexts("market", "doc0000.pdf", "u1") == []
    assert docmill._load_rerirova_corpus_context("market", "u1") == []
    monkeypatch.setenv("RAG_ENABLE_RERIROVA", "ASYNC")
    assert docmill._load_rerirova_contexts("market", "doc0000.pdf", "nobody") == []
    assert docmill._load_rerirova_corpus_context("market", "nobody") == []
    assert log_lines(capfd) == []
    assert docmill._load_rerirova_contexts("market", "doc0000.pdf", "../u1") == []
    assert docmill._load_rerirova_corpus_context("market", "/abs") == []
    lines = log_lines(capfd)
    assert len(lines) == 2
    assert lines[0].startswith("INFO: WARNING: Rerirova 컨텍스트 로드 실패: ")
    assert lines[1].startswith("INFO: WARNING: Rerirova 코퍼스 컨텍스트 로드 실패: ")


def test_an_artifact_keeps_big_integers_and_lone_surrogates_as_json_loads_does(docs_root):
    # json.loads keeps integers of any size and a lone-surrogate escape; the
    # artifact is read the same way instead of being refused or rounded.
    graph = {"nodes": [{"id": "n1", "label": "market 시장", "big": 2 ** 64, "nines": int("9" * 400),
                        "negative": -(2 ** 70), "note": "a\ud800b", "pair": "\U0001F600"}],
             "edges": [{"source": "n1", "target": "n1", "relation": "market", "weight": 2 ** 100}]}
    payload = {"job_id": "job-0001", "filename": "a.pdf", "file_type": ".pdf", "graph": graph}
    path = user_root(docs_root) / "jobs" / "job-0001" / "result.json"
    path.parent.mkdir(parents=True)
    text = json.dumps(payload)
    assert "\\ud800" in text and str(2 ** 64) in text
    path.write_text(text, encoding="utf-8")
    found = docmill._load_rerirova_contexts("market", "a.pdf", "u1", 0)
    assert len(found) == 1
    assert found[0]["graph"] == json.loads(text)["graph"]
    node = found[0]["graph"]["nodes"][0]
    assert type(node["big"]) is int and node["nines"] == int("9" * 400)
    assert node["note"] == "a\ud800b"


@pytest.mark.parametrize("digits, readable", [(4300, True), (4301, False), (20000, False)])
def test_an_integer_past_pythons_digit_limit_makes_the_artifact_unreadable(docs_root, capfd, digits, readable):
    # json.loads refuses such an integer (int's digit limit), so the artifact
    # is one that cannot be read: the per-document lookup passes it over and
    # the corpus lookup takes its failure path; neither raises.
    root = user_root(docs_root)
    big = "-" + "7" * digits
    node = '{"id": "n1", "label": "market 시장", "big": %s}' % big
    artifact = '{"filename": "a.pdf", "graph": {"nodes": [%s]}}' % node
    sound = '{"filename": "b.pdf", "graph": {"nodes": [{"id": "n2", "label": "market"}]}}'
    for folder, text in [("jobs/job-1/result.json", artifact), ("jobs/job-2/result.json", sound),
                         ("corpus/latest/result.json", artifact)]:
        (root / folder).parent.mkdir(parents=True, exist_ok=True)
        (root / folder).write_text(text, encoding="utf-8")

    found = docmill._load_rerirova_contexts("market", None, "u1", 0)
    corpus = docmill._load_rerirova_corpus_context("market", "u1")
    lines = log_lines(capfd)
    if readable:
        assert sorted(r["source"] for r in found) == ["a.pdf", "b.pdf"]
        assert corpus[0]["graph"]["nodes"][0]["big"] == int(big)
        assert lines == []
    else:
        assert [r["source"] for r in found] == ["b.pdf"]
        assert corpus == []
        assert len(lines) == 1, lines
        assert lines[0].startswith("INFO: WARNING: Rerirova 코퍼스 컨텍스트 로드 실패: Exceeds the limit (4300 digits)")


def test_the_digit_limit_is_the_interpreters(docs_root, monkeypatch):
    root = user_root(docs_root)
    (root / "jobs" / "job-1").mkdir(parents=True)
    (root / "jobs" / "job-1" / "result.json").write_text(
        '{"filename": "a.pdf", "graph": {"nodes": [{"id": "n1", "label": "market", "big": %s}]}}' % ("9" * 5000),
        encoding="utf-8")
    limit = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(0)
        found, = docmill._load_rerirova_contexts("market", "a.pdf", "u1")
        assert found["graph"]["nodes"][0]["big"] == int("9" * 5000)
        sys.set_int_max_str_digits(1000)
        assert docmill._load_rerirova_contexts("market", "a.pdf", "u1") == []
    finally:
        sys.set_int_max_str_digits(limit)
