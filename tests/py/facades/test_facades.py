"""The processor facades, the factory, the utilities and the deprecation
wrappers: in this process where the processors are stand-ins, and in a fresh
interpreter where they are the real ones (a database, the model server)."""
import asyncio
import inspect
import json
import os
import textwrap
import threading
import warnings

import pytest

from ingest.conftest import ingest_runner, MODEL_REPO  # noqa: F401
from knowledge_graph.conftest import graph_session_db, graph_db, run_graph, llm  # noqa: F401
from knowledge_graph.graphrag_tools import child_code
import dbtools
import modeltools
from shared_fixtures import redis_server  # noqa: F401


# ---- in this process ------------------------------------------------------------------

def test_validate_file_path(docmill, tmp_path):
    target = tmp_path / "a.txt"
    target.write_text("x")
    (tmp_path / "link").symlink_to(target)
    (tmp_path / "dangling").symlink_to(tmp_path / "gone")
    check = docmill.DocumentProcessingUtils.validate_file_path
    cases = {"": False, str(tmp_path): False, str(target): True, str(tmp_path / "link"): True,
             str(tmp_path / "dangling"): False, str(target) + "\x00x": False, "x" * 5000: False}
    assert {path: check(path) for path in cases} == cases
    assert docmill.DocumentProcessingUtils().validate_file_path(file_path=str(target)) is True
    for bad in (None, target):
        with pytest.raises(TypeError, match="file_path"):
            check(bad)


def test_argument_refusals_are_plain_and_silent(docmill, core, lines, monkeypatch):
    asked = []
    monkeypatch.setattr(core, "DocumentProcessor", type("P", (), {"get_instance": lambda: asked.append(1)}))
    refusals = [
        (lambda: docmill.DocumentProcessingUtils.process_with_standard_processor(None), "file_path", "NoneType"),
        (lambda: docmill.StandardDocumentProcessor().process_standard_document(None), "file_path", "NoneType"),
        (lambda: docmill.GraphRAGDocumentProcessor().process_with_knowledge_graph([]), "doc_data", "list"),
        (lambda: docmill.GraphRAGDocumentProcessor().extract_entities(None), "content", "NoneType"),
        (lambda: docmill.StandardDocumentProcessor().extract_text_content(b"x"), "file_path", "bytes"),
    ]
    for call, param, kind in refusals:
        with pytest.raises(TypeError) as raised:
            call()
        assert type(raised.value) is TypeError and f"'{param}'" in str(raised.value) and kind in str(raised.value)
        assert "처리 실패" not in str(raised.value)
    assert asked == [] and lines.take() == []


def test_placeholders_and_factory(docmill, core, lines, monkeypatch):
    reads = []
    monkeypatch.setattr(core, "get_rag_settings", lambda: reads.append(1) or {"read": len(reads)})
    f = docmill.ProcessorFactory
    a, b = f.create_standard_processor(), f.create_standard_processor()
    assert a is not b and (a.config, b.config) == ({}, {}) and (a.settings, b.settings) == ({"read": 1}, {"read": 2})
    g = f.create_graphrag_processor(depth=2, name="x")
    assert type(g) is docmill.GraphRAGDocumentProcessor and g.config == {"depth": 2, "name": "x"}
    assert not hasattr(g, "settings")
    for positional in (f.create_standard_processor, f.create_graphrag_processor, docmill.StandardDocumentProcessor):
        with pytest.raises(TypeError):
            positional({"a": 1})
    assert a.extract_text_content("/x") is None
    assert a.create_document_chunks("본문") is None and a.create_document_chunks("본문", strategy=[1]) is None
    assert g.extract_entities("본문") is None and g.extract_relationships("본문") is None
    assert lines.take() == [] and len(reads) == 2


