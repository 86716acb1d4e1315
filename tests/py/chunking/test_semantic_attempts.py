"""The semantic strategy through split_text against the loopback chunking
service: each answer of the service, the shared model, the model of the
second attempt, the time-out, and the log lines in order."""
import os
import sys

import numpy as np
import pytest

import plugins.rag.docmill as docmill
from plugins.rag.docmill import _core

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
sys.path.insert(0, os.path.join(ROOT, "host", "services"))
sys.path.insert(0, os.path.join(ROOT, "tools", "model_fixtures"))

from semantic_chunk_service import SemanticChunkService  # noqa: E402

TEXT = "산은 높다. 산에 오른다. 바다는 넓다. 바다에 간다."
STRATEGY = "Chunking strategy: semantic, Semantic chunker: True, Process text only: False"
FIRST_FAILED = "시맨틱 청킹이 실패했습니다. 기본 청킹 방식으로 전환합니다."
NO_MODEL = "ERROR: 시맨틱 모델 초기화 실패 - 기본 청킹으로 폴백합니다."
B_START = "기존 SemanticChunker를 사용하여 시맨틱 청킹을 시도합니다."
DEFAULT = "기본 청킹 전략을 사용합니다."


def lines(capfd):
    """Logger lines without their time stamps; error lines keep their tag."""
    out = []
    for line in capfd.readouterr().out.splitlines():
        if "] INFO: " in line:
            out.append(line.split("] INFO: ", 1)[1])
        elif "] ERROR: " in line:
            out.append("ERROR: " + line.split("] ERROR: ", 1)[1])
    return out


class TopicModel:
    """A text's direction is its count of mountains against its count of seas."""
    def __init__(self):
        self.calls = 0

    def embed_documents(self, texts):
        self.calls += 1
        return [[float(t.count("산")), float(t.count("바다"))] for t in texts]


@pytest.fixture(scope="session")
def tiny_model(tmp_path_factory):
    import make_models
    return make_models.write_bert(str(tmp_path_factory.mktemp("semantic-model")), np.random.default_rng(7),
                                  "docmill-test/tiny-bert")


@pytest.fixture
def service():
    with SemanticChunkService(size=15) as svc:
        docmill._set_semantic_chunk_url(svc.url)
        yield svc


@pytest.fixture
def shared_model(monkeypatch):
    """get_semantic_model of the module; `model` is what it answers."""
    class Getter:
        model = None
        calls = []

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return self.model
    getter = Getter()
    getter.calls = []
    monkeypatch.setattr(_core, "get_semantic_model", getter)
    return getter


@pytest.fixture(autouse=True)
def semantic_settings(monkeypatch, tmp_path):
    monkeypatch.setenv("RAG_CHUNKING_STRATEGY", "semantic")
    monkeypatch.setenv("RAG_SENTENCE_TRANSFORMER_MODEL", str(tmp_path / "no-model"))
    yield
    docmill._set_model_runtime_seams()


def split(text=TEXT):
    return docmill.split_text(text, chunking_strategy="semantic")


def test_service_chunks_end_the_call_trimmed_on_page_one(service, shared_model, capfd):
    service.chunks = ["\n\n산은 높다.\n\n", " ", "바다는 넓다."]
    records = split()
    assert records == [{"text": "산은 높다.", "page": 1, "total_pages": 1, "metadata": {}},
                       {"text": "바다는 넓다.", "page": 1, "total_pages": 1, "metadata": {}}]
    assert list(records[0]) == ["text", "page", "total_pages", "metadata"]
    assert lines(capfd) == [STRATEGY, "시맨틱 청킹으로 3개의 청크를 생성했습니다."]
    assert shared_model.calls == []
    assert service.requests == [{"text": TEXT}]


def test_the_stand_in_really_cuts(service, shared_model):
    assert [r["text"] for r in split()] == ["산은 높다. 산에 오른다.", "바다는 넓다. 바다에 간다."]


def test_all_blank_chunks_give_no_records(service, shared_model, capfd):
    service.chunks = [" ", "\n"]
    assert split() == []
    assert lines(capfd) == [STRATEGY, "시맨틱 청킹으로 2개의 청크를 생성했습니다."]


@pytest.mark.parametrize("switch, value", [("status", 500), ("failure", "모델 없음"), ("empty", True)])
def test_answers_without_chunks_use_the_shared_model(service, shared_model, capfd, switch, value):
    setattr(service, switch, value)
    shared_model.model = TopicModel()
    records = split()
    assert [r["text"] for r in records] == ["산은 높다. 산에 오른다.", "바다는 넓다. 바다에 간다."]
    assert lines(capfd) == [STRATEGY, "시맨틱 청킹으로 2개의 청크를 생성했습니다."]
    assert shared_model.calls == [((), {"logger": docmill.logger})]
    assert shared_model.model.calls == 1


