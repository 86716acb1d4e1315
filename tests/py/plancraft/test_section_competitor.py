"""The competitor step: the two prompt variants byte for byte, the detail
record's defaults, and the file states that end the step."""
import json

import pytest

from plancraft.section_doubles import Recorder, bare_generator, frame

ENTRIES = [
    {"company": "가나다", "main_products": "협업 도구", "strengths": ["s1", "s2", "s3", "s4", "s5"],
     "weaknesses": ["w1"], "market_share": "정보 없음", "revenue": "100억", "url": "https://a", "source": "b"},
    {"company": "라마", "description": "설명만", "source": "https://src", "market_share": "5%"},
    {"company": "바사", "revenue": None, "strengths": []},
]


def details():
    return [
        {"company": "가나다", "main_products": "협업 도구", "strengths": ["s1", "s2", "s3", "s4", "s5"],
         "weaknesses": ["w1"], "market_share": "정보 없음", "revenue": "100억", "source": "https://a"},
        {"company": "라마", "main_products": "설명만", "strengths": ["정보 없음"], "weaknesses": ["정보 없음"],
         "market_share": "5%", "revenue": "정보 없음", "source": "https://src"},
        {"company": "바사", "main_products": "정보 없음", "strengths": [], "weaknesses": ["정보 없음"],
         "market_share": "정보 없음", "revenue": None, "source": "정보 없음"},
    ]


def guideline(names, infos, current):
    return ("\n# 경쟁사 분석 지침\n\n다음은 실제 시장 조사를 통해 확인된 경쟁사들입니다. \n분석 대상 경쟁사: " + names
            + "\n\n## 경쟁사 상세 정보\n" + json.dumps(infos, ensure_ascii=False, indent=2)
            + "\n\n## 분석 요구사항\n\n1. 기업명 사용 규칙:\n- 위에 명시된 실제 기업명만 사용할 것\n- \"경쟁사A\", \"B사\" 등 가상의 기업명 사용 시 분석이 무효화됨\n- 각 기업의 공식 명칭을 정확히 사용할 것\n\n2. 분석 항목:\n□ 개별 기업 분석\n- 기업별 핵심 제품/서비스 특징\n- 기술력 및 시장 영향력\n- 확인된 강점과 약점\n\n□ 경쟁사 간 비교\n- 제품/서비스 차별점\n- 기술적 특징 비교\n- 시장 포지셔닝\n\n□ 시사점 도출\n- 각 기업의 전략적 방향\n- 시장 내 경쟁 구도\n- 우리 기업의 차별화 포인트\n\n3. 정보 표기 규칙:\n- 확인된 정보만 포함\n- 불확실한 정보는 \"정보 없음\"으로 표시\n- 추측성 내용 배제\n- 참고URL은 반드시 출처로 별도의 행에 포함해서 표기할 것\n- 개별 기업의 내용을 각각의 행으로 구조화하여 표기할 것\n\n4. 분석 형식:\n□ 시장 현황\n- 경쟁사 구성: "
            + names
            + "\n- 시장 특성 및 주요 동향\n\n□ 기업별 상세 분석\n(각 기업별로 위 분석 항목을 상세히 기술)\n\n□ 종합 분석 및 전략적 시사점\n(전체 경쟁 구도와 우리 기업의 차별화 방향)\n\n위 지침에 따라 경쟁사 분석을 작성해주세요.\n특히 실제 기업명을 정확히 사용하는 것이 매우 중요합니다.\n"
            + "\n\n" + current)


