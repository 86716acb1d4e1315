"""analyze_business_info: the guideline searches, the request, the progress
reports, the attempts and their default record, the checks of the answer and
the optional cache file."""
import asyncio
import datetime
import json
import threading

import pytest

from plancraft.analysis_doubles import AI, Search, Texts, config, copied, generator, pauses, run  # noqa: F401

GOOD = {"product_name": "모브", "problem_to_solve": "문제", "value_proposition": "가치",
        "key_features": [{"feature": "f", "description": "d"}],
        "target_market": {"market_characteristics": "중소 제조", "market_size": "1조", "customer_segments": ["a"],
                          "region": "국내"}}
QUERIES = ["사업계획서 평가기준", "사업계획서 작성지침", "제안서 평가항목"]
HEADER = "=== 작성 지침 및 평가기준 ===\n\n"
PROMPT = "\n다음 사업계획서 내용을 분석하여 구조화된 정보를 추출해주세요.\n\n=== 사업 개요 ===\n요약 본문\n"
SCHEMA = {
    "type": "object",
    "required": ["product_name", "problem_to_solve", "value_proposition", "key_features", "target_market"],
    "properties": {
        "product_name": {"type": "string", "maxLength": 50, "description": "제품/서비스의 공식 명칭 (50자 이내)",
                         "examples": ["AI 기반 스마트 공정 최적화 시스템", "지능형 물류 관리 플랫폼"]},
        "problem_to_solve": {"type": "string", "description": "해결하고자 하는 핵심 문제/니즈"},
        "value_proposition": {"type": "string", "description": "제품/서비스가 제공하는 핵심 가치"},
        "key_features": {"type": "array", "description": "핵심 기능과 특징 목록",
                         "items": {"type": "object", "required": ["feature", "description"],
                                   "properties": {"feature": {"type": "string"}, "description": {"type": "string"}}}},
        "target_market": {"type": "object",
                          "required": ["market_characteristics", "market_size", "customer_segments", "region"],
                          "properties": {"market_characteristics": {"type": "string"},
                                         "market_size": {"type": "string"},
                                         "customer_segments": {"type": "array", "items": {"type": "string"}},
                                         "region": {"type": "string"}}}}}
DEFAULT = {"product_name": "", "problem_to_solve": "", "value_proposition": "", "key_features": [],
           "target_market": {"market_characteristics": "", "market_size": "", "customer_segments": [], "region": ""}}
DOC_KW = {"user_id": "user-1", "temp_settings": None, "rag_search_scope": "personal"}
CLIENT_KW = {"max_results": 5, "user_id": "user-1", "rag_search_scope": "personal"}


def analyse(g, callback=None):
    return run(g.analyze_business_info("요약 본문", callback) if callback else g.analyze_business_info("요약 본문"))


@pytest.mark.parametrize("provider,route,answers,context", [
    ("openai", "rag", [[{"content": "c1", "metadata": {"source": "s", "filename": "f.pdf"}},
                        {"content": "c2", "metadata": {}}], [], []],
     HEADER + "=== 문서 ===\nc1\n\n=== 문서 ===\nc2"),
    ("openai", "client", [[{"source": "a.pdf", "content": "x", "score": 0.5}],
                          [{"source": "Unknown", "content": "y", "score": 0}], [{"content": None}]],
     HEADER + "=== a.pdf ===\nx\n\n=== Unknown ===\ny\n\n=== 문서 ===\nNone"),
    ("ollama", "ollama", ["t1", "", "t3"], HEADER + "=== 검색 결과 ===\nt1\n\n=== 검색 결과 ===\nt3"),
    ("ollama", "ollama", [""], HEADER),
    ("Ollama", "rag", [[]], HEADER),
    (" ollama", "rag", [[]], HEADER),
])
def test_guideline_context_per_search_kind(plancraft, config, pauses, provider, route, answers, context):
    config["USE_LLM"] = provider
    ai = AI(GOOD)
    doc, client, texts = Search(*answers), Search(*answers), Texts(*answers)
    g = generator(plancraft, ai=ai, rag=doc, get_rag_results_for_ollama=texts,
                  external_rag_client=client if route == "client" else Search([], available=False))
    assert analyse(g) == GOOD
    args, kwargs = ai.calls[0]
    assert args == () and list(kwargs) == ["prompt", "require_json", "json_schema", "system_message",
                                           "provider", "model"]
    assert kwargs["system_message"] == "BSYS\n\n" + context
    assert kwargs["prompt"] == PROMPT and kwargs["require_json"] is True and kwargs["json_schema"] == SCHEMA
    assert (kwargs["provider"], kwargs["model"]) == ("p1", "m1")
    calls = {"rag": (doc.calls, DOC_KW), "client": (client.calls, CLIENT_KW), "ollama": (texts.calls, {})}[route]
    assert calls[0] == [((q,), calls[1]) for q in QUERIES]
    assert pauses == []