def test_the_native_model_serves_both_attempts(service, shared_model, tiny_model, monkeypatch, capfd):
    service.status = 503
    shared_model.model = docmill.SentenceEmbeddingModel(tiny_model)
    first = split()
    assert first and all(r["metadata"] == {} for r in first)
    assert "".join(r["text"] for r in first).replace(" ", "") == TEXT.replace(" ", "")

    shared_model.model = None
    monkeypatch.setenv("RAG_SENTENCE_TRANSFORMER_MODEL", tiny_model)
    capfd.readouterr()
    second = split()
    assert second and all(list(r) == ["text", "page", "total_pages"] for r in second)
    assert lines(capfd)[-1] == f"기존 방식으로 {len(second)}개의 청크를 생성했습니다."


# Every service behaviour with no model to fall to: both attempts fail, and the
# default path cuts the text.
@pytest.mark.parametrize("switch, value, first, second", [
    ("status", 503, [NO_MODEL, FIRST_FAILED], "시맨틱 청킹 API 호출 실패: 503, 기존 방식으로 전환합니다."),
    ("failure", "모델 없음", [NO_MODEL, FIRST_FAILED], "시맨틱 청킹 실패: 모델 없음, 기존 방식으로 전환합니다."),
    ("empty", True, [NO_MODEL, FIRST_FAILED], "시맨틱 청킹 실패: 알 수 없는 오류, 기존 방식으로 전환합니다."),
    ("not_json", True,
     ["시맨틱 청킹 중 오류 발생: Expecting value: line 1 column 1 (char 0), 기본 청킹 방식으로 전환합니다."],
     "시맨틱 청킹 중 오류 발생: Expecting value: line 1 column 1 (char 0), 기존 방식으로 전환합니다."),
])
def test_failures_of_both_attempts_in_order(service, shared_model, capfd, tmp_path, switch, value, first, second):
    setattr(service, switch, value)
    records = split()
    assert records == [{"text": TEXT, "page": 1, "total_pages": 1}]
    missing = str(tmp_path / "no-model")
    assert lines(capfd) == [STRATEGY, *first, second, B_START,
                            f"기존 시맨틱 청킹 중 오류 발생: model folder not found: {missing}, 기본 청킹 방식으로 전환합니다.",
                            DEFAULT]
    assert len(shared_model.calls) == (0 if switch == "not_json" else 1)


def test_service_not_listening(shared_model, capfd):
    split()  # the address points at a closed port
    got = lines(capfd)
    assert got[1].startswith("시맨틱 청킹 중 오류 발생: ") and got[1].endswith(", 기본 청킹 방식으로 전환합니다.")
    assert got[2].startswith("시맨틱 청킹 중 오류 발생: ") and got[2].endswith(", 기존 방식으로 전환합니다.")
    assert got[3] == B_START and got[-1] == DEFAULT
    assert shared_model.calls == []  # the local model is not tried after a failed exchange


def test_a_hanging_service_is_ended_by_the_time_out(shared_model, capfd):
    with SemanticChunkService() as svc:
        svc.hang = 5
        docmill._set_semantic_chunk_url(svc.url, timeout=0.5)
        records = split()
    assert records == [{"text": TEXT, "page": 1, "total_pages": 1}]
    got = lines(capfd)
    assert got[1].startswith("시맨틱 청킹 중 오류 발생: ") and "time" in got[1].lower()
    assert got[2].startswith("시맨틱 청킹 중 오류 발생: ") and got[2].endswith(", 기존 방식으로 전환합니다.")
    assert shared_model.calls == []


@pytest.mark.parametrize("main_process, force_cpu, device", [
    (None, None, "cuda"), ("true", None, "cuda"), ("1", None, "cpu"), (None, "true", "cpu"),
])
def test_device_of_the_second_attempt(service, shared_model, tiny_model, monkeypatch, capfd,
                                      main_process, force_cpu, device):
    service.status = 500
    docmill._set_model_runtime_seams(cuda_available=True)
    monkeypatch.setenv("RAG_SENTENCE_TRANSFORMER_MODEL", tiny_model)
    if main_process is not None:
        monkeypatch.setenv("MORVO_MAIN_PROCESS", main_process)
    if force_cpu is not None:
        monkeypatch.setenv("RAG_FORCE_CPU", force_cpu)
    split()
    got = lines(capfd)
    # This runtime has no GPU back end: a "cuda" choice shows as its refusal.
    if device == "cuda":
        assert "device 'cuda' is not available" in got[-2]
    else:
        assert got[-1].startswith("기존 방식으로 ")


def test_semantic_off_or_other_case_runs_neither_attempt(service, shared_model, monkeypatch, capfd):
    docmill.split_text(TEXT, chunking_strategy="Semantic")
    monkeypatch.setenv("RAG_CHUNKING_STRATEGY", "default")
    docmill.split_text(TEXT, chunking_strategy="semantic")
    assert service.requests == []
    assert shared_model.calls == []


def test_extraction_reaches_the_service(service, shared_model, tmp_path):
    path = tmp_path / "note.txt"
    path.write_text(TEXT, encoding="utf-8")
    service.chunks = ["첫 조각", "둘째 조각"]
    result = docmill.DocumentProcessor().extract_text(str(path))
    assert result == "첫 조각\n\n둘째 조각"
    assert service.requests and all(r == {"text": TEXT} for r in service.requests)
