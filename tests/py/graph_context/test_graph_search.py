"""DocumentProcessor.search with graph-artifact context: in process over the
hybrid doubles (a query without keywords sends nothing to a database), and
end to end against the test database with the tiny model."""
import asyncio
import datetime
import json
import os
import pathlib
import shutil

import pytest

from graph_context.graph_helpers import ROOT, fixtures_tool, log_lines, user_root

GRAPH = {"search_mode": "vector+rerirova"}


def meta(path, owner="u1"):
    # Dated today, so the hits pass the search's own score cut without any keyword.
    return {"source": path, "filename": path.rsplit("/", 1)[-1], "chunk_index": 1, "user_id": owner,
            "modification_date": datetime.datetime.now().isoformat(timespec="seconds")}


def write_artifacts(docs, user="u1"):
    root = user_root(docs, user)
    (root / "jobs" / "j-a").mkdir(parents=True)
    (root / "jobs" / "j-a" / "result.json").write_text(json.dumps(
        {"job_id": "job-a", "filename": "a.txt", "nodes": [{"id": "n1", "label": "시장 규모"}]}), encoding="utf-8")
    (root / "corpus" / "latest").mkdir(parents=True)
    (root / "corpus" / "latest" / "result.json").write_text(
        '{"graph": {"source_documents": ["a.txt"], "nodes": [{"id": "c1", "label": "Market", "w": NaN}]}}',
        encoding="utf-8")
    return root


def sources(results):
    assert results, "the search found nothing"
    return [r.get("source", r["metadata"].get("source")) for r in results]


@pytest.fixture
def hits(ready_processor):
    p, store, _ = ready_processor
    body = "## 시장 분석\n\n" + "시장 규모와 성장 전망을 정리한 보고서의 본문입니다. " * 12
    store.hits = [(body + "a1", meta("/data/a.txt"), 0.0), (body + "b", meta("/data/b.txt"), 0.01),
                  (body + "a2", meta("/other/a.txt"), 0.02)]
    return p


def search(p, user="u1", **kwargs):
    return asyncio.run(p.search("?", user, **kwargs))


def test_graph_mode_puts_corpus_then_document_contexts_first(hits, docs_root, capfd):
    root = write_artifacts(docs_root)
    plain = search(hits)
    capfd.readouterr()
    results = search(hits, temp_settings=GRAPH)
    assert sources(results) == ["Corpus Rerirova", "a.txt [Rerirova]"] + sources(plain)
    assert results[2:] == plain
    corpus, document = results[0], results[1]
    top_keys = ["content", "source", "page_number", "chunk_index", "total_chunks", "timestamp", "modification_date",
                "metadata"]
    assert list(corpus) == top_keys and list(document) == top_keys
    # No query terms: the corpus context scores 10, the document context 5 (same file).
    assert corpus["metadata"]["final_score"] == 0.88 + 0.005 * 10
    assert corpus["metadata"]["is_rerirova_corpus_result"] is True
    assert corpus["metadata"]["rerirova_path"] == str(root / "corpus" / "latest" / "result.json")
    assert corpus["content"].startswith("Rerirova 코퍼스 지식: 전체 문서 집합\n- 문서 수: 1\n")
    assert document["metadata"]["final_score"] == 0.78 + 0.01 * 5  # 0.8300000000000001, not rounded
    assert document["metadata"]["rerirova_job_id"] == "job-a"
    assert document["metadata"]["user_id"] == "u1"
    assert "is_rerirova_corpus_result" not in document["metadata"]
    lines = log_lines(capfd)
    n = len(plain)
    assert f"INFO: 🧩 Rerirova 검색 후보 주입: 2개 (코퍼스 1개, 기존 결과 {n}개 → 최종 {n + 2}개)" in lines
    assert not [l for l in lines if "WARNING" in l]


def test_switch_off_or_plain_mode_changes_nothing(hits, docs_root, monkeypatch):
    write_artifacts(docs_root)
    plain = search(hits)
    assert search(hits, temp_settings={"search_mode": "vector+rerirova", "enable_rerirova": "no"}) == plain
    monkeypatch.setenv("RAG_ENABLE_RERIROVA", "false")
    assert search(hits, temp_settings=GRAPH) == plain


