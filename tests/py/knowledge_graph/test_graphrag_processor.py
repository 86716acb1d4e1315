"""GraphRAGProcessor: one initialised object per process, its configuration,
the shared text model and _generate_embeddings."""
import pytest

import modeltools
from knowledge_graph.graphrag_tools import child_code

DONE = "INFO: [GraphRAG] GraphRAGProcessor 초기화 완료"
OFF = "INFO: [GraphRAG] GraphRAG 비활성화"
ON = "INFO: [GraphRAG] GraphRAG 활성화 - KnowledgeGraph 초기화"
SCHEMA_OK = "INFO: [GraphRAG] 지식 그래프 스키마 검증 완료"


def test_one_object_initialised_once(run_graph):
    run = run_graph(child_code("""
        import sys, threading, time
        P = d.GraphRAGProcessor
        out([P._instance is None, P._initialized])
        # A slow settings read: eight constructions arrive while the first initialises.
        slow = _core.get_rag_settings
        def slow_settings():
            time.sleep(0.3)
            return slow()
        _core.get_rag_settings = slow_settings
        seen = []
        def construct():
            p = P()
            seen.append((id(p), hasattr(p, "embeddings"), p._initializing))
        ts = [threading.Thread(target=construct) for _ in range(8)]
        [t.start() for t in ts]; [t.join() for t in ts]
        first = P()
        out([len(settings_reads), len(set(s[0] for s in seen)), all(s[1] and not s[2] for s in seen),
             P._instance is first, P._initialized, id(first) == seen[0][0]])
        first.host_note = "kept"
        sys.stdout.flush(); print("--- second", flush=True)
        again = P({"RAG_GRAPHRAG_ENTITY_TYPES": "x", "RAG_GRAPHRAG_MAX_GLEANINGS": "9"})
        print("--- end", flush=True)
        out([again is first, again.host_note, again.entity_types, again.max_gleanings, len(settings_reads),
             sorted(again.config)])
    """), check_idle=False)
    assert run.results[0] == [True, False]
    assert run.results[1] == [1, 1, True, True, True, True]
    assert run.results[2] == [True, "kept", ["organization", "person", "geo", "technology", "product"], 1, 1,
                              ["RAG_GRAPHRAG_COMMUNITY_DETECTION", "RAG_GRAPHRAG_ENTITY_TYPES",
                               "RAG_GRAPHRAG_MAX_GLEANINGS"]]
    between = run.stdout.split("--- second\n", 1)[1].split("--- end\n", 1)[0]
    assert between == ""
    assert run.lines().count(DONE) == 1


def test_failed_initialisation_is_retried_and_reaches_its_waiters(run_graph):
    run = run_graph(child_code("""
        import threading, time
        P = d.GraphRAGProcessor
        real = _core.get_rag_settings
        fail = [True]
        def flaky():
            time.sleep(0.3)
            if fail[0]:
                fail[0] = False
                raise RuntimeError("설정 읽기 실패")
            return real()
        _core.get_rag_settings = flaky
        errors = []
        def construct():
            try:
                P()
                errors.append(None)
            except RuntimeError as e:
                errors.append(str(e))
        ts = [threading.Thread(target=construct) for _ in range(4)]
        [t.start() for t in ts]; [t.join() for t in ts]
        inst = P._instance
        out([errors, P._initialized, inst._initializing, hasattr(inst, "logger"), hasattr(inst, "config")])
        p = P()
        out([p is inst, P._initialized, p._initializing, p.entity_types[:1], p.chunk_size])
    """), check_idle=False)
    assert run.results[0] == [["설정 읽기 실패"] * 4, False, False, False, False]
    assert run.results[1] == [True, True, False, ["organization"], 1000]


STATE = """
p = d.GraphRAGProcessor({config})
kg = p.knowledge_graph
out({{"kg": type(kg).__name__, "types": p.entity_types, "gleanings": p.max_gleanings,
      "community": p.community_detection, "chunks": [p.chunk_size, p.chunk_overlap], "model": p.embedding_model,
      "embeddings": type(p.embeddings).__name__, "graphs": p.document_graphs,
      "config_kept": p.config is given if given is not None else sorted(p.config)}})
"""

CONFIG_CASES = [
    # (what, settings overrides, config, expected fields, lines present, lines absent)
    ("switch True", {"enable_graphrag": True}, None, {"kg": "KnowledgeGraph"}, [ON, SCHEMA_OK], [OFF]),
    ("switch text TRUE", {"enable_graphrag": "TRUE"}, None, {"kg": "KnowledgeGraph"}, [ON, SCHEMA_OK], []),
    ("switch yes", {"enable_graphrag": "yes"}, None, {"kg": "NoneType", "embeddings": "FakeModel"}, [OFF],
     [ON, SCHEMA_OK]),
    ("switch 1", {"enable_graphrag": "1"}, None, {"kg": "NoneType"}, [OFF], [SCHEMA_OK]),
    ("switch on", {"enable_graphrag": "on"}, None, {"kg": "NoneType"}, [OFF], [SCHEMA_OK]),
    ("default map", {}, None,
     {"types": ["organization", "person", "geo", "technology", "product"], "gleanings": 1, "community": True,
      "config_kept": ["RAG_GRAPHRAG_COMMUNITY_DETECTION", "RAG_GRAPHRAG_ENTITY_TYPES",
                      "RAG_GRAPHRAG_MAX_GLEANINGS"]}, [OFF], []),
    ("empty map", {}, {}, {"types": ["organization", "person", "geo", "technology", "product"], "gleanings": 1,
                           "community": True, "config_kept": True}, [], []),
    ("blank kept", {}, {"RAG_GRAPHRAG_ENTITY_TYPES": "organization, person,,x"},
     {"types": ["organization", " person", "", "x"]}, [], []),
    ("empty types", {}, {"RAG_GRAPHRAG_ENTITY_TYPES": ""}, {"types": [""]}, [], []),
    ("community TRUE", {}, {"RAG_GRAPHRAG_COMMUNITY_DETECTION": "TRUE"}, {"community": True}, [], []),
    ("community false", {}, {"RAG_GRAPHRAG_COMMUNITY_DETECTION": "false"}, {"community": False}, [], []),
    ("community yes", {}, {"RAG_GRAPHRAG_COMMUNITY_DETECTION": "yes"}, {"community": False}, [], []),
    ("gleanings int() rules", {}, {"RAG_GRAPHRAG_MAX_GLEANINGS": " +1_0 "}, {"gleanings": 10}, [], []),
    ("settings give the rest", {"chunk_size": 640, "chunk_overlap": 32, "embedding_model": "m/x"},
     {"RAG_GRAPHRAG_ENTITY_TYPES": "a"}, {"chunks": [640, 32], "model": "m/x", "graphs": {}}, [], []),
]


