"""get_section_content over doubles: the prompt byte for byte, search terms,
routing of the searches, de-duplication, earlier sections, the answer's
clean-up and the one failure path."""
import asyncio
import time

import pytest

import utils_report
from plancraft.writer_doubles import AI, Search, context, run, writer

GUIDES = [
    "# 작성 지침 :",
    "1. 논리적 완성도를 중시하여 작성해주세요.",
    "   - 주장의 명확성", "   - 근거의 충실성", "   - 논리 전개의 자연스러움",
    "",
    "2. 전문성을 중시하여 작성해주세요.",
    "   - 전문 용어의 적절한 사용", "   - 업계 표준 반영", "   - 최신 트렌드 반영",
    "",
    "3. 실용성을 중시하여 작성해주세요.",
    "   - 실행 가능한 제안", "   - 구체적인 방안 제시", "   - 현실적인 고려사항 반영",
    "   ",
    "# 검색 결과 활용 방법:",
    "- 만약 위에 '## 관련 검색 결과:' 섹션이 있다면, 이 정보는 신뢰할 수 있는 실제 데이터입니다.",
    "- 반드시 이 검색 결과를 우선적으로 활용하여 응답을 작성하세요.",
    "- 검색 결과에 있는 정보는 임의로 변경하거나 무시하지 말고 그대로 사용하세요.",
    "- 검색 결과에 없는 정보는 임의로 생성하지 마세요.",
    "- 특히 투입인력, 사업추진체계, 업무분장 등의 정보는 검색 결과에 있는 실제 정보만 사용하세요.",
    "- 실제 기업이나 기관명이 아닌 가상의 기업명(A사, B사 등) 사용 금지",
]

BLOCK = "\n".join([
    "## 관련 검색 결과:", "",
    "### 웹 검색 결과:", "",
    "제목: 제목1", "URL: https://a.example/1", "검색엔진: auto", "",
    "제목: 제목2", "URL: https://b.example/2", "설명: 설명2", "검색엔진: duckduckgo", "",
    "### 문서 검색 결과:", "",
    "출처: 보고서.pdf", "내용: 문서 내용 1", "관련도: 0.12", "",
    "내용: 문서 내용 2", "둘째 줄", "",
    "### 검색 결과 활용 지침:",
    "- 검색 결과의 정보를 우선적으로 활용하세요.",
    "- 검색 결과에 없는 정보는 생성하지 말고 '정보 부족'이라고 명시하세요.",
    "- 투입인력, 사업추진체계, 업무분장 등은 검색 결과의 실제 정보만 사용하세요.",
    "", ""])

EARLIER = "## 이전 섹션들의 내용:\n\n=== 1. 개요_1.1 소개 ===\n첫 글\n\n=== 1. 개요_1.2 배경 ===\n둘째 글\n\n"

MANPOWER = [
    "[인력/조직 구성 작성 필수 지침]",
    '1. 반드시 "{p}" 사업의 인력/조직 정보만 사용하십시오.',
    "2. 다른 사업의 인력/조직 정보는 절대 참고하거나 혼용하지 마십시오.",
    '3. 검색 결과에서 "{p}" 사업의 관련 정보를 찾을 수 없는 경우:',
    '    - "정보 없음"이라고 명시하십시오.',
    "    - 임의로 다른 사업의 구성을 차용하지 마십시오.",
    "4. 정보 작성 시 다음 순서로 작성하십시오:",
    "    - 총 인력 규모 (제공된 경우)", "    - 조직/직무별 구성", "    - 세부 역할 및 책임",
    "    - 조직 간 업무분장 (해당되는 경우)",
    "",
    "※ 주의사항:",
    "- 검색 결과에서 확인된 실제 정보만 사용하십시오.",
    "- 불확실한 정보는 기재하지 마십시오.",
    "- 추측성 정보는 포함하지 마십시오." + " " * 15,
]