class Recorder:
    """A document processor stand-in: records each process_document call."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def process_document(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.fixture
def stand_in(core, monkeypatch):
    def install(answer):
        rec = Recorder(answer)
        monkeypatch.setattr(core, "DocumentProcessor", type("P", (), {"get_instance": staticmethod(lambda: rec)}))
        return rec
    return install


def test_standard_facade_forwards_and_wraps(docmill, lines, stand_in):
    rec = stand_in({"status": "error", "message": "실패했지만 결과"})
    f = docmill.StandardDocumentProcessor()
    assert f.process_standard_document("/d/a.txt") == {"status": "error", "message": "실패했지만 결과"}
    settings = {"chunk_size": 10}
    f.process_standard_document("/d/b.txt", "u1", temp_settings=settings)
    assert rec.calls == [(("/d/a.txt", None), {}), (("/d/b.txt", "u1"), {"temp_settings": settings})]
    assert rec.calls[1][1]["temp_settings"] is settings
    assert lines.take() == [("INFO", "StandardDocumentProcessor.process_standard_document 완료: /d/a.txt"),
                            ("INFO", "StandardDocumentProcessor.process_standard_document 완료: /d/b.txt")]
    rec.answer = KeyError("없음")
    with pytest.raises(Exception) as raised:
        docmill.DocumentProcessingUtils.process_with_standard_processor("/d/c.txt")
    assert type(raised.value) is Exception
    assert str(raised.value) == "DocumentProcessingUtils 처리 실패: StandardDocumentProcessor 처리 실패: '없음'"
    rec.answer = ["not", "a", "map"]
    with pytest.raises(Exception) as raised:
        docmill.DocumentProcessingUtils.process_with_standard_processor("/d/c.txt")
    assert str(raised.value).startswith("DocumentProcessingUtils 처리 실패: ") and "list" in str(raised.value)
    assert lines.take() == [("INFO", "StandardDocumentProcessor.process_standard_document 완료: /d/c.txt"),
                            ("INFO", "DocumentProcessingUtils.process_with_standard_processor 완료: /d/c.txt")]
    rec.answer = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        docmill.DocumentProcessingUtils.process_with_standard_processor("/d/c.txt")


def here():
    """The line after the caller's current one."""
    return inspect.currentframe().f_back.f_lineno + 1


WARN_TEXTS = {
    "get_instance": "DocumentProcessor is deprecated, use ProcessorFactory.create_standard_processor() instead",
    "function": "Global process_document is deprecated, use "
                "DocumentProcessingUtils.process_with_standard_processor instead",
    "graph": "GraphRAGProcessor is deprecated, use ProcessorFactory.create_graphrag_processor() instead",
    "graph_process": "GraphRAGProcessor.process_document is deprecated, use "
                     "GraphRAGDocumentProcessor.process_with_knowledge_graph instead",
}


def one_warning(warned, text, line):
    assert [(w.category, str(w.message), w.filename, w.lineno) for w in warned] == [
        (DeprecationWarning, text, __file__, line)]
    warned.clear()


def test_processor_wrapper(docmill, warned):
    asked = []

    class Original:
        answer = None

        @classmethod
        def get_instance(cls):
            asked.append(1)
            return cls.answer

    w = docmill.DeprecatedDocumentProcessorWrapper(Original)
    assert warned == [] and (w._original_class, w._instance) == (Original, None)
    for _ in range(2):
        line = here()
        assert w.get_instance() is None
        one_warning(warned, WARN_TEXTS["get_instance"], line)
    Original.answer = object()
    first = w.get_instance()
    Original.answer = object()
    assert w.get_instance() is first and len(asked) == 3
    warned.clear()
    other = docmill.DeprecatedDocumentProcessorWrapper(Original)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            other.get_instance()
    assert other._instance is None and len(asked) == 3


def test_process_document_deprecated_forwards_to_the_module_function(docmill, core, warned, monkeypatch):
    seen = []
    monkeypatch.setattr(core, "process_document", lambda p, f: seen.append((p, f)) or "forwarded", raising=False)
    line = here()
    assert docmill.process_document_deprecated("proc", file_path="/a.txt") == "forwarded"
    one_warning(warned, WARN_TEXTS["function"], line)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            docmill.process_document_deprecated("proc", "/b.txt")
    assert seen == [("proc", "/a.txt")]


def test_process_document_deprecated_with_the_real_module_function(docmill, core, warned):
    """Needs the module function process_document of the library maintenance."""
    if not hasattr(core, "process_document"):
        pytest.skip("the module function process_document is not registered yet")
    rec = Recorder({"status": "success"})
    assert docmill.process_document_deprecated(rec, "/a.txt") == {"status": "success"}
    assert rec.calls == [(("/a.txt",), {})]
    rec.answer = OSError("읽기 실패")
    with pytest.raises(OSError) as raised:
        docmill.process_document_deprecated(rec, "/a.txt")
    assert raised.value is rec.answer


