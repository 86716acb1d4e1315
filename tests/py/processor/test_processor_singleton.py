"""DocumentProcessor: one Python object per process, its settings snapshot and reload."""
import json

PRINT_STATE = """
import json, plugins.rag.docmill as d
p = d.DocumentProcessor()
fields = ["chunk_size", "chunk_overlap", "keyword_precision_threshold", "semantic_relevance_threshold",
          "content_quality_threshold", "recency_threshold", "user_id", "process_text_only", "embedding_model",
          "detect_column_type", "semantic_chunker", "semantic_chunker_model", "force_pdf_conversion",
          "min_file_size_kb", "min_resolution", "max_aspect_ratio", "max_color_ratio"]
state = {f: [getattr(p, f), type(getattr(p, f)).__name__] for f in fields}
state["weights"] = [[k, v, type(v).__name__] for k, v in p.weights.items()]
state["hwp_stats"] = list(dict(p.hwp_stats).items())
state["none_fields"] = [p.libreoffice_manager, p.image_embedding_model, hasattr(p, "model")]
state["flags"] = [d.DocumentProcessor._initialized, p._initializing]
print("STATE", json.dumps(state))
"""


def state_of(py_child, env=None):
    out = py_child(PRINT_STATE, env=env).stdout
    line = [l for l in out.splitlines() if l.startswith("STATE ")][0]
    return json.loads(line[6:])


def test_defaults(py_child):
    s = state_of(py_child)
    assert s["chunk_size"] == [1000, "int"] and s["chunk_overlap"] == [200, "int"]
    assert [s[k] for k in ("keyword_precision_threshold", "semantic_relevance_threshold", "content_quality_threshold",
                           "recency_threshold")] == [[0.1, "float"], [0.15, "float"], [0.3, "float"], [0.0, "float"]]
    assert s["user_id"] == ["", "str"] and s["process_text_only"] == [False, "bool"]
    assert s["embedding_model"] == ["nlpai-lab/KURE-v1", "str"]
    assert s["detect_column_type"] == [False, "bool"] and s["semantic_chunker"] == [False, "bool"]
    assert s["semantic_chunker_model"] == ["snunlp/KR-SBERT-V40K-klueNLI-augSTS", "str"]
    assert s["force_pdf_conversion"] == [False, "bool"]
    assert [s[k] for k in ("min_file_size_kb", "min_resolution", "max_aspect_ratio", "max_color_ratio")] == [
        [2, "int"], [100, "int"], [20.0, "float"], [0.98, "float"]]
    assert s["weights"] == [
        ["keyword_precision", "0.35", "str"], ["semantic_relevance", "0.35", "str"], ["content_quality", "0.2", "str"],
        ["recency", "0.1", "str"], ["exact_match", 0.4, "float"], ["partial_match", 0.2, "float"],
        ["similarity", 0.12, "float"], ["structure", 0.04, "float"], ["content", 0.04, "float"],
        ["length", 0.05, "float"], ["keyword_quality", 0.35, "float"], ["relevance", 0.35, "float"],
        ["date", 0.1, "float"]]
    assert s["hwp_stats"] == [["total_processed", 0], ["hwp2txt_success", 0], ["pdf_conversion_success", 0],
                              ["hwp2html_success", 0], ["failed", 0]]
    assert s["none_fields"] == [None, None, False]
    assert s["flags"] == [True, False]


def test_chunk_sizes_by_strategy(py_child, write_conf):
    page = state_of(py_child, {"RAG_MODE": "normal", "RAG_CHUNK_SIZE": "500", "RAG_CHUNK_OVERLAP": "50"})
    assert (page["chunk_size"], page["chunk_overlap"]) == ([3000, "int"], [200, "int"])
    semantic = state_of(py_child, {"RAG_CHUNKING_STRATEGY": "semantic", "RAG_CHUNK_SIZE": "500"})
    assert semantic["chunk_size"] == [500, "int"] and semantic["semantic_chunker"] == [True, "bool"]
    write_conf('export RAG_KEYWORD_PRECISION_WEIGHT="0.5"\nexport RAG_FORCE_PDF_CONVERSION="yes"\n')
    conf = state_of(py_child, {"RAG_EXACT_MATCH_WEIGHT": "0.9", "EXACT_MATCH_WEIGHT": "0.9"})
    assert conf["weights"][0] == ["keyword_precision", "0.5", "str"]
    assert conf["weights"][4] == ["exact_match", 0.4, "float"]
    assert conf["force_pdf_conversion"] == ["yes", "str"]