def test_document_processor_made_once_for_all_queries(plancraft, config, pauses, monkeypatch):
    made = []

    def processor():
        made.append(1)
        return Search([{"content": "c"}])
    monkeypatch.setattr(plancraft, "DocumentProcessor", processor)
    g = generator(plancraft, ai=AI(GOOD))
    analyse(g)
    assert made == [1] and len(g.rag.calls) == 3


@pytest.mark.parametrize("asynchronous", [False, True])
def test_reports_in_order_on_the_loop_thread(plancraft, config, pauses, asynchronous):
    seen, threads = [], []

    def record(*args):
        threads.append(threading.get_ident())
        seen.append(args)

    async def arecord(*args):
        await asyncio.sleep(0)
        record(*args)
    g = generator(plancraft, ai=AI(GOOD))
    main = threading.get_ident()
    assert analyse(g, arecord if asynchronous else record) == GOOD
    assert set(threads) == {main} and pauses == [6]
    summary = "✅ 기본정보 분석이 완료되었습니다!\n\n📋 주제: 모브\n🎯 목표시장: 중소 제조\n💡 핵심가치: 가치"
    assert seen == [
        ("메타데이터 분석 준비 중...", 5, "metadata_init",
         {"section_name": "metadata_init", "title": "메타데이터 분석 준비",
          "content": "📊 문서 작성을 위한 설정을 초기화하고 있습니다...", "status": "processing"}),
        ("RAG 검색 수행 중...", 8, "rag_search",
         {"section_name": "rag_search", "title": "지식베이스 검색 수행",
          "content": "📚 내부 문서에서 작성 지침과 평가기준을 검색하고 있습니다...", "status": "processing"}),
        ("AI 메타데이터 분석 중...", 9, "ai_analysis",
         {"section_name": "ai_analysis", "title": "AI 사업정보 분석",
          "content": "🤖 AI가 내용을 분석하여 핵심 정보를 추출하고 있습니다...", "status": "processing"}),
        ("메타데이터 분석 완료", 10, "metadata_complete",
         {"section_name": "metadata_complete", "title": "메타데이터 분석 완료", "content": summary,
          "status": "completed"})]
    assert [list(d) for *_, d in seen] == [["section_name", "title", "content", "status"]] * 4


def test_missing_message_retries_then_default(plancraft, config, pauses):
    ai = AI(GOOD)
    g = generator(plancraft, ai=ai, messages={}, rag=Search([]))
    result = analyse(g)
    reason = "사업 정보 분석을 위한 시스템 메시지를 로드할 수 없습니다."
    assert result == dict(DEFAULT, error="사업 정보 분석 실패: " + reason)
    assert list(result) == list(DEFAULT) + ["error"]
    assert ai.calls == [] and len(g.rag.calls) == 9 and pauses == [1, 1]
    wanted = [("error", f"시도 1/3 실패: {reason}"), ("debug", "재시도 중... (2/3)"),
              ("error", f"시도 2/3 실패: {reason}"), ("debug", "재시도 중... (3/3)"),
              ("error", f"시도 3/3 실패: {reason}"), ("error", "모든 재시도 실패")]
    assert [l for l in g.logger.lines if l[0] == "error" or l[1].startswith("재시도")] == wanted


def test_failure_then_success(plancraft, config, pauses):
    ai = AI(ValueError("JSON 응답 처리 실패: 없음"), GOOD)
    g = generator(plancraft, ai=ai, rag=Search([]))
    assert analyse(g) == GOOD and len(ai.calls) == 2 and pauses == [1]
    assert [l for l in g.logger.lines if l[0] == "error"] == [("error", "시도 1/3 실패: JSON 응답 처리 실패: 없음")]
    debug = [m for lvl, m in g.logger.lines if lvl == "debug"]
    start = debug.index("=== AI 응답 내용 ===")
    assert debug[start:start + 5] == ["=== AI 응답 내용 ===", json.dumps(GOOD, ensure_ascii=False, indent=2),
                                      "==================", "---------------------------응답 검증 시작...",
                                      "서비스/제품명 검증: 모브"]
    assert debug[-2:] == ["모든 검증 통과", "사업 정보 분석 완료"]


