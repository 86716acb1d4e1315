"""The fallback handlers' ladders, each walked with one context map through
all its stages and beyond: outcomes and their key order, the lines, the stage
flags left in the caller's map; the handlers that act (embedding model, CLIP
model, standard processing) with their services replaced or real."""
import shutil

import pytest

import modeltools
from dbtools import closed_port_url

BASIC = "sentence-transformers/all-MiniLM-L6-v2"


def info(text):
    return ("INFO", text)


def warn(text):
    return ("WARNING", text)


def error(text):
    return ("ERROR", text)


def owner(docmill, kind):
    return docmill.FallbackManager() if kind == "manager" else docmill.RAGFallbackStrategies()


# (owner, method, [(outcome items, lines after the entry line)] per call, entry line, final map)
LADDERS = [
    ("manager", "_handle_processing_fallback", [
        ([("status", "success"), ("fallback", "simple_text"), ("processing_mode", "basic")],
         [info("복잡한 처리에서 단순 텍스트 추출로 폴백")]),
        ([("status", "success"), ("fallback", "basic_chunking"), ("processing_mode", "minimal")],
         [info("기본 청킹 전략으로 폴백")]),
        ([("status", "fallback"), ("fallback", "minimal_metadata"), ("processing_mode", "emergency")],
         [warn("최소한의 메타데이터로 문서 처리")]),
    ], "문서 처리 폴백 전략 실행", {"simple_text_only": True, "chunking_strategy": "default"}),
    ("manager", "_handle_database_fallback", [
        ([("status", "retry"), ("fallback", "reconnect")], [info("데이터베이스 연결 재시도")]),
        ([("status", "fallback"), ("fallback", "local_cache"), ("mode", "offline")],
         [warn("데이터베이스 연결 실패, 로컬 캐시 모드로 전환")]),
    ], "데이터베이스 폴백 전략 실행", {"connection_retried": True}),
    ("rag", "_vector_search_fallback_strategy", [
        ([("status", "success"), ("fallback", "keyword_search"), ("search_mode", "text_only")],
         [info("벡터 검색에서 키워드 검색으로 폴백")]),
        ([("status", "success"), ("fallback", "simple_match"), ("search_mode", "basic")],
         [info("키워드 검색에서 단순 텍스트 매칭으로 폴백")]),
        ([("status", "fallback"), ("fallback", "cached_results"), ("search_mode", "offline")],
         [warn("모든 검색 방법 실패, 캐시된 결과 반환")]),
    ], "벡터 검색 폴백 전략 실행", {"keyword_fallback": True, "simple_text_match": True}),
    ("rag", "_semantic_search_fallback_strategy", [
        ([("status", "success"), ("fallback", "basic_embedding"), ("model", BASIC)],
         [info("고급 임베딩에서 기본 임베딩 모델로 폴백")]),
        ([("status", "success"), ("fallback", "tfidf_search"), ("search_algorithm", "tfidf")],
         [info("임베딩 기반에서 TF-IDF 기반 검색으로 폴백")]),
        ([("status", "fallback"), ("fallback", "keyword_matching"), ("search_algorithm", "keyword")],
         [warn("모든 의미 검색 실패, 단순 키워드 매칭 사용")]),
    ], "의미 검색 폴백 전략 실행", {"basic_embedding_model": True, "tfidf_search": True}),
    ("rag", "_chunking_fallback_strategy", [
        ([("status", "success"), ("fallback", "default_chunking"), ("chunk_strategy", "default")],
         [info("현재 청킹 전략에서 기본 청킹으로 폴백")]),
        ([("status", "success"), ("fallback", "fixed_size_chunking"), ("chunk_strategy", "fixed"), ("chunk_size", 500)],
         [info("기본 청킹에서 고정 크기 청킹으로 폴백")]),
        ([("status", "fallback"), ("fallback", "single_chunk"), ("chunk_strategy", "none")],
         [warn("모든 청킹 전략 실패, 전체 문서를 단일 청크로 처리")]),
    ], "청킹 폴백 전략 실행",
        {"chunking_strategy": "default", "fixed_size_chunking": True, "chunk_size": 500, "chunk_overlap": 50}),
    ("rag", "_question_extraction_fallback_strategy", [
        ([("status", "success"), ("fallback", "pattern_extraction"), ("extraction_mode", "pattern")],
         [info("AI 기반에서 패턴 기반 질문 추출로 폴백")]),
        ([("status", "fallback"), ("fallback", "no_question_extraction"), ("extraction_mode", "none")],
         [warn("질문 추출 실패, 일반 임베딩만 사용")]),
    ], "질문 추출 폴백 전략 실행", {"simple_pattern_extraction": True}),
    ("rag", "_metadata_extraction_fallback_strategy", [
        ([("status", "success"), ("fallback", "minimal_metadata"), ("metadata_level", "basic")],
         [info("고급 메타데이터에서 기본 메타데이터로 폴백")]),
        ([("status", "success"), ("fallback", "file_info_only"), ("metadata_level", "file")],
         [info("기본 메타데이터에서 파일 정보만 사용으로 폴백")]),
        ([("status", "fallback"), ("fallback", "no_metadata"), ("metadata_level", "none")],
         [warn("모든 메타데이터 추출 실패, 메타데이터 없이 처리")]),
    ], "메타데이터 추출 폴백 전략 실행", {"minimal_metadata": True, "file_info_only": True}),
]


