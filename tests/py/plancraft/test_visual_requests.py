"""The visual requests (Graphviz, SWOT, Mermaid) over gateway doubles: prompts,
schemas, answer checks, failure lines and traces, text-only arguments."""
import asyncio
import threading

import pytest

from plancraft import gateway_doubles
from plancraft.visual_doubles import Log, bare_generator, run

STYLE_ORGANISATION = (
    "\n    // 기본 그래프 스타일\n    graph [\n        size=\"8.5,11!\",\n        ratio=fill,        \n"
    "        fontname=\"Pretendard\",\n        fontsize=14,\n        rankdir=TB,\n        splines=ortho,\n"
    "        nodesep=0.8,\n        ranksep=1.0,\n        pad=0.5\n    ];\n\n    // 기본 노드 스타일\n    node [\n"
    "        fontname=\"Pretendard\",\n        fontsize=12,\n        shape=box,\n        style=\"rounded,filled\",\n"
    "        fillcolor=\"#e7f5ff\",\n        color=\"#1971c2\",\n        margin=\"0.3,0.2\"\n    ];\n\n"
    "    // 기본 엣지 스타일\n    edge [\n        fontname=\"Pretendard\",\n        fontsize=10,\n"
    "        color=\"#1971c2\",\n        arrowhead=\"normal\",\n        arrowsize=0.8,\n        penwidth=1.0\n    ];\n")

FAMILIES = [
    ("조직 구성", ("#e7f5ff", "#1971c2", "#1971c2", "normal")),
    ("추진일정", ("#fff9db", "#e67700", "#e67700", "vee")),
    ("컨소시엄 구성", ("#ebfbee", "#2b8a3e", "#2b8a3e", "diamond")),
    ("운영 전략", ("#f3f0ff", "#5f3dc4", "#5f3dc4", "normal")),
    ("시스템 구성도", ("#e7f5ff", "#1971c2", "#868e96", "normal")),
    ("시스템 아키텍처", ("#e7f5ff", "#1971c2", "#868e96", "normal")),
    ("조직구성", ("#f8f9fa", "#495057", "#495057", "normal")),
    ("조직 구성 ", ("#f8f9fa", "#495057", "#495057", "normal")),
]


class Gateway:
    """call_ai_api and _load_system_message replaced on the instance."""

    def __init__(self, gen, answer=None, fail=None, system="시스템"):
        self.calls, self.types = [], []
        self.answer, self.fail, self.system = answer, fail, system
        self.threads = []
        gen.call_ai_api = self.call_ai_api
        gen._load_system_message = self.load

    def load(self, message_type):
        self.types.append(message_type)
        return self.system

    async def call_ai_api(self, **kwargs):
        self.calls.append(kwargs)
        self.threads.append(threading.get_ident())
        await asyncio.sleep(0)
        if self.fail:
            raise self.fail
        return self.answer


@pytest.fixture
def gen(plancraft):
    return bare_generator(plancraft)


def style_of(family):
    fill, line, edge, arrow = family
    return (STYLE_ORGANISATION.replace("#e7f5ff", fill).replace("color=\"#1971c2\",\n        margin",
                                                                "color=\"%s\",\n        margin" % line)
            .replace("color=\"#1971c2\",\n        arrowhead=\"normal\"",
                     "color=\"%s\",\n        arrowhead=\"%s\"" % (edge, arrow)))


@pytest.mark.parametrize("name,family", FAMILIES)
def test_diagram_prompt_and_schema(gen, name, family):
    answer = {"diagram": {"type": "graph", "dot_source": "graph { a }", "options": {}}, "extra": 1}
    gw = Gateway(gen, answer)
    assert run(gen.get_diagram_data(name, "본문 {x}")) is answer
    (sent,) = gw.calls
    assert list(sent) == ["prompt", "require_json", "json_schema", "system_message"]
    assert sent["require_json"] is True and sent["system_message"] == "시스템" and gw.types == ["diagram"]
    prompt = sent["prompt"]
    assert prompt.startswith("\n다음은 사업계획서의 " + name + " 섹션 내용입니다.")
    assert ("\n\n# " + name + " 섹션 내용\n본문 {x}\n\n# 기본 스타일\n" + style_of(family) +
            "\n\n# 응답 형식\n") in prompt
    assert sent["json_schema"] == {
        "type": "object", "required": ["diagram"],
        "properties": {"diagram": {
            "type": "object", "required": ["type", "dot_source", "options"],
            "properties": {"type": {"type": "string", "enum": ["digraph", "graph"]},
                           "dot_source": {"type": "string", "minLength": 1},
                           "options": {"type": "object", "required": ["title", "description"],
                                       "properties": {"title": {"type": "string"},
                                                      "description": {"type": "string"}}}}}}}
    assert gen.logger.lines == []


