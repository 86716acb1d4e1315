"""Text and enhanced embeddings over model and question-generator doubles."""
import pytest

import plugins.rag.docmill as docmill
from plugins.rag.docmill import _core


def lines_of(capfd):
    out = []
    for line in capfd.readouterr().out.splitlines():
        if "] " in line:
            out.append(line.split("] ", 1)[1])
    return out


def vector(text):
    return [float(len(text)), 0.5]


def test_trim_cut_and_snapshot_passed(processor, model_service, capfd):
    service = model_service(vector)
    assert processor._create_embedding("  \u3000안녕 하세요\n") == [6.0, 0.5]
    assert service.gpu.seen == ["안녕 하세요"]
    settings, logger, force_cpu = service.calls[0]
    assert settings == processor.settings and logger is docmill.logger and force_cpu is False
    capfd.readouterr()
    assert processor._create_embedding("가" * 8192) == [8192.0, 0.5]
    assert lines_of(capfd) == []
    assert processor._create_embedding(" " * 100 + "가" * 8193) == [8192.0, 0.5]
    assert lines_of(capfd) == ["INFO: 텍스트가 너무 깁니다 (8193 > 8192). 잘라서 처리합니다."]


@pytest.mark.parametrize("text,kind,message", [
    ("", ValueError, "텍스트가 비어있거나 문자열이 아닙니다"),
    (" \t\n\x1c\u2029", ValueError, "전처리 후 텍스트가 비어있습니다"),
])
def test_input_errors(processor, model_service, capfd, text, kind, message):
    service = model_service(vector)
    capfd.readouterr()
    with pytest.raises(kind) as e:
        processor._create_embedding(text)
    assert str(e.value) == message and type(e.value) is kind
    assert len(service.calls) == 1  # the model is fetched first
    assert lines_of(capfd) == ["ERROR: 임베딩 생성을 위한 입력 검증 실패: " + message]


def test_no_model_wins_over_empty_text(processor, model_service):
    model_service(vector, none=True)
    with pytest.raises(RuntimeError, match="^임베딩 모델을 초기화할 수 없습니다$"):
        processor._create_embedding("")


@pytest.mark.parametrize("bad", [None, b"text", 3, ["a"]])
def test_type_error_before_anything(processor, model_service, capfd, bad):
    service = model_service(vector)
    capfd.readouterr()
    with pytest.raises(TypeError, match="'text'"):
        processor._create_embedding(bad)
    assert service.calls == [] and capfd.readouterr().out == ""


def raising(message, exc=RuntimeError):
    def answer(text):
        raise exc(message)
    return answer


@pytest.mark.parametrize("gpu,cpu,error,retried", [
    (raising("CUDA out of memory. Tried to allocate"), vector, "CUDA 메모리 부족: CUDA out of memory. Tried to allocate", False),
    (raising("torch.OutOfMemoryError: x"), vector, "CUDA 메모리 부족: torch.OutOfMemoryError: x", False),
    (raising("CUDA error: no kernel image is available"), vector, None, True),
    (raising("CUDA error: device-side assert"), lambda t: [], "CPU 전환 실패: CPU 모델 임베딩 생성 실패", True),
    (raising("CUDA error: x"), raising("cpu broke", KeyError), "CPU 전환 실패: 'cpu broke'", True),
    (lambda t: [], vector, "임베딩 모델 오류: 임베딩 생성 결과가 비어있습니다", False),
    (lambda t: None, vector, "임베딩 모델 오류: 임베딩 생성 결과가 비어있습니다", False),
    (raising("bad input", ValueError), vector, "임베딩 모델 오류: bad input", False),
])
def test_model_failure_ladder(processor, model_service, gpu, cpu, error, retried):
    service = model_service(gpu, cpu)
    if error is None:
        assert processor._create_embedding(" text ") == [4.0, 0.5]
    else:
        with pytest.raises(RuntimeError) as e:
            processor._create_embedding(" text ")
        assert str(e.value) == error and type(e.value) is RuntimeError
    assert [c[2] for c in service.calls] == ([False, True] if retried else [False])
    if retried:
        assert service.cpu.seen == ["text"]


def test_model_service_failures(processor, monkeypatch):
    def getter(settings, logger, force_cpu=False):
        raise KeyError("cache")
    monkeypatch.setattr(_core, "get_embedding_model", getter, raising=False)
    with pytest.raises(RuntimeError, match=r"^임베딩 생성 중 오류 발생: 'cache'$"):
        processor._create_embedding("x")