@pytest.mark.parametrize("what,overrides,config,expected,present,absent", CONFIG_CASES,
                         ids=[c[0] for c in CONFIG_CASES])
def test_configuration(graph_db, run_graph, what, overrides, config, expected, present, absent):
    run = run_graph(child_code(f"given = {config!r}", STATE.format(config="given"), overrides=overrides))
    state = run.results[0]
    for key, value in expected.items():
        assert state[key] == value, key
    lines = run.lines()
    assert lines.count(DONE) == 1
    for line in present:
        assert line in lines
    for line in absent:
        assert line not in lines


def test_a_max_gleanings_that_is_no_whole_number_raises(run_graph):
    run = run_graph(child_code("""
        P = d.GraphRAGProcessor
        try:
            P({"RAG_GRAPHRAG_MAX_GLEANINGS": "1.5"})
        except ValueError as e:
            out(str(e))
        out([P._initialized, hasattr(P._instance, "entity_types")])
        out(P().max_gleanings)
    """), check_idle=False)
    assert run.results == ["invalid literal for int() with base 10: '1.5'", [False, False], 1]


MODEL_CASES = [
    # (what, code before the construction, expected [get_embedding_model calls, embeddings kind], line)
    ("module model reused", "_core.EMBEDDING_MODEL = FakeModel()", [[], "FakeModel"],
     "INFO: [GraphRAG] 기존 임베딩 모델 재사용: nlpai-lab/KURE-v1"),
    ("loaded here", "", [[["logger"]], "FakeModel"], "INFO: [GraphRAG] 기존 임베딩 모델 재사용: nlpai-lab/KURE-v1"),
    ("none to load", "loaded = None", [[["logger"]], "NoneType"], "ERROR: [GraphRAG] 임베딩 모델을 사용할 수 없음"),
    ("load fails", "loaded = RuntimeError('적재 실패')", [[["logger"]], "NoneType"],
     "INFO: [GraphRAG] 임베딩 모델 초기화 실패: 적재 실패"),
]


@pytest.mark.parametrize("what,before,expected,line", MODEL_CASES, ids=[c[0] for c in MODEL_CASES])
def test_shared_text_model(run_graph, what, before, expected, line):
    run = run_graph(child_code("""
        calls = []
        loaded = FakeModel()
        def getter(*args, **kwargs):
            calls.append(sorted(kwargs) + ["positional"] * len(args))
            assert kwargs.get("logger") is d.logger
            if isinstance(loaded, Exception):
                raise loaded
            _core.EMBEDDING_MODEL = loaded
            return loaded
        _core.get_embedding_model = getter
    """, before, """
        p = d.GraphRAGProcessor()
        out([calls, type(p.embeddings).__name__, p.embeddings is _core.EMBEDDING_MODEL])
        out([p._generate_embeddings("가나"), p._generate_embeddings(["a", "bcd"]), p._generate_embeddings(""),
             p._generate_embeddings([])])
    """, model=False), check_idle=False)
    assert run.results[0] == expected + [True]
    assert line in run.lines() and run.lines().count(DONE) == 1
    if expected[1] == "FakeModel":
        assert run.results[1] == [[[2.0, 1.0]], [[1.0, 1.0], [3.0, 1.0]], [], []]
    else:
        assert run.results[1] == [[], [], [], []]


@pytest.fixture(scope="session")
def generated_models(tmp_path_factory):
    return modeltools.generate_models(tmp_path_factory.mktemp("graphrag-models"))


def test_generate_embeddings_on_the_tiny_model(run_graph, temp_home, generated_models):
    modeltools.copy_model(generated_models, modeltools.TEST_MODEL_REPO, modeltools.home_cache(temp_home))
    run = run_graph(f"""
        import os
        os.environ["RAG_EMBEDDING_MODEL"] = "{modeltools.TEST_MODEL_REPO}"
        p = d.GraphRAGProcessor()
        one = p._generate_embeddings("한국어 문장입니다")
        two = p._generate_embeddings(["첫째", "둘째"])
        direct = p.embeddings.embed_documents(["첫째"])
        out([len(one), len(one[0]), len(two), two[0] == [float(x) for x in direct[0]],
             p._generate_embeddings(""), p._generate_embeddings([])])
        class Broken:
            def embed_documents(self, texts):
                raise RuntimeError("추론 실패")
        p.embeddings = Broken()
        out(p._generate_embeddings("x"))
    """, check_idle=False)
    assert run.results[0] == [1, 32, 2, True, [], []]
    assert run.results[1] == [] and "INFO: 임베딩 생성 실패: 추론 실패" in run.lines()