@pytest.mark.parametrize("kind,method,calls,entry,final", LADDERS, ids=[c[1] for c in LADDERS])
def test_a_ladder_walked_to_its_end_and_beyond(docmill, lines, kind, method, calls, entry, final):
    handler = getattr(owner(docmill, kind), method)
    context = {}
    outcomes = []
    for n, (items, after) in enumerate(calls + [calls[-1]]):
        out = handler(KeyError(f"e{n}") if n % 2 else ValueError("v"), context)
        outcomes.append(out)
        assert list(out.items()) == items
        assert lines.take() == [info(entry)] + after
    assert context == final
    # Outcomes are the caller's: changing one changes neither the map nor the next answer.
    outcomes[-1]["status"] = "changed"
    assert handler(ValueError("again"), context) == dict(calls[-1][0])
    assert context == final


def test_processing_and_chunking_share_the_default_strategy_entry(docmill, lines):
    m, rag = docmill.FallbackManager(), docmill.RAGFallbackStrategies()
    context = {}
    m._handle_processing_fallback(ValueError(), context)
    assert m._handle_processing_fallback(ValueError(), context)["fallback"] == "basic_chunking"
    assert rag._chunking_fallback_strategy(ValueError(), context)["fallback"] == "fixed_size_chunking"
    fresh = {"chunking_strategy": "default"}
    assert m._handle_processing_fallback(ValueError(), fresh)["fallback"] == "simple_text"
    assert m._handle_processing_fallback(ValueError(), fresh)["fallback"] == "minimal_metadata"


class Unjudgeable:
    def __init__(self):
        self.error = RuntimeError("참거짓 판단 불가")

    def __bool__(self):
        raise self.error


# (flag value, counts as set)
TRUTH = [(False, False), (None, False), (0, False), ("", False), ([], False), ("false", True), (1, True),
         ([0], True)]


@pytest.mark.parametrize("value,is_set", TRUTH, ids=[repr(t[0]) for t in TRUTH])
def test_flags_read_in_pythons_sense_of_truth(docmill, value, is_set):
    rag = docmill.RAGFallbackStrategies()
    context = {"keyword_fallback": value}
    expected = "simple_match" if is_set else "keyword_search"
    assert rag._vector_search_fallback_strategy(ValueError(), context)["fallback"] == expected
    assert context["keyword_fallback"] is (value if is_set else True)


def test_a_flag_without_a_truth_value_fails_the_walk(docmill, lines):
    rag = docmill.RAGFallbackStrategies()
    flag = Unjudgeable()
    context = {"keyword_fallback": flag}
    with pytest.raises(RuntimeError) as raised:
        rag._vector_search_fallback_strategy(ValueError(), context)
    assert raised.value is flag.error
    assert lines.take() == [info("벡터 검색 폴백 전략 실행"), error("벡터 검색 폴백 전략 실패: 참거짓 판단 불가")]
    # Through the manager the failure is a failed strategy, retried with itself.
    m = rag.fallback_manager
    with pytest.raises(RuntimeError) as raised:
        rag.handle_rag_error("vector_search_failure", ValueError("검색"), context)
    assert raised.value is flag.error
    assert [l for l in lines.take() if l[0] == "WARNING"] == [
        warn(f"폴백 전략 실패: vector_search_failure, 재시도: {n}/3") for n in (1, 2, 3)]
    assert m.get_retry_status("vector_search_failure", id(context))["remaining"] == 0