@pytest.mark.parametrize("answer,result,lines", [
    ({"diagram": {"dot_source": ""}}, "same", []),
    ({"diagram": {"type": "Digraph"}}, None, [("warning", "지원하지 않는 다이어그램 타입: Digraph")]),
    ({"diagram": {"type": "DIGRAPH"}}, None, [("warning", "지원하지 않는 다이어그램 타입: DIGRAPH")]),
    ({"diagram": {"type": 7}}, None, [("warning", "지원하지 않는 다이어그램 타입: 7")]),
    ({}, None, [("warning", "다이어그램 데이터 없음")]),
    ({"other": 1}, None, [("warning", "다이어그램 데이터 없음")]),
    ({"diagram": "digraph { a }"}, None, [("error", "다이어그램 데이터 생성 실패: 'str' object has no attribute 'get'")]),
    ({"diagram": ["x"]}, None, [("error", "다이어그램 데이터 생성 실패: 'list' object has no attribute 'get'")]),
])
def test_diagram_answer_checks(gen, capsys, answer, result, lines):
    Gateway(gen, answer)
    got = run(gen.get_diagram_data("기타", "내용"))
    assert got is (answer if result == "same" else None)
    if result == "same":
        assert "type" not in answer["diagram"]
    assert gen.logger.lines == lines
    err = capsys.readouterr().err  # a trace only after an error line
    assert ("Error" in err) == (bool(lines) and lines[0][0] == "error")


def test_diagram_failures(gen, capsys):
    gw = Gateway(gen, system="")
    assert run(gen.get_diagram_data("기타", "내용")) is None
    assert gw.calls == []  # no system message: nothing sent
    assert gen.logger.lines == [("error", "다이어그램 데이터 생성 실패: 다이어그램 생성을 위한 시스템 메시지를 로드할 수 없습니다.")]
    assert "시스템 메시지" in capsys.readouterr().err

    gen.logger = Log()
    Gateway(gen, fail=ValueError("JSON 응답 처리 실패: 없음"))
    assert run(gen.get_diagram_data("기타", "내용")) is None
    assert gen.logger.lines == [("error", "다이어그램 데이터 생성 실패: JSON 응답 처리 실패: 없음")]
    assert "ValueError" in capsys.readouterr().err

    for args in [(None, "x"), ("x", None), ("x", b"y"), (3, "x")]:
        with pytest.raises(TypeError):
            gen.get_diagram_data(*args)
    with pytest.raises(TypeError):
        gen.get_diagram_data("x")