def expected_prompt(context_text, rules=None, project=None):
    lines = ["", "# 시간 정보", "- 현재 시점: 2026년 03월", "- 계획 기간: 2026년 3월 ~ 2031년 12월",
             "- 기준 연도: 2026년", "- 현재 분기: 2026년 1분기",
             "- 모든 계획과 일정은 반드시 2026년 03월 이후부터 시작하도록 작성",
             "- 과거 시점이 아닌 현재(2026년 03월) 시점을 기준으로 작성", "",
             "# 주어진 필수 정보", "요약", "",
             "# 지금까지 작성한 내용:", context_text, "",
             "이전 섹션들의 내용을 참고하여 일관된 문체로 다음 섹션을 작성해주세요.", "",
             "# 현재 작성할 섹션:", "2. 시장/2.1 규모", "",
             "모브의 시장 규모를 쓰세요", ""] + GUIDES
    lines += ["", "# 사용자 지정 작성 규칙", rules] if rules else ["", "# 작성 스타일 규칙", "STYLE"]
    text = "\n".join(lines) + "\n"
    if project is not None:
        text += "\n\n" + "\n" + "\n".join(MANPOWER).replace("{p}", project) + "\n"
    return text


@pytest.fixture
def march(plancraft):
    core = plancraft._core
    core._hold_clock(time.mktime((2026, 3, 15, 12, 0, 0, 0, 0, -1)))
    yield
    core._hold_clock(None)


def golden_generator(plancraft):
    web_client = Search([{"title": "제목1", "snippet": "요약1", "url": "https://a.example/1", "engine": "auto"}],
                        flip=True)
    rag_client = Search([{"source": "보고서.pdf", "content": "문서 내용 1", "score": 0.125}], flip=True)
    web = Search([{"type": "web", "title": "제목2", "url": "https://b.example/2", "description": "설명2",
                   "engine": "duckduckgo"}])
    rag = Search([{"content": "문서 내용 2\n둘째 줄", "metadata": {"source": "/x/y.pdf", "final_score": 0.9}}])
    return writer(plancraft, external_web_client=web_client, external_rag_client=rag_client, web=web, rag=rag)


@pytest.mark.parametrize("rules", ["", "- 개조식으로"])
def test_golden_prompt(plancraft, march, rules):
    g = golden_generator(plancraft)
    ctx = context(template={"requires_web": True, "requires_rag": True, "search_keywords": ["!k1", "!k2"]},
                  user_global_prompt=rules,
                  generated_sections={"1. 개요_1.1 소개": "첫 글", "1. 개요_1.2 배경": "둘째 글"})
    assert run(g.get_section_content("{product_name}의 시장 규모를 쓰세요", ctx)) == "본문"
    (args, kwargs), = g.call_ai_api.calls
    assert args == () and list(kwargs) == ["prompt", "require_json", "json_schema", "system_message"]
    assert kwargs["prompt"] == expected_prompt(BLOCK + EARLIER, rules or None)
    assert kwargs["require_json"] is True and kwargs["system_message"] == "SYS"
    assert list(kwargs["json_schema"]) == ["type", "required", "properties"]
    assert kwargs["json_schema"] == {"type": "object", "required": ["content"],
                                     "properties": {"content": {"type": "string"}}}
    assert ctx["time_info"] == {"current_year": 2026, "current_month": 3, "current_quarter": 1, "current_half": 1,
                                "next_year": 2027, "planning_start": "2026년 03월",
                                "planning_period": "2026년 3월 ~ 2031년 12월"}
    # The searches: web then documents per keyword, clients first, then in-process.
    assert g.external_web_client.calls == [(("k1",), {})]
    assert g.web.calls == [(("k2",), {})]
    assert g.external_rag_client.calls == [(("k1",), {"max_results": 5, "user_id": "user-1",
                                                      "rag_search_scope": "personal"})]
    assert g.rag.calls == [(("k2",), {"user_id": "user-1", "temp_settings": None, "rag_search_scope": "personal"})]
    debug = [m for level, m in g.logger.lines if level == "debug"]
    assert debug[:4] == ["[WEB] 웹 검색 결과 1개 추가됨 (키워드: k1)", "[RAG] 검색 결과 1개 추가됨 (키워드: k1)",
                         "[WEB] 웹 검색 결과 1개 추가됨 (키워드: k2)", "[RAG] 검색 결과 1개 추가됨 (키워드: k2)"]
    assert debug[4:10] == ["총 수집된 검색 결과: 4개", "- 웹 검색 결과: 2개", "- RAG 검색 결과: 2개",
                           "=== 검색 결과 프롬프트 ===", BLOCK, "=" * 25]


@pytest.mark.parametrize("info,project", [({"product_name": "모브", "project_name": "스마트 사업"}, "스마트 사업"),
                                          ({"product_name": "모브"}, "")])