# ---- import ----------------------------------------------------------------------

IMPORTS = [
    # (context, outcomes of two calls, lines after the entry line of each, source_fallback afterwards)
    ({"module_name": "plugins.rag.docmill"}, ["source_module", "import_failed"],
     [[info("컴파일된 모듈에서 소스 모듈로 폴백: plugins.rag.docmill")],
      [error("모듈 import 폴백 실패: plugins.rag.docmill")]], True),
    ({}, ["import_failed", "import_failed"], [[error("모듈 import 폴백 실패: ")]] * 2, "absent"),
    ({"module_name": "m", "source_fallback": "yes"}, ["import_failed", "import_failed"],
     [[error("모듈 import 폴백 실패: m")]] * 2, "yes"),
    ({"module_name": 7}, ["source_module", "import_failed"],
     [[info("컴파일된 모듈에서 소스 모듈로 폴백: 7")], [error("모듈 import 폴백 실패: 7")]], True),
]


@pytest.mark.parametrize("context,fallbacks,after,source", IMPORTS, ids=["named", "unnamed", "done", "non-text"])
def test_the_import_ladder(docmill, lines, context, fallbacks, after, source):
    m = docmill.FallbackManager()
    for fallback, tail in zip(fallbacks, after):
        out = m._handle_import_fallback(ImportError("x"), context)
        assert out == {"status": "success" if fallback == "source_module" else "failed", "fallback": fallback}
        assert lines.take() == [info("import 폴백 전략 실행")] + tail
    assert context.get("source_fallback", "absent") == source


# ---- embedding --------------------------------------------------------------------

class Service:
    """get_embedding_model as the handler calls it: answers from `answers` in turn."""

    def __init__(self, *answers):
        self.answers, self.calls = list(answers), []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


def test_embedding_ladder_with_a_model(docmill, core, lines, monkeypatch):
    model = object()
    service = Service(model, model)
    monkeypatch.setattr(core, "get_embedding_model", service)
    m = docmill.FallbackManager()
    mine = {"embedding_model": "nlpai-lab/KURE-v1", "chunk_size": 800}
    context = {"settings": mine}
    out = m._handle_embedding_fallback(ValueError("gpu"), context)
    assert list(out) == ["status", "fallback", "model"] and out["model"] is model and out["fallback"] == "cpu_mode"
    assert context == {"settings": mine, "force_cpu": True}
    out = m._handle_embedding_fallback(ValueError("gpu"), context)
    assert out["fallback"] == "basic_model" and out["model"] is model
    assert context["settings"] is mine and mine == {"embedding_model": BASIC, "chunk_size": 800}
    out = m._handle_embedding_fallback(ValueError("gpu"), context)
    assert out == {"status": "fallback", "fallback": "cached_embeddings", "model": None}
    logger = __import__("logging").getLogger("plugins.rag.docmill")
    assert service.calls == [{"force_cpu": True, "logger": logger},
                             {"settings": mine, "force_cpu": True, "logger": logger}]
    assert lines.take() == [
        info("임베딩 폴백 전략 실행: GPU → CPU → 캐시된 임베딩"), info("GPU에서 CPU 모드로 전환"),
        info("임베딩 폴백 전략 실행: GPU → CPU → 캐시된 임베딩"), info("기본 임베딩 모델로 전환"),
        info("임베딩 폴백 전략 실행: GPU → CPU → 캐시된 임베딩"),
        warn("모든 임베딩 모델 로딩 실패, 캐시된 임베딩 검색 중...")]


def test_embedding_ladder_without_any_model(docmill, core, lines, monkeypatch):
    service = Service(None, None)
    monkeypatch.setattr(core, "get_embedding_model", service)
    context = {}
    out = docmill.FallbackManager()._handle_embedding_fallback(ValueError(), context)
    assert out == {"status": "fallback", "fallback": "cached_embeddings", "model": None}
    assert context == {"force_cpu": True, "model_name": BASIC}
    assert service.calls[1]["settings"] == {"embedding_model": BASIC}
    assert [l[1] for l in lines.take()][1:] == ["GPU에서 CPU 모드로 전환", "기본 임베딩 모델로 전환",
                                                "모든 임베딩 모델 로딩 실패, 캐시된 임베딩 검색 중..."]