def test_one_object_whose_state_survives(py_child):
    out = py_child("""
        import os, threading, plugins.rag.docmill as d
        P = d.DocumentProcessor
        assert P._instance is None and not P._initialized
        first = P.get_instance()          # makes and initialises it
        assert P._initialized and P._instance is first
        first.redis_client = "host client"
        first.hwp_stats["failed"] += 2
        first.weights = {"keyword_precision": 1.0}
        first.libreoffice_manager = "converter"
        os.environ["RAG_CHUNK_SIZE"] = "777"  # not picked up by later requests
        objs = []
        ts = [threading.Thread(target=lambda: objs.append(P())) for _ in range(8)]
        [t.start() for t in ts]; [t.join() for t in ts]
        assert all(o is first for o in objs) and P.get_instance() is first
        assert first.redis_client == "host client" and first.libreoffice_manager == "converter"
        assert first.hwp_stats["failed"] == 2 and first.weights == {"keyword_precision": 1.0}
        assert first.chunk_size == 1000
        try:
            P(1)
        except TypeError as e:
            print("refused:", e)
        print("ok")
    """).stdout
    assert "refused: DocumentProcessor() takes no arguments" in out and out.strip().endswith("ok")


def test_failed_initialisation_is_retried(py_child):
    out = py_child("""
        import os, plugins.rag.docmill as d
        P = d.DocumentProcessor
        os.environ["RAG_CHUNK_SIZE"] = "abc"
        try:
            P()
        except ValueError as e:
            print("raised", type(e).__name__)
        inst = P.get_instance()           # handed out as it is, not initialised
        print(P._initialized, inst._initializing, inst.libreoffice_manager, hasattr(inst, "chunk_size"))
        os.environ["RAG_CHUNK_SIZE"] = "640"
        again = P()
        print(again is inst, P._initialized, inst._initializing, inst.chunk_size)
    """).stdout.splitlines()
    assert out[-3:] == ["raised ValueError", "False True None False", "True True False 640"]


RELOAD = """
import os, plugins.rag.docmill as d
from plugins.rag.docmill import _core
made = []
def fake_getter(settings, logger, force_cpu=False):
    made.append((settings["chunking_strategy"], logger is d.logger, force_cpu))
    return "model-%d" % len(made)
_core.get_embedding_model = fake_getter
p = d.DocumentProcessor()
p.hwp_stats["total_processed"] = 4
p.weights = {"length": 0.5}
p.process_text_only = "false"       # as ingestion overwrites it from a call's settings
p.min_resolution = 1
os.environ["RAG_MODE"] = "normal"
print("--reload 1")
p.reload_settings()
print("--reload 2")
p.reload_settings()
print("RESULT", p.model, made, p.chunk_size, p.process_text_only, p.min_resolution, dict(p.hwp_stats)["total_processed"],
      p.weights, p.settings["rag_mode"])
"""


def test_reload_settings(py_child):
    lines = py_child(RELOAD).stdout.splitlines()
    logged = [l.split("] INFO: ", 1)[1] for l in lines if "] INFO: " in l]
    assert logged == ["[동적 설정 재로드] 임베딩 모델 재초기화", "[동적 설정 재로드] process_text_only = False",
                      "[동적 설정 재로드] process_text_only = False"]
    assert lines.index("--reload 1") < lines.index("--reload 2")
    result = [l for l in lines if l.startswith("RESULT")][0]
    assert result == "RESULT model-1 [('page', True, False)] 3000 False 100 4 {'length': 0.5} normal"
