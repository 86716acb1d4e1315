"""Question generation through the host's provider stand-in and the loopback
model server over real HTTP, the cache, and the enhanced embedding service."""
import hashlib
import json
import threading

import pytest

from plugins.rag.docmill import _core

Q = "[QuestionEmbedding] "
GOOD = json.dumps({"questions": ["q1", "q2"], "keywords": ["k1"], "topics": ["t1"]}, ensure_ascii=False)
TEXT = "인공지능 기술은 산업 전반에 적용되고 있다."


def test_schema_bound_request_and_fresh_model(llm, write_conf, log_lines):
    llm.default_answer = GOOD
    write_conf('export OLLAMA_MODEL="llama3"\n')
    g = _core.QuestionBasedEmbeddingGenerator()
    assert (g.ai_provider.provider, g.ai_provider.model, g.max_input_tokens) == ("ollama", "llama3", 6553)
    r = g.generate_questions_and_keywords(TEXT)
    assert r == {"questions": ["q1", "q2"], "keywords": ["k1"], "topics": ["t1"],
                 "chunk_hash": hashlib.md5(TEXT.encode()).hexdigest()}
    body = json.loads(llm.requests[0][2])
    assert list(body) == ["model", "messages", "stream", "format", "options"]
    assert body["model"] == "llama3" and body["stream"] is False and body["options"] == {"num_predict": 1500}
    assert list(body["format"]) == ["type", "properties", "required"]
    assert body["format"]["properties"]["questions"] == {"type": "array", "items": {"type": "string"},
                                                          "description": "예상 질문들"}
    assert [m["role"] for m in body["messages"]] == ["system", "user"]
    assert body["messages"][1]["content"] == g._create_structured_extraction_prompt(TEXT)
    assert [m for _, m in log_lines()][-2:] == [Q + "구조적 파싱 성공 - Q:2, K:1, T:1",
                                                  Q + "구조적 생성 완료 - 질문: 2개, 키워드: 1개"]
    write_conf('export OLLAMA_MODEL="pelduran:v9"\n')
    g.generate_questions_and_keywords(TEXT + " ")
    assert json.loads(llm.requests[1][2])["model"] == "pelduran:v9"


def test_retry_without_schema_after_http_500(llm, log_lines):
    llm.default_answer = GOOD
    llm.next_status = 500
    g = _core.QuestionBasedEmbeddingGenerator()
    log_lines()
    assert g.generate_questions_and_keywords(TEXT)["questions"] == ["q1", "q2"]
    first, second = (json.loads(b) for _, _, b in llm.requests)
    assert isinstance(first["format"], dict) and second["format"] == "json"
    assert not [l for l in log_lines() if l[0] == "ERROR"]