SHORT = ("\n# 경쟁사 분석\n\n분석 대상 경쟁사: 가나다, 라마, 바사\n\n## 경쟁사 정보\n"
         "\n### 가나다\n- 주요 제품/서비스: 협업 도구\n- 강점:\n  * s1\n  * s2\n  * s3\n- 약점:\n  * w1\n- 매출: 100억\n"
         "\n### 라마\n- 주요 제품/서비스: 설명만\n- 강점:\n  * 정보 없음\n- 약점:\n  * 정보 없음\n- 시장 점유율: 5%\n"
         "\n### 바사\n- 주요 제품/서비스: 정보 없음\n- 강점:\n- 약점:\n  * 정보 없음\n- 매출: None\n"
         "\n## 분석 요구사항\n1. 위 경쟁사들의 특징을 비교 분석해주세요.\n2. 실제 기업명만 사용하세요.\n3. 각 기업의 강점과 약점을 중심으로 분석하세요.\n\n"
         "본문\n\n\n본문")


@pytest.fixture
def competitor(plancraft, monkeypatch, tmp_path):
    config = {}
    monkeypatch.setattr(plancraft, "load_config", lambda: dict(config))

    def run(data=None, raw=None, switch=True, business=True):
        path = tmp_path / "000_competitors.json"
        if raw is not None:
            path.write_bytes(raw)
        elif data is not None:
            path.write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")
        g, recs = bare_generator(plancraft, get_section_content=Recorder("본문", "재작성"))
        context = {"current_section": "3. 경쟁", "current_subsection": "3.1 경쟁 현황"}
        if business:
            context["business_info"] = {}
        result = frame(g, {"requires_competitor_analysis": switch}, context, {"cache_dir": str(tmp_path)})
        return result, [c[0] for c in recs["get_section_content"].calls], g.logger.lines
    run.config = config
    return run


@pytest.mark.parametrize("provider", ["openai", None, "ollama ", "OLLAMA", "ollama"])
def test_prompt_variants(competitor, provider):
    if provider is not None:
        competitor.config["USE_LLM"] = provider
    result, prompts, lines = competitor({"competitors": ENTRIES})
    short = provider in ("OLLAMA", "ollama")
    assert prompts[1] == (SHORT if short else guideline("가나다, 라마, 바사", details(), "본문"))
    assert result["content"] == "재작성" and lines == []


def test_empty_list_still_rewrites(competitor):
    _, prompts, _ = competitor({"competitors": []})
    assert prompts[1] == guideline("", [], "본문")
    competitor.config["USE_LLM"] = "ollama"
    _, prompts, _ = competitor({"competitors": []})
    assert prompts[1].startswith("\n# 경쟁사 분석\n\n분석 대상 경쟁사: \n\n## 경쟁사 정보\n\n## 분석 요구사항\n")


@pytest.mark.parametrize("kwargs", [dict(switch=False, data={"competitors": ENTRIES}),
                                    dict(business=False, data={"competitors": ENTRIES}),
                                    dict(), dict(data={}), dict(data={"other": 1})])
def test_quiet_ends(competitor, kwargs):
    result, prompts, lines = competitor(**kwargs)
    assert len(prompts) == 1 and result["content"] == "본문" and lines == []


@pytest.mark.parametrize("kwargs, message", [
    (dict(raw="\ufeff{}".encode()), "Unexpected UTF-8 BOM"),
    (dict(raw=b"{bad"), "Expecting property name"),
    (dict(data={"competitors": [{"main_products": "x"}]}), "'company'"),
    (dict(data={"competitors": [{"company": 3}]}), "expected str instance, int found"),
    (dict(data=[{"company": "a"}]), "list"),
    (dict(raw=b'{"a": "\xff"}'), "utf-8"),
])
def test_errors_keep_the_text(competitor, kwargs, message):
    result, prompts, lines = competitor(**kwargs)
    assert len(prompts) == 1 and result["content"] == "본문"
    (level, line), = lines
    assert level == "error" and line.startswith("경쟁사 정보 처리 중 오류: ") and message in line


def test_failing_config_and_writer(competitor, plancraft, monkeypatch):
    import utils
    utils.fail_next["load_config"] = OSError("설정 없음")
    monkeypatch.setattr(plancraft, "load_config", utils.load_config)
    _, prompts, lines = competitor({"competitors": ENTRIES})
    assert lines == [("error", "경쟁사 정보 처리 중 오류: 설정 없음")] and len(prompts) == 1