@pytest.mark.parametrize("case", ["refused user", "missing root", "broken corpus"])
def test_graph_failures_never_fail_the_search(hits, docs_root, capfd, case):
    root = write_artifacts(docs_root)
    plain = search(hits)
    capfd.readouterr()
    if case == "refused user":
        results = search(hits, user="../u1", temp_settings=GRAPH)
        assert sources(results) == sources(plain)
        warnings = [l for l in log_lines(capfd) if "WARNING" in l]
        names = {r["metadata"]["source"].rsplit("/", 1)[-1] for r in plain}
        assert len(warnings) == 1 + len(names)  # the corpus lookup and one per document name
    elif case == "missing root":
        assert search(hits, user="u2", temp_settings=GRAPH) == [dict(r) for r in plain]
        assert not [l for l in log_lines(capfd) if "WARNING" in l]
    else:
        (root / "corpus" / "latest" / "result.json").write_text('{"graph": {"nodes": ["plain"]}}', encoding="utf-8")
        results = search(hits, temp_settings=GRAPH)
        assert sources(results) == ["a.txt [Rerirova]"] + sources(plain)
        warnings = [l for l in log_lines(capfd) if "WARNING" in l]
        assert len(warnings) == 1 and warnings[0].startswith("INFO: WARNING: Rerirova 코퍼스 컨텍스트 로드 실패: ")


def test_optimisation_cut_keeps_the_injected_items(hits, docs_root, capfd):
    write_artifacts(docs_root)
    results = search(hits, temp_settings=GRAPH, optimization_settings={"optimization_mode": True, "max_results": 2})
    assert sources(results) == ["Corpus Rerirova", "a.txt [Rerirova]"]
    assert "INFO: 🚀 최적화 모드: 최종 결과 2개로 제한" in log_lines(capfd)


SOLAR = """# Solar battery storage for homes

A solar battery storage system keeps the energy that rooftop panels produce during the day, so the household can use it
in the evening. Battery storage capacity is sized from the evening load and the daily solar yield.
"""

MINUTES = """# 분기 회의록

회의에서는 다음 분기의 채용 계획과 사무실 이전 일정을 논의했다. 담당자는 예산안을 정리하여 다음 주까지 공유한다.
"""


def sample_documents(tmp_path):
    """The repository's sample documents when present, else two small ones of the same kind."""
    samples = pathlib.Path(ROOT) / "samples" / "documents"
    if (samples / "solar_battery_storage.txt").is_file():
        return samples
    folder = tmp_path / "samples"
    folder.mkdir()
    (folder / "solar_battery_storage.txt").write_text(SOLAR, encoding="utf-8")
    (folder / "minutes.md").write_text(MINUTES, encoding="utf-8")
    return folder


def test_end_to_end_over_ingested_documents(child, tmp_path):
    docs = tmp_path / "e2e-docs"
    owner = docs / "u1"
    shutil.copytree(sample_documents(tmp_path), owner)
    names = sorted(p.name for p in owner.iterdir() if p.is_file())
    fixtures_tool.write_tree(str(user_root(docs)), jobs=2 * len(names), nodes=6, edges=5, files=names,
                             corpus=True, report=True)
    corpus = user_root(docs) / "corpus" / "latest" / "result.json"
    corpus.write_text(json.dumps({"graph": {"source_documents": names, "nodes": [
        {"id": "E1", "label": "Solar battery", "weight": float("nan")}, {"id": "E2", "label": "Evening load"}],
        "edges": [{"source": "E1", "target": "E2", "relation": "sized from"}]}}), encoding="utf-8")
    results, lines = child(f'''
        stored = [proc.process_document(os.path.join({str(owner)!r}, n))["status"] for n in {names!r}]
        question = "How is solar battery storage sized?"
        plain = run(proc.search(question, "u1"))
        graph = run(proc.search(question, "u1", temp_settings={{"search_mode": "graph"}}))
        emit({{"stored": stored, "plain": plain, "graph": graph}})
    ''', env={"RAG_DOCS_PATH": str(docs)})
    assert "success" in results["stored"], lines
    plain, graph = results["plain"], results["graph"]
    assert plain and os.path.basename(plain[0]["metadata"]["source"]) == "solar_battery_storage.txt", lines
    assert graph[0]["source"] == "Corpus Rerirova"
    assert graph[0]["metadata"]["final_score"] >= 0.93
    assert graph[1]["source"] == "solar_battery_storage.txt [Rerirova]"
    assert graph[1]["content"].startswith("Rerirova 지식: solar_battery_storage.txt\n")
    injected = [r for r in graph if r["metadata"].get("is_rerirova_result")]
    assert graph[:len(injected)] == injected
    assert graph[len(injected):] == plain
    assert any(l.startswith("INFO: 🧩 Rerirova 검색 후보 주입: ") for l in lines)