def test_callback_raising_in_report_one_escapes_in_report_two_fails_attempt(plancraft, config, pauses):
    def first(*args):
        raise RuntimeError("boom")
    g = generator(plancraft, ai=AI(GOOD))
    with pytest.raises(RuntimeError, match="boom"):
        analyse(g, first)
    assert g.logger.lines == []

    raised = []

    def second(message, *rest):
        if message == "RAG 검색 수행 중..." and not raised:
            raised.append(1)
            raise RuntimeError("once")
    ai = AI(GOOD)
    g = generator(plancraft, ai=ai, rag=Search([]))
    assert analyse(g, second) == GOOD
    assert ("error", "시도 1/3 실패: once") in g.logger.lines and len(ai.calls) == 1 and pauses == [6, 6, 1]


def test_summary_must_be_text(plancraft):
    g = generator(plancraft)
    for bad in (None, 3, b"x"):
        with pytest.raises(TypeError):
            g.analyze_business_info(bad)


def with_(**changes):
    answer = copied(GOOD)
    for key, value in changes.items():
        if value is KeyError:
            answer.pop(key)
        else:
            answer[key] = value
    return answer


def market(**changes):
    m = copied(GOOD["target_market"])
    for key, value in changes.items():
        if value is KeyError:
            m.pop(key)
        else:
            m[key] = value
    return m


@pytest.mark.parametrize("answer,lines,message", [
    (["x"], ["응답 타입 오류: list"], "응답이 JSON 형식이 아닙니다"),
    ("text", ["응답 타입 오류: str"], "응답이 JSON 형식이 아닙니다"),
    ({}, ["필수 필드 누락: ['product_name', 'problem_to_solve', 'value_proposition', 'key_features', 'target_market']",
          "현재 필드: []"],
     "필수 필드 누락: product_name, problem_to_solve, value_proposition, key_features, target_market"),
    (with_(key_features=KeyError, target_market=KeyError, product_name=""),
     ["필수 필드 누락: ['key_features', 'target_market']",
      "현재 필드: ['product_name', 'problem_to_solve', 'value_proposition']"],
     "필수 필드 누락: key_features, target_market"),
    (with_(product_name=""), ["서비스/제품명이 비어있음"], "서비스/제품명이 비어있습니다"),
    (with_(product_name=None), ["서비스/제품명이 비어있음"], "서비스/제품명이 비어있습니다"),
    (with_(target_market="시장"), ["목표 시장 타입 오류: str"], "목표 시장 정보가 올바른 형식이 아닙니다"),
    (with_(target_market=market(region=KeyError, market_size=KeyError)),
     ["목표 시장 필수 필드 누락: ['market_size', 'region']",
      "현재 필드: ['market_characteristics', 'customer_segments']"],
     "목표 시장 정보 필수 필드 누락: market_size, region"),
    (with_(target_market=market(customer_segments="a")), ["고객 세그먼트 타입 오류: str"],
     "고객 세그먼트는 배열 형식이어야 합니다"),
    (with_(key_features={"feature": "f"}), ["기능 목록 타입 오류: dict"], "주요 기능 및 특징은 배열 형식이어야 합니다"),
    (with_(key_features=[{"feature": "a", "description": "b"}, {"feature": "X"}, "Y"]),
     ["기능 항목 1 형식 오류: {'feature': 'X'}"], "주요 기능 및 특징의 형식이 올바르지 않습니다"),
    (with_(key_features=[{"feature": "a", "description": "b"}, {"feature": "a", "description": "b"}, "X"]),
     ["기능 항목 2 형식 오류: X"], "주요 기능 및 특징의 형식이 올바르지 않습니다"),
])
def test_validation_faults(plancraft, config, pauses, answer, lines, message):
    g = generator(plancraft, ai=AI(answer), rag=Search([]))
    result = analyse(g)
    assert result["error"] == "사업 정보 분석 실패: " + message
    first_attempt = g.logger.lines[:g.logger.lines.index(("error", "시도 1/3 실패: " + message))]
    assert [m for lvl, m in first_attempt if lvl == "error"] == lines


@pytest.mark.parametrize("changes,name", [
    ({"product_name": "가" * 60}, "가" * 50),
    ({"product_name": "나" * 50}, "나" * 50),
    ({"product_name": "   "}, "   "),
])
def test_passing_answers_keep_their_keys(plancraft, config, pauses, changes, name):
    answer = with_(extra="x", problem_to_solve=None, key_features=[], **changes)
    answer["target_market"]["more"] = 1
    g = generator(plancraft, ai=AI(answer), rag=Search([]))
    result = analyse(g)
    assert result == dict(answer, product_name=name)
    assert ("debug", "서비스/제품명 검증: " + changes["product_name"]) in g.logger.lines