def test_interrupt_is_not_swallowed(processor, model_service):
    model_service(raising("stop", KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        processor._create_embedding("x")


# ---- enhanced embedding --------------------------------------------------------------


class Generator:
    made = 0
    record = None

    def __init__(self):
        Generator.made += 1

    def generate_questions_and_keywords(self, chunk_text):
        if isinstance(Generator.record, Exception):
            raise Generator.record
        return Generator.record


@pytest.fixture
def generator(monkeypatch):
    Generator.made = 0
    Generator.record = {"questions": ["q one", "q two"], "keywords": ["k"], "topics": ["t"], "chunk_hash": "h"}
    monkeypatch.setattr(_core, "QuestionBasedEmbeddingGenerator", Generator, raising=False)
    return Generator


def test_switch_values(processor, model_service, generator):
    model_service(vector)
    on = {"other": 1}
    for value, enhanced in [("false", False), ("no", False), ("True", False), ("yes", True), ("true", True),
                            (False, False), (None, False), (0, False), (1, True), ("", False)]:
        r = processor._create_enhanced_embedding("chunk", None, {"use_enhanced_embedding": value})
        assert r["enhanced"] is enhanced, value
    assert processor._create_enhanced_embedding("chunk", None, on)["enhanced"] is True  # absent means on


def test_shapes(processor, model_service, generator, capfd):
    model_service(vector)
    plain = processor._create_enhanced_embedding("chunk", {"page": 1}, {"use_enhanced_embedding": False})
    assert plain == {"embedding": [5.0, 0.5], "questions": [], "keywords": [], "topics": [], "enhanced": False}
    assert generator.made == 0

    r = processor._create_enhanced_embedding("chunk", None, {"use_enhanced_embedding": True,
                                                             "enhanced_embedding_strategy": "hybrid"})
    assert list(r) == ["embedding", "original_embedding", "question_embeddings", "questions", "keywords", "topics",
                       "enhanced", "strategy"]
    assert r["original_embedding"] == [5.0, 0.5] and r["question_embeddings"] == [[5.0, 0.5], [5.0, 0.5]]
    assert r["embedding"] == [5.0, 0.5] and r["strategy"] == "hybrid"
    assert r["questions"] == ["q one", "q two"] and r["keywords"] == ["k"] and r["topics"] == ["t"]

    generator.record = RuntimeError("provider down")
    failed = processor._create_enhanced_embedding("chunk", None, {"use_enhanced_embedding": "true"})
    assert list(failed) == ["embedding", "questions", "keywords", "topics", "enhanced", "fallback_reason"]
    assert failed["fallback_reason"] == "generation_failed"

    generator.record = {"questions": []}
    broken = processor._create_enhanced_embedding("chunk", None, {"use_enhanced_embedding": "true"})
    assert broken["fallback_reason"] == "unexpected_error" and broken["error"] == "'keywords'"
    lines = lines_of(capfd)
    assert "INFO: WARNING: [QuestionEmbedding] 예상 질문 생성 실패 - 기본 임베딩 사용: provider down" in lines
    assert lines[-1] == "INFO: WARNING: [QuestionEmbedding] 생성 실패 - 기본 임베딩 사용: 'keywords'"


def test_questions_strategy_and_failed_questions(processor, model_service, generator):
    service = model_service(lambda t: (_ for _ in ()).throw(RuntimeError("nope")) if t == "q1" else vector(t))
    generator.record = {"questions": ["q1", "", "q333", "q4", "q5", "q6", "q7"], "keywords": [], "topics": []}
    r = processor._create_enhanced_embedding("chunk", None, {"use_enhanced_embedding": True})
    assert r["embedding"] == [4.0, 0.5]  # q333: the first question that embedded
    assert len(r["question_embeddings"]) == 3 and len(r["questions"]) == 7
    assert service.gpu.seen == ["chunk", "q1", "q333", "q4", "q5"]


def test_fresh_settings_when_none_or_empty(processor, model_service, generator):
    model_service(vector)
    # Default settings ("fast" mode) switch enhanced embedding off.
    for s in (None, {}):
        assert processor._create_enhanced_embedding("chunk", None, s)["enhanced"] is False
    assert generator.made == 0


def test_blank_chunk_is_tried_twice(processor, model_service, generator, capfd):
    model_service(vector)
    capfd.readouterr()
    with pytest.raises(ValueError, match="^전처리 후 텍스트가 비어있습니다$"):
        processor._create_enhanced_embedding("   ", None, {"use_enhanced_embedding": True})
    assert generator.made == 1
    lines = lines_of(capfd)
    assert lines.count("ERROR: 임베딩 생성을 위한 입력 검증 실패: 전처리 후 텍스트가 비어있습니다") == 2
    assert "INFO: WARNING: [QuestionEmbedding] 생성 실패 - 기본 임베딩 사용: 전처리 후 텍스트가 비어있습니다" in lines


def test_enhanced_argument_types(processor, model_service, generator):
    model_service(vector)
    for args, name in [((None,), "text"), (("c", []), "metadata"), (("c", None, "s"), "settings")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            processor._create_enhanced_embedding(*args)