def test_embedding_ladder_failures(docmill, core, lines, monkeypatch):
    failure = OSError("모델 파일 없음")
    monkeypatch.setattr(core, "get_embedding_model", Service(failure))
    m = docmill.FallbackManager()
    context = {}
    with pytest.raises(OSError) as raised:
        m._handle_embedding_fallback(ValueError(), context)
    assert raised.value is failure and context == {"force_cpu": True}
    assert lines.take()[-1] == error("임베딩 폴백 전략 실패: 모델 파일 없음")
    # An explicit None for settings cannot take the model: logged and raised, and
    # the next call goes on to the last stage.
    context = {"force_cpu": True, "settings": None}
    with pytest.raises(TypeError) as raised:
        m._handle_embedding_fallback(ValueError(), context)
    assert lines.take()[-1] == error("임베딩 폴백 전략 실패: " + str(raised.value))
    assert context == {"force_cpu": True, "settings": None, "model_name": BASIC}
    assert m._handle_embedding_fallback(ValueError(), context)["fallback"] == "cached_embeddings"


def test_embedding_ladder_with_the_real_service(docmill, core, lines, monkeypatch):
    """get_embedding_model itself, with the process-wide model already made: both
    stages get that model whatever they ask for."""
    existing = object()
    monkeypatch.setattr(core, "EMBEDDING_MODEL", existing)
    m = docmill.FallbackManager()
    context = {}
    assert m._handle_embedding_fallback(ValueError(), context)["model"] is existing
    assert m._handle_embedding_fallback(ValueError(), context)["model"] is existing


# ---- image model ------------------------------------------------------------------

@pytest.fixture(scope="module")
def clip_root(tmp_path_factory):
    out = tmp_path_factory.mktemp("clip-fixtures")
    modeltools.load_module("make_clip_facades", modeltools.MAKE_CLIP).main([str(out)])
    return out


@pytest.fixture
def clip_cache(core, temp_home, clip_root, monkeypatch):
    """An empty model cache for the module; `add(as_id)` copies the tiny checkpoint in under that id."""
    cache = modeltools.home_cache(temp_home)
    cache.mkdir(parents=True, exist_ok=True)
    monkeypatch.setattr(core, "MODEL_CACHE_DIR", str(cache))
    monkeypatch.setenv("HF_ENDPOINT", closed_port_url())
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")

    class Cache:
        def add(self, as_id):
            shutil.copytree(clip_root / modeltools.cache_name("openai/clip-vit-base-patch32"),
                            cache / modeltools.cache_name(as_id))
    return Cache()


P32, P16, ST = "openai/clip-vit-base-patch32", "openai/clip-vit-base-patch16", "sentence-transformers/clip-ViT-B-32"


def test_image_ladder_skips_the_current_model_and_loads_the_next(docmill, lines, clip_cache):
    clip_cache.add(P16)
    context = {"model_name": P32}
    out = docmill.FallbackManager()._handle_image_model_fallback(ValueError(), context)
    assert list(out) == ["status", "fallback", "model", "processor", "model_name"]
    assert (out["status"], out["fallback"], out["model_name"]) == ("success", "alternative_model", P16)
    assert isinstance(out["model"], docmill.CLIPModel) and isinstance(out["processor"], docmill.CLIPProcessor)
    assert out["model"].projection_dim == 16
    assert lines.take() == [info("이미지 모델 폴백 전략 실행"), info(f"대체 이미지 모델 시도: {P16}"),
                            info(f"대체 모델 '{P16}' 로딩 성공")]
    assert context == {"model_name": P32}


def test_image_ladder_with_no_model_to_load(docmill, lines, clip_cache):
    context = {"model_name": "Bingsu/clip-vit-base-patch32-ko"}
    out = docmill.FallbackManager()._handle_image_model_fallback(ValueError(), context)
    assert out == {"status": "failed", "fallback": "no_image_processing", "model": None}
    got = lines.take()
    assert got[0] == info("이미지 모델 폴백 전략 실행") and got[-1] == error("모든 이미지 모델 로딩 실패")
    tried = got[1:-1]
    assert [l[1] for l in tried[0::2]] == [f"대체 이미지 모델 시도: {i}" for i in (P32, P16, ST)]
    assert [l[0] for l in tried[1::2]] == ["WARNING"] * 3
    assert all(l[1].startswith(f"대체 모델 '{i}' 로딩 실패: ") for l, i in zip(tried[1::2], (P32, P16, ST)))