def test_manpower_addendum(plancraft, march, info, project):
    g = writer(plancraft)
    ctx = context(business_info=info, template={"section_type": "manpower"})
    run(g.get_section_content("{product_name}의 시장 규모를 쓰세요", ctx))
    assert g.call_ai_api.calls[0][1]["prompt"] == expected_prompt("", project=project)
    for near in ["Manpower", " manpower"]:
        g = writer(plancraft)
        run(g.get_section_content("{product_name}의 시장 규모를 쓰세요", context(template={"section_type": near})))
        assert "[인력/조직" not in g.call_ai_api.calls[0][1]["prompt"]


def searched_terms(g):
    return [c[0][0] for c in g.web.calls]


@pytest.mark.parametrize("keywords,info,terms", [
    (["!{그대로} 검색"], {}, ["{그대로} 검색"]),
    (["!"], {}, [""]),
    (["{current_subsection} {product_name}"],
     {"product_name": "모브", "industry": "농업", "target_market": {"market_characteristics": "B2B"}},
     ["모브 2.1 규모 {product_name}", "농업 2.1 규모 {product_name}", "B2B 2.1 규모 {product_name}"]),
    (["시장"], {"target_market": "중소기업"}, ["중소기업 시장"]),
    (["시장"], {"target_market": ["목록"], "product_name": ""}, []),
    (["시장"], {}, []),
    (["!같은 말", "!같은 말", "시장", "!모브 시장"], {"product_name": "모브"}, ["같은 말", "모브 시장"]),
])
def test_search_terms(plancraft, keywords, info, terms):
    g = writer(plancraft)
    run(g.get_section_content("p", context(business_info=info,
                                           template={"requires_web": True, "search_keywords": keywords})))
    assert searched_terms(g) == terms


def test_section_config_template_seen_as_map(plancraft):
    g = writer(plancraft)
    tmpl = plancraft.SectionConfig(title="t", prompt="p", requires_web=True, search_keywords=["{template}"])
    ctx = context(template=tmpl, business_info={"product_name": "모브"})
    run(g.get_section_content("p", ctx))
    term, = searched_terms(g)
    assert term.startswith('모브 {\n  "title": "t"') and '"requires_web": true' in term
    assert ctx["template"] is tmpl


@pytest.mark.parametrize("value", [False, 0, "", None])
def test_falsy_web_switch_searches_nothing(plancraft, value):
    g = writer(plancraft)
    run(g.get_section_content("p", context(template={"requires_web": value, "search_keywords": ["!a"]})))
    assert g.web.calls == []


def test_routing(plancraft, monkeypatch):
    made = []

    class Processor:
        def __init__(self):
            made.append(self)
            self.calls = []

        async def search(self, *args, **kwargs):
            self.calls.append(args)
            return [{"content": args[0], "type": "own"}]
    monkeypatch.setattr(plancraft, "DocumentProcessor", Processor)
    down = Search([{"title": "x", "url": "u"}], available=False)
    g = writer(plancraft, external_web_client=down, external_rag_client=Search([], available=False),
               web=Search([{"type": "web", "url": "w"}]))
    tmpl = {"requires_web": True, "requires_rag": True, "search_keywords": ["!a", "!b", "!c"]}
    run(g.get_section_content("p", context(template=tmpl)))
    run(g.get_section_content("p", context(template=tmpl)))
    assert len(made) == 1 and g.rag is made[0]
    assert made[0].calls == [("a",), ("b",), ("c",)] * 2
    assert down.calls == [] and len(g.web.calls) == 6
    prompt = g.call_ai_api.calls[0][1]["prompt"]
    # The hit's own "type" stays, so it is neither a web nor a document hit.
    assert "- RAG 검색 결과: 0개" in [m for _, m in g.logger.lines]
    assert "### 문서 검색 결과:" not in prompt


def test_removed_client_and_raising_search(plancraft):
    g = writer(plancraft, web=Search([], RuntimeError("검색 고장")))
    ctx = context(template={"requires_web": True, "search_keywords": ["!a", "!b", "!c"]})
    with pytest.raises(ValueError, match="^섹션 내용 생성 실패: 검색 고장$"):
        run(g.get_section_content("p", ctx))
    assert searched_terms(g) == ["a", "b"] and g.call_ai_api.calls == []
    assert ("error", "섹션 내용 생성 실패: 검색 고장") in g.logger.lines