class ForeignGraph:
    """A host's GraphRAGProcessor: process_document is a coroutine."""
    made = 0

    def __init__(self):
        ForeignGraph.made += 1

    async def process_document(self, doc_data, user_id=None):
        await asyncio.sleep(0)
        return {"status": "success", "filename": doc_data.get("filename", "unknown"), "loop": id(
            asyncio.get_running_loop())}


def test_graph_wrapper_without_and_with_a_foreign_processor(docmill, core, warned, monkeypatch):
    monkeypatch.delattr(core, "GraphRAGProcessor")
    line = here()
    w = docmill.DeprecatedGraphRAGProcessorWrapper()
    one_warning(warned, WARN_TEXTS["graph"], line)
    assert w._original_processor is None
    with pytest.raises(TypeError, match="doc_data"):
        w.process_document(None)
    assert warned == []
    line = here() + 1
    with pytest.raises(NotImplementedError, match="^GraphRAGProcessor is not available$"):
        w.process_document({})
    one_warning(warned, WARN_TEXTS["graph_process"], line)

    monkeypatch.setattr(core, "GraphRAGProcessor", ForeignGraph, raising=False)
    w = docmill.DeprecatedGraphRAGProcessorWrapper()
    assert isinstance(w._original_processor, ForeignGraph)
    assert w.process_document({"filename": "a.txt"})["filename"] == "a.txt"
    # From a plain thread too, each call on a loop of its own.
    box = []
    t = threading.Thread(target=lambda: box.append(w.process_document({"filename": "b.txt"})))
    t.start()
    t.join()
    assert box[0]["filename"] == "b.txt"

    async def inside_a_loop():
        with pytest.raises(RuntimeError, match="event loop"):
            w.process_document({"filename": "c.txt"})
        with pytest.raises(RuntimeError, match="event loop"):
            docmill.GraphRAGDocumentProcessor().process_with_knowledge_graph({"filename": "c.txt"})
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # the refused coroutine is closed, never left pending
        asyncio.run(inside_a_loop())
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        made = ForeignGraph.made
        with pytest.raises(DeprecationWarning):
            docmill.DeprecatedGraphRAGProcessorWrapper()
        assert ForeignGraph.made == made


# ---- real processors, in a fresh interpreter -------------------------------------------

STD_LINES = """
import logging
class _Lines(logging.Handler):
    def emit(self, record):
        print("STD:" + record.levelname + ":" + record.getMessage(), flush=True)
_std = logging.getLogger("plugins.rag.docmill")
_std.addHandler(_Lines()); _std.setLevel(logging.DEBUG)
"""


def std_lines(stdout):
    return [line[4:] for line in stdout.splitlines() if line.startswith("STD:")]


@pytest.fixture(scope="module")
def facade_db():
    yield from dbtools.session_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM, prefix="docmill_fc_")


@pytest.fixture(scope="module")
def generated_models(tmp_path_factory):
    return modeltools.generate_models(tmp_path_factory.mktemp("facade-models"))


def test_standard_facade_and_utility_on_the_database(py_child, temp_home, tmp_path, facade_db, redis_server,
                                                     generated_models):
    ingest = ingest_runner(py_child, temp_home, tmp_path, facade_db, redis_server, generated_models)
    doc = ingest.docs / "회의록.txt"
    doc.write_text("분기 매출 보고서입니다. 시장 성장과 고객 계획을 다룹니다.\n\n" * 3, encoding="utf-8")
    results = ingest.run(STD_LINES + textwrap.dedent(f"""
        path = {str(doc)!r}
        out(d.StandardDocumentProcessor().process_standard_document(path, "u1"))
        out(d.DocumentProcessingUtils.process_with_standard_processor(path, user_id="u2"))
        try:
            d.DocumentProcessingUtils.process_with_standard_processor(path, bogus=1)
        except Exception as e:
            out([type(e).__name__, str(e)])
    """))
    first, second, refused = results
    assert first["status"] == "success" and second["status"] == "success", results
    assert refused[0] == "Exception"
    assert refused[1].startswith("DocumentProcessingUtils 처리 실패: StandardDocumentProcessor 처리 실패: ")
    assert "bogus" in refused[1]
    assert std_lines(ingest.stdout) == [
        f"INFO:StandardDocumentProcessor.process_standard_document 완료: {doc}",
        f"INFO:StandardDocumentProcessor.process_standard_document 완료: {doc}",
        f"INFO:DocumentProcessingUtils.process_with_standard_processor 완료: {doc}"]
    owners = sorted({r["user_id"] for r in ingest.rows()})
    assert owners == ["u1", "u2"]