def test_cancellation_passes_through(gen):
    Gateway(gen, fail=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        run(gen.get_diagram_data("기타", "내용"))
    assert gen.logger.lines == []


def test_requests_wait_off_the_loop(gen):
    """The gateway runs on the caller's loop while the request waits on a worker thread."""
    gw = Gateway(gen, {"diagram": {"type": "digraph"}})

    async def main():
        return await asyncio.gather(*[gen.get_diagram_data("기타", str(i)) for i in range(4)]), threading.get_ident()
    answers, loop_thread = asyncio.run(main())
    assert all(a == {"diagram": {"type": "digraph"}} for a in answers)
    assert set(gw.threads) == {loop_thread}


SWOT_HEAD = ("\n다음 SWOT 분석 내용에서 강점(Strengths), 약점(Weaknesses), 기회(Opportunities), 위협(Threats) 요소를 \n"
             "짧은 명사형으로 3개씩 추출하고, 이를 조합한 전략(SO/WO/ST/WT)을 40자 이내의 명사형으로 각각 최소 3개 이상 "
             "제시해주세요.\n\n분석 내용:\n")


def test_swot_request(gen):
    answer = {"strengths": ["a", "b"], "weaknesses": [], "opportunities": [], "threats": [], "strategies": "x"}
    gw = Gateway(gen, answer)
    assert run(gen._extract_swot_data("")) is answer
    (sent,) = gw.calls
    assert len(sent["prompt"]) == 569 and sent["prompt"].startswith(SWOT_HEAD)
    assert gw.types == ["swot"] and sent["require_json"] is True
    schema = sent["json_schema"]
    assert schema["required"] == ["strengths", "weaknesses", "opportunities", "threats", "strategies"]
    assert schema["properties"]["threats"] == {"type": "array", "minItems": 3, "maxItems": 3,
                                               "items": {"type": "string", "minLength": 1}}
    assert schema["properties"]["strategies"]["properties"]["WT"] == {
        "type": "array", "minItems": 3, "items": {"type": "string", "maxLength": 40}}
    run(gen._extract_swot_data("{내용} \"q\""))
    assert gw.calls[1]["prompt"].startswith(SWOT_HEAD + "{내용} \"q\"\n\n응답은")
    assert gen.logger.lines == []

    gw.system = ""
    assert run(gen._extract_swot_data("x")) is None and len(gw.calls) == 2
    assert gen.logger.lines == [("error", "SWOT 데이터 추출 실패: SWOT 분석을 위한 시스템 메시지를 로드할 수 없습니다.")]
    with pytest.raises(TypeError, match="content"):
        gen._extract_swot_data(None)


def test_swot_through_the_gateway(plancraft, monkeypatch):
    """A model answer without `threats` is refused by the gateway: no record."""
    import json

    class Client:
        def generate(self, **kwargs):
            return json.dumps({"strengths": "가\n나", "weaknesses": [], "opportunities": [], "strategies": {}})
    g = gateway_doubles.bare_generator(plancraft, monkeypatch, Client(), Log())
    g._load_system_message = lambda t: "시스템"
    assert run(g._extract_swot_data("내용")) is None
    assert g.logger.texts("error")[-1] == "SWOT 데이터 추출 실패: JSON 응답 처리 실패: 필수 필드가 누락되었습니다: threats"

    class Whole(Client):
        def generate(self, **kwargs):
            return json.dumps({"strengths": "가\n나", "weaknesses": [], "opportunities": [], "threats": [],
                               "strategies": {}})
    g.document_llm_client = Whole()
    assert run(g._extract_swot_data("내용"))["threats"] == []


@pytest.mark.parametrize("section_type,kind,instruction_start", [
    ("organization", "flowchart", " 섹션 내용입니다. 이 내용에서 조직 구조를 추출하여\nMermaid flowchart"),
    ("timeline", "gantt", " 섹션 내용입니다. 이 내용에서 일정이나 계획 정보를 추출하여 \nMermaid 간트 차트"),
    ("default", "sequence", " 섹션 내용입니다. 이 내용에서 프로세스나 단계별 흐름을 추출하여 \nMermaid 시퀀스"),
    ("", "sequence", " 섹션 내용입니다. 이 내용에서 프로세스나"),
    ("Organization", "sequence", " 섹션 내용입니다. 이 내용에서 프로세스나"),
    (" organization", "sequence", " 섹션 내용입니다. 이 내용에서 프로세스나"),
])
def test_mermaid_request(gen, section_type, kind, instruction_start):
    answer = {"diagram": {"type": "gantt", "mermaid_code": "x", "extra": 1}}
    gw = Gateway(gen, answer)
    assert run(gen.get_sequence_data("추진 체계", "내용", section_type)) is answer
    (sent,) = gw.calls
    prompt = sent["prompt"]
    assert prompt.startswith("\n다음은 사업계획서의 추진 체계" + instruction_start)
    assert "\"type\": \"%s\"" % kind in prompt and "\n\n내용:\n내용\n\n다음과 같은 형식의 JSON" in prompt
    assert sent["json_schema"]["properties"]["diagram"]["properties"]["type"]["enum"] == \
        ["sequence", "flowchart", "gantt"]
    assert gw.types == ["sequence"]
    assert gen.logger.lines == [("debug", "전달받은 섹션 타입: " + section_type),
                                ("debug", "생성된 다이어그램 타입: gantt")]


def test_mermaid_answers_and_failures(gen, capsys):
    gw = Gateway(gen, {"diagram": {"mermaid_code": "x"}})
    assert run(gen.get_sequence_data("s", "c")) == {"diagram": {"mermaid_code": "x"}}
    assert gen.logger.lines[-1] == ("debug", "생성된 다이어그램 타입: unknown")
    assert gw.calls[0]["prompt"].startswith("\n다음은 사업계획서의 s 섹션 내용입니다. 이 내용에서 프로세스나")

    gen.logger = Log()
    gw.answer = {"diagram": "sequenceDiagram"}
    assert run(gen.get_sequence_data("s", "c")) is None
    assert gen.logger.lines[-1] == ("error", "다이어그램 데이터 생성 실패: 'str' object has no attribute 'get'")
    assert "Error" in capsys.readouterr().err

    gen.logger = Log()
    gw.answer = {}
    assert run(gen.get_sequence_data("s", "c")) is None
    assert gen.logger.lines[-1] == ("warning", "다이어그램 데이터 없음")

    gen.logger = Log()
    gw.system = ""
    assert run(gen.get_sequence_data("s", "c")) is None
    assert gen.logger.lines == [("error", "다이어그램 데이터 생성 실패: 다이어그램 생성을 위한 시스템 메시지를 로드할 수 없습니다.")]
    with pytest.raises(TypeError):
        gen.get_sequence_data("s", "c", None)