def test_deduplication_in_prompt(plancraft):
    long = "가" * 200
    hits = [{"url": "u1", "title": "첫째"}, {"url": "u1", "title": "둘째"}, {"url": "", "title": "빈 주소"},
            {"title": "주소 없음"}, {"type": "rag", "content": long + "A"}, {"type": "rag", "content": long + "B"},
            {"type": "rag", "content": "u1"}, {"type": "rag", "content": ""}, {"type": "기타", "content": "x"},
            {"type": "rag", "content": "점수", "score": True}, {"type": "rag", "content": "점수2", "score": 0.675}]
    g = writer(plancraft, web=Search(hits))
    run(g.get_section_content("p", context(template={"requires_web": True, "search_keywords": ["!a"]})))
    prompt = g.call_ai_api.calls[0][1]["prompt"]
    assert "첫째" in prompt and "둘째" not in prompt and "빈 주소" not in prompt and "주소 없음" not in prompt
    assert prompt.count(long) == 1 and "내용: u1" not in prompt
    assert "관련도: 1.00" in prompt and "관련도: 0.68" in prompt
    lines = [m for _, m in g.logger.lines]
    assert "총 수집된 검색 결과: 5개" in lines and "- RAG 검색 결과: 3개" in lines


def entries(n, size):
    return {f"s_{i}": "가" * size for i in range(1, n + 1)}


def test_earlier_sections_threshold(plancraft):
    # One entry is 12 code points besides its text.
    for size, summarised in [(53808 - 12, False), (53809 - 12, True)]:
        g = writer(plancraft)
        run(g.get_section_content("p", context(generated_sections={"k": "가" * size})))
        prompt = g.call_ai_api.calls[0][1]["prompt"]
        assert ("## 이전 섹션들의 요약:" in prompt) is summarised
        assert ("## 이전 섹션들의 내용:" in prompt) is not summarised
    assert "=== k ===\n" + "가" * 40 + "\n\n" in prompt


def test_failing_summary_keeps_last_two(plancraft, monkeypatch):
    monkeypatch.setattr(utils_report, "summarize_raises", RuntimeError("요약 불가"))
    sections = {f"s_{i}": f"글{i}" for i in range(1, 6)}
    sections["s_1"] = "가" * 60000
    g = writer(plancraft)
    run(g.get_section_content("p", context(generated_sections=sections)))
    prompt = g.call_ai_api.calls[0][1]["prompt"]
    assert "## 최근 작성된 섹션들:\n\n=== s_4 ===\n글4\n\n=== s_5 ===\n글5\n\n\n\n" in prompt
    assert "s_3" not in prompt
    assert ("warning", "이전 섹션 요약 실패: 요약 불가") in g.logger.lines


def test_empty_summary_taken(plancraft, monkeypatch):
    monkeypatch.setattr(plancraft, "summarize_content", lambda text: "")
    g = writer(plancraft)
    run(g.get_section_content("p", context(generated_sections={"k": "가" * 60000})))
    assert "# 지금까지 작성한 내용:\n## 이전 섹션들의 요약:\n\n\n\n\n\n이전" in g.call_ai_api.calls[0][1]["prompt"]


@pytest.mark.parametrize("answer,text", [
    ({"content": "## 2. 시장/2.1 규모\n본문 [1] \"key\": 값\n\n \n\n끝 "}, "본문 1  값\n\n끝"),
    ({"title": "제목", "items": [{"body": "몸"}, 3]}, "제목\n\n몸"),
    ("그냥 글", "그냥 글"),
    ({"content": "앞\ud800뒤 [x]\n\n\n\udcff"}, "앞\ud800뒤 x\n\n\udcff"),
    (12, "12"),
])
def test_answer_text_and_cleanup(plancraft, answer, text):
    g = writer(plancraft, ai=AI(answer))
    assert run(g.get_section_content("p", context())) == text


@pytest.mark.parametrize("answer,message", [
    ({"content": "[{\"a\": }] \"b\"  :\n\n"}, "생성된 내용이 비어있습니다"),
    ({"n": 1, "ok": True}, "응답에서 텍스트 내용을 추출할 수 없습니다"),
    ({"content": 5}, "argument 'content' must be str, not int"),
])
def test_failures(plancraft, answer, message):
    g = writer(plancraft, ai=AI(answer))
    with pytest.raises(ValueError, match="^섹션 내용 생성 실패: " + message):
        run(g.get_section_content("p", context()))
    assert [level for level, m in g.logger.lines if m.startswith("섹션 내용 생성 실패: ")] == ["error"]