AB = json.dumps({"entities": [{"name": "A", "type": "t"}, {"name": "B", "type": "t"}],
                 "relationships": [{"source": "A", "target": "B", "weight": 0.9}]})


def test_knowledge_graph_facade_from_a_thread_and_from_inside_a_loop(graph_db, run_graph, llm):
    llm.rules = [("A는 B", AB)]
    run = run_graph(STD_LINES + child_code("""
        import asyncio, threading
        f = d.ProcessorFactory.create_graphrag_processor()
        doc = {"content": "A는 B를 소유한다.", "filename": "a.txt"}
        box = []
        t = threading.Thread(target=lambda: box.append(f.process_with_knowledge_graph(doc)))
        t.start(); t.join(60)
        out(box)
        async def main():
            ticks = []
            async def ticker():
                ticks.append(1)
            task = asyncio.ensure_future(ticker())
            r = f.process_with_knowledge_graph(dict(doc, filename="b.txt"))
            await task
            return r, ticks
        r, ticks = asyncio.run(main())
        out([r, ticks])
        w = d.DeprecatedGraphRAGProcessorWrapper()
        out(w.process_document(dict(doc, filename="c.txt"))["status"])
        out(sql("SELECT count(*) FROM graph_entities"))
    """, overrides={"enable_graphrag": True}))
    threaded, (in_loop, ticks), wrapped, rows = run.results
    for result, name in ((threaded[0], "a.txt"), (in_loop, "b.txt")):
        assert result["filename"] == name and result["chunks_processed"] == 1
        assert [e["name"] for e in result["entities"]] == ["A", "B"], result
    assert wrapped == threaded[0]["status"] and ticks == [1]
    assert len(llm.requests) == 3
    assert rows == [[0]]  # no owner was passed: nothing written
    lines = run.lines()
    assert "ERROR: [GraphRAG] user_id가 설정되지 않았습니다: None" in lines
    std = std_lines(run.stdout)
    assert std == ["INFO:GraphRAGDocumentProcessor.process_with_knowledge_graph 완료"] * 2
    # The completion line follows the processing's own lines.
    order = [l.startswith("STD:") for l in run.stdout.splitlines() if "STD:" in l or "Graph 추출 완료" in l]
    assert order[:3] == [False, False, True] and order[3:6] == [False, False, True]


def test_knowledge_graph_facade_wraps_a_failed_first_initialisation(run_graph):
    run = run_graph(child_code("""
        def broken():
            raise RuntimeError("설정 읽기 실패")
        _core.get_rag_settings = broken
        try:
            d.GraphRAGDocumentProcessor().process_with_knowledge_graph({"content": "x"})
        except Exception as e:
            out([type(e).__name__, str(e)])
    """), check_idle=False)
    assert run.results == [["Exception", "GraphRAGDocumentProcessor 처리 실패: 설정 읽기 실패"]]


def test_knowledge_graph_facade_returns_a_reported_failure(run_graph, llm):
    llm.push(AB)
    run = run_graph(STD_LINES + child_code("""
        out(d.GraphRAGDocumentProcessor().process_with_knowledge_graph({"file_path": "/d/x.pdf", "content": "A와 B"}))
    """), check_idle=False)
    # No store to detect communities in: the processing reports it, the facade hands it back.
    assert run.results == [{"status": "error", "filename": "unknown",
                            "error": "'NoneType' object has no attribute 'detect_communities'"}]
    assert std_lines(run.stdout) == ["INFO:GraphRAGDocumentProcessor.process_with_knowledge_graph 완료"]