@pytest.fixture
def clock(plancraft):
    yield plancraft._core._hold_clock
    plancraft._core._hold_clock(None)


@pytest.mark.parametrize("member", ["absent", "empty"])
def test_no_cache_member_writes_nothing(plancraft, config, pauses, tmp_path, member):
    g = generator(plancraft, ai=AI(GOOD), rag=Search([]))
    if member == "empty":
        g.cache_paths = {}
    analyse(g)
    assert list(tmp_path.rglob("*.json")) == []
    assert not any(m.startswith("캐시 저장") for _, m in g.logger.lines)
    assert g.logger.lines[-1] == ("debug", "사업 정보 분석 완료")


@pytest.mark.parametrize("when,stamp", [
    (datetime.datetime(2025, 1, 31, 9, 5, 3, 42), "2025-01-31T09:05:03.000042"),
    (datetime.datetime(2025, 2, 1, 0, 0, 0), "2025-02-01T00:00:00"),
])
def test_cache_member_writes_the_file(plancraft, config, pauses, tmp_path, clock, when, stamp):
    clock(when.timestamp())
    (tmp_path / "cache").mkdir()
    path = tmp_path / "cache" / "000_business_info.json"
    answer = with_(product_name="가" * 60)
    g = generator(plancraft, ai=AI(answer), rag=Search([]), cache_paths={"business_info": str(path)})
    result = analyse(g)
    expected = {"business_info": result, "created_at": stamp}
    assert path.read_bytes() == json.dumps(expected, ensure_ascii=False, indent=2).encode()
    assert ("debug", "캐시 저장 중...") in g.logger.lines and ("debug", "캐시 저장 완료") in g.logger.lines
    assert [p.name for p in path.parent.iterdir()] == [path.name]


def test_cache_member_without_entry(plancraft, config, pauses, tmp_path):
    g = generator(plancraft, ai=AI(GOOD), rag=Search([]), cache_paths={"cache_dir": str(tmp_path)})
    seen = []
    assert analyse(g, lambda *a: seen.append(a[0])) == GOOD
    errors = [l for l in g.logger.lines if l[0] == "error"]
    assert errors == [("error", "캐시 저장 실패: 'business_info'"), ("error", "사업 정보 캐시 저장 실패: 'business_info'")]
    assert seen[-1] == "메타데이터 분석 완료" and list(tmp_path.rglob("*.json")) == []


@pytest.mark.parametrize("length,shown", [(100, "가" * 100), (101, "가" * 100 + "...")])
def test_summary_cut(plancraft, config, pauses, length, shown):
    seen = []
    g = generator(plancraft, ai=AI(with_(value_proposition="가" * length)), rag=Search([]))
    analyse(g, lambda *a: seen.append(a))
    assert seen[-1][3]["content"].endswith("\n💡 핵심가치: " + shown)


@pytest.mark.parametrize("kind,content", [("business_info", None), ("competitors", " \n"),
                                          ("target_market", "")])
def test_real_message_files_missing_or_blank(plancraft, config, pauses, monkeypatch, tmp_path, kind, content):
    report = tmp_path / "report"
    (report / "config").mkdir(parents=True)
    if content is not None:
        (report / "config" / f"{kind}_system_message.txt").write_text(content, encoding="utf-8")
    monkeypatch.setattr(plancraft, "current_dir", str(report))
    ai = AI(GOOD)
    g = generator(plancraft, ai=ai, rag=Search([{"content": "a"}]), web=Search([{"url": "u"}]))
    del g._load_system_message
    g.executive_summary = ""
    if kind == "business_info":
        assert analyse(g)["error"] == "사업 정보 분석 실패: 사업 정보 분석을 위한 시스템 메시지를 로드할 수 없습니다."
        missing = ("error", "시스템 메시지 파일을 찾을 수 없음: " + str(report / "config" / "business_info_system_message.txt"))
        assert g.logger.lines.count(missing) == 3
    elif kind == "competitors":
        assert run(g.analyze_competitors({"product_name": "모브"}))["error"] == (
            "경쟁사 분석 실패: 경쟁사 분석을 위한 시스템 메시지를 로드할 수 없습니다.")
    else:
        assert run(g.analyze_target_market({"product_name": "모브", "target_market": "제조"})) == {}
        assert g.logger.lines[-1] == ("error", "목표 시장 분석 실패: 목표 시장 분석을 위한 시스템 메시지를 로드할 수 없습니다.")
    assert ai.calls == []