@pytest.mark.parametrize("messages,text", [({"style": "STYLE"}, "섹션 생성을 위한 시스템 메시지를 로드할 수 없습니다."),
                                           ({"section": "SYS"}, "섹션 생성을 위한 스타일 메시지를 로드할 수 없습니다.")])
def test_missing_message_makes_no_call(plancraft, messages, text):
    g = writer(plancraft, messages=messages)
    ctx = context(template={"requires_web": True, "search_keywords": ["!a"]})
    with pytest.raises(ValueError) as err:
        run(g.get_section_content("p", ctx))
    assert str(err.value) == "섹션 내용 생성 실패: " + text
    assert g.web.calls == [] and g.call_ai_api.calls == []


def test_missing_keys_and_bad_prompt(plancraft):
    g = writer(plancraft)
    ctx = context()
    del ctx["current_subsection"]
    with pytest.raises(ValueError, match="^섹션 내용 생성 실패: 'current_subsection'$"):
        run(g.get_section_content("p", ctx))
    with pytest.raises(TypeError):
        g.get_section_content(None, context())


def test_cancellation_passes_unwrapped(plancraft):
    g = writer(plancraft, ai=AI(asyncio.CancelledError()))
    with pytest.raises(asyncio.CancelledError):
        run(g.get_section_content("p", context()))
    assert not [m for _, m in g.logger.lines if m.startswith("섹션 내용 생성 실패")]


def test_validation_switch(plancraft):
    seen = []

    async def validate(content, ctx):
        seen.append(content)
        return {"검증": content}
    g = writer(plancraft, ai=AI({"content": "  본문  \n"}), _validate_and_improve_content=validate)
    assert run(g.get_section_content("p", context())) == "본문"
    assert run(g.get_section_content("p", context(use_validation=True))) == {"검증": "본문"}
    assert seen == ["본문"]


def test_long_hostile_answer(plancraft):
    unit = '"키": [값] {x} "열린\n \n\t\n \n## 2.1 규모\n' + " " * 40 + "\n"
    answer = unit * (2 ** 20 // len(unit.encode()) + 1)
    g = writer(plancraft, ai=AI({"content": answer}))
    text = run(g.get_section_content("p", context()))
    assert not set("[]{}") & set(text) and "\n \n\t\n" not in text
    assert text.startswith("값 x \"열린\n\n")


def test_parallel_subsections_share_one_processor_and_free_loop(plancraft, monkeypatch):
    made = []

    class Processor:
        def __init__(self):
            made.append(self)

        async def search(self, query, **kwargs):
            await asyncio.sleep(0.05)
            return [{"content": "문서 " + query}]
    monkeypatch.setattr(plancraft, "DocumentProcessor", Processor)

    def slow_summary(text):
        time.sleep(0.4)
        return "요약"
    monkeypatch.setattr(plancraft, "summarize_content", slow_summary)
    g = writer(plancraft)
    big = {"k": "가" * 60000}

    async def main():
        ticks = []
        stop = asyncio.Event()

        async def ticker():
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)
        t = asyncio.create_task(ticker())
        texts = await asyncio.gather(*[
            g.get_section_content("p", context(generated_sections=big,
                                               template={"requires_rag": True, "search_keywords": [f"!{i}"]}))
            for i in range(3)])
        stop.set()
        await t
        return texts, ticks
    texts, ticks = run(main())
    assert texts == ["본문"] * 3 and len(made) == 1
    assert max(b - a for a, b in zip(ticks, ticks[1:])) < 0.2
    assert sorted(c[1]["prompt"].count("내용: 문서 ") for c in g.call_ai_api.calls) == [1, 1, 1]


def test_task_cancelled_during_search(plancraft):
    started = asyncio.Event()

    class Slow:
        async def search(self, *args, **kwargs):
            started.set()
            await asyncio.sleep(30)
            return []
    g = writer(plancraft, web=Slow())

    async def main():
        task = asyncio.create_task(g.get_section_content(
            "p", context(template={"requires_web": True, "search_keywords": ["!a"]})))
        await asyncio.wait_for(started.wait(), 5)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 5)
    run(main())
    assert g.call_ai_api.calls == []
    assert not [m for _, m in g.logger.lines if m.startswith("섹션 내용 생성 실패")]