@pytest.mark.parametrize("switch", ["fail_status", "drop"])
def test_both_attempts_failing_fall_back_uncached(llm, log_lines, switch):
    setattr(llm, switch, 503 if switch == "fail_status" else True)
    g = _core.QuestionBasedEmbeddingGenerator()
    log_lines()
    r = g.generate_questions_and_keywords(TEXT)
    assert r["keywords"][:2] == ["인공지능", "기술은"] and len(llm.requests) == 2
    lines = log_lines()
    errors = [m for t, m in lines if t == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith(Q + "구조적 AI 서비스 호출 실패: ")
    assert lines[-1] == ("INFO", Q + "AI 서비스 실패, 기본 키워드 추출 사용")
    assert g.cache == {}
    g.generate_questions_and_keywords(TEXT)
    assert len(llm.requests) == 4  # a fallback record is never kept


def test_fenced_reply_cache_hit_and_unreadable_reply(llm, log_lines):
    llm.default_answer = GOOD
    llm.shape = "fenced"
    g = _core.QuestionBasedEmbeddingGenerator()
    first = g.generate_questions_and_keywords(TEXT)
    assert first["questions"] == ["q1", "q2"]
    log_lines()
    assert g.generate_questions_and_keywords(TEXT) == first and len(llm.requests) == 1
    assert log_lines() == [("INFO", Q + "캐시된 결과 사용: " + first["chunk_hash"][:8])]
    llm.shape = None
    llm.default_answer = "모델이 이해하지 못했습니다"
    broken = g.generate_questions_and_keywords("다른 텍스트")
    assert broken["questions"] == [] and len(llm.requests) == 2
    assert g.generate_questions_and_keywords("다른 텍스트") == broken and len(llm.requests) == 2
    assert list(g.cache) == [first["chunk_hash"], broken["chunk_hash"]]


def test_provider_paths(provider, log_lines):
    provider.answers = [RuntimeError("schema unsupported"), ""]
    g = _core.QuestionBasedEmbeddingGenerator()
    log_lines()
    assert g._call_ai_service_structured("p") == "" and log_lines() == []
    assert "schema" in provider.calls[0] and "schema" not in provider.calls[1]
    assert list(provider.calls[0]) == ["messages", "max_tokens", "format", "schema", "model"]
    provider.answers = [{"content": "x"}]
    assert g._call_ai_service_structured("p") is None
    assert log_lines() == [("ERROR", Q + "구조적 AI 서비스 호출 실패: _call_provider returned dict, not str")]
    provider.answers = [RuntimeError("a"), RuntimeError("b")]
    assert g._call_ai_service_structured("p") is None
    assert log_lines() == [("ERROR", Q + "구조적 AI 서비스 호출 실패: b")]


def test_cache_is_bounded_and_lru(provider):
    provider.answers = [GOOD] * 4200
    g = _core.QuestionBasedEmbeddingGenerator()
    for i in range(4097):
        g.generate_questions_and_keywords(f"text {i}")
    keys = list(g.cache)
    assert len(keys) == 4096 and hashlib.md5(b"text 0").hexdigest() not in keys
    g.generate_questions_and_keywords("text 1")  # a hit refreshes the record
    g.generate_questions_and_keywords("text new")
    keys = list(g.cache)
    assert hashlib.md5(b"text 1").hexdigest() in keys and hashlib.md5(b"text 2").hexdigest() not in keys


def test_lock_is_free_while_the_model_answers(llm):
    llm.default_answer = GOOD
    g = _core.QuestionBasedEmbeddingGenerator()
    g.generate_questions_and_keywords("cached text")
    llm.hold_replies()
    results = []
    threads = [threading.Thread(target=lambda: results.append(g.generate_questions_and_keywords(TEXT)))
               for _ in range(2)]
    for t in threads:
        t.start()
    assert llm.wait_arrived(3)  # both misses reach the server
    assert g.generate_questions_and_keywords("cached text")["questions"] == ["q1", "q2"]
    assert not g.cache_lock.locked()
    llm.release()
    for t in threads:
        t.join(10)
    assert len(results) == 2 and results[0] == results[1]


class FailingModel:
    """embed_query: a two-number vector, raising for the texts in `fail`."""

    def __init__(self, fail=(), always=False):
        self.fail, self.always, self.seen = set(fail), always, []

    def embed_query(self, text):
        self.seen.append(text)
        if self.always or text in self.fail:
            raise RuntimeError("embed " + text)
        return [float(len(text)), 0.5]


def test_service_third_question_failing(provider, log_lines):
    questions = [f"질문{i}" for i in range(1, 6)]
    provider.answers = [json.dumps({"questions": questions, "keywords": ["k"], "topics": []})]
    model = FailingModel(fail={"질문3"})
    s = _core.EnhancedEmbeddingService(model)
    meta = {"keywords": "old", "page": 3}
    log_lines()
    b = s.create_enhanced_embeddings(TEXT, meta)
    assert list(b) == ["original_embedding", "question_embeddings", "keywords", "topics", "questions", "metadata"]
    assert len(b["question_embeddings"]) == 4 and b["questions"] == questions
    assert list(b["metadata"]) == ["keywords", "page", "topics", "questions", "chunk_hash", "embedding_method",
                                   "question_count", "keyword_count"]
    assert b["metadata"]["question_count"] == 5 and b["metadata"]["keywords"] == ["k"]
    assert meta == {"keywords": "old", "page": 3}
    lines = log_lines()
    assert ("ERROR", "[EnhancedEmbedding] 질문 임베딩 실패: embed 질문3") in lines
    assert lines[-1] == ("INFO", "[EnhancedEmbedding] 완료 - 질문: 4개, 키워드: 1개")


def test_service_failures_and_refusals(provider, log_lines):
    class FirstFails(FailingModel):
        def embed_query(self, text):
            if not self.seen:
                self.seen.append(text)
                raise RuntimeError("first")
            return super().embed_query(text)
    meta = {"page": 1}
    s = _core.EnhancedEmbeddingService(FirstFails())
    b = s.create_enhanced_embeddings(TEXT, meta)
    assert b["metadata"] is meta and b["questions"] == b["keywords"] == b["topics"] == []
    assert b["original_embedding"] == [float(len(TEXT)), 0.5]
    log_lines()
    s = _core.EnhancedEmbeddingService(FailingModel(always=True))
    with pytest.raises(RuntimeError, match="embed"):
        s.create_enhanced_embeddings(TEXT)
    assert log_lines() == [("INFO", "[EnhancedEmbedding] 향상된 임베딩 생성 시작"),
                           ("ERROR", "[EnhancedEmbedding] 향상된 임베딩 생성 실패: embed " + TEXT)]
    model = FailingModel()
    s = _core.EnhancedEmbeddingService(embedding_model=model)
    with pytest.raises(TypeError, match="chunk_metadata"):
        s.create_enhanced_embeddings(TEXT, [1])
    assert log_lines() == [] and model.seen == []


def test_processor_enhanced_embedding_end_to_end(llm, monkeypatch):
    import plugins.rag.docmill as docmill
    llm.default_answer = GOOD
    model = FailingModel()
    monkeypatch.setattr(_core, "get_embedding_model", lambda settings=None, logger=None, force_cpu=False: model)
    p = docmill.DocumentProcessor()
    r = p._create_enhanced_embedding(TEXT, None, {"use_enhanced_embedding": True})
    assert r["questions"] == ["q1", "q2"] and r["keywords"] == ["k1"] and r["topics"] == ["t1"]
    assert model.seen[:3] == [TEXT, "q1", "q2"] and len(llm.requests) == 1