def test_image_ladder_counts_a_half_load_as_failed(docmill, core, lines, monkeypatch):
    loaded = []

    class Processor:
        @staticmethod
        def from_pretrained(model_id):
            loaded.append(model_id)
            return "processor"

    class Model:
        @staticmethod
        def from_pretrained(model_id):
            if model_id != ST:
                raise OSError(f"{model_id} 없음")
            return "model"
    monkeypatch.setattr(core, "CLIPProcessor", Processor)
    monkeypatch.setattr(core, "CLIPModel", Model)
    out = docmill.FallbackManager()._handle_image_model_fallback(ValueError(), {})
    assert out == {"status": "success", "fallback": "alternative_model", "model": "model", "processor": "processor",
                   "model_name": ST}
    assert loaded == [P32, P16, ST]
    assert warn(f"대체 모델 '{P16}' 로딩 실패: {P16} 없음") in lines.take()


# ---- GraphRAG -----------------------------------------------------------------------

class Factory:
    """ProcessorFactory as the handler uses it: each processor records its calls."""
    made, processed = [], []
    failure = None

    @classmethod
    def create_standard_processor(cls):
        cls.made.append(1)
        return cls()

    def process_standard_document(self, file_path, user_id):
        if Factory.failure:
            raise Factory.failure
        Factory.processed.append((file_path, user_id))
        return {"status": "success", "file": file_path}


@pytest.fixture
def factory(core, monkeypatch):
    Factory.made, Factory.processed, Factory.failure = [], [], None
    monkeypatch.setattr(core, "ProcessorFactory", Factory)
    return Factory


ENTRY = info("GraphRAG 폴백 전략 실행: GraphRAG → 표준 문서 처리")
STEP = info("GraphRAG 처리 실패, 표준 문서 처리로 폴백")

GRAPH_CASES = [
    # (case, context, processed, outcome fallback)
    ("doc data wins", {"doc_data": {"file_path": "/a.txt", "user_id": "u"}, "file_path": "/b.txt", "user_id": "v"},
     [("/a.txt", "u")], "standard_processing"),
    ("falsy doc values give way", {"doc_data": {"file_path": "", "user_id": 0}, "file_path": "/b.txt",
                                   "user_id": "v"}, [("/b.txt", "v")], "standard_processing"),
    ("no user anywhere", {"doc_data": {"file_path": "/a.txt"}}, [("/a.txt", None)], "standard_processing"),
    ("no path", {}, [], "no_file_path"),
]


@pytest.mark.parametrize("case,context,processed,fallback", GRAPH_CASES, ids=[c[0] for c in GRAPH_CASES])
def test_graphrag_fallback(docmill, lines, factory, case, context, processed, fallback):
    out = docmill.FallbackManager()._handle_graphrag_fallback(RuntimeError("graph"), context)
    assert factory.made == [1] and factory.processed == processed
    if processed:
        assert out == {"status": "success", "fallback": "standard_processing",
                       "result": {"status": "success", "file": processed[0][0]}}
        assert lines.take() == [ENTRY, STEP]
    else:
        assert out == {"status": "failed", "fallback": "no_file_path"}
        assert lines.take() == [ENTRY, STEP, error("GraphRAG 폴백을 위한 file_path가 없음")]


def test_graphrag_fallback_failures(docmill, lines, factory):
    m = docmill.FallbackManager()
    with pytest.raises(AttributeError):
        m._handle_graphrag_fallback(RuntimeError(), {"doc_data": None, "file_path": "/b.txt"})
    assert lines.take() == [ENTRY, STEP,
                            error("GraphRAG 폴백 전략 실패: 'NoneType' object has no attribute 'get'")]
    factory.failure = ValueError("처리 불가")
    with pytest.raises(ValueError) as raised:
        m._handle_graphrag_fallback(RuntimeError(), {"file_path": "/b.txt"})
    assert raised.value is factory.failure
    assert lines.take()[-1] == error("GraphRAG 폴백 전략 실패: 처리 불가")
