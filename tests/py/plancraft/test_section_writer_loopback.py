"""One subsection end to end: get_section_content through the real gateway,
the host's model client and the loopback model server, with the searches as
stand-ins on the generator and the real system messages."""
import json

import pytest
from fake_llm import FakeLLM

import document_llm_client
from plancraft.gateway_doubles import bare_generator
from plancraft.log_lines import Lines
from plancraft.writer_doubles import Search, context, run


@pytest.fixture
def server():
    with FakeLLM() as s:
        yield s


def test_one_subsection(plancraft, monkeypatch, server):
    client = document_llm_client.DocumentLLMClient()
    client.base_url = server.url
    client.timeout = 5
    g = bare_generator(plancraft, monkeypatch, client, Lines())
    g.user_id = "user-1"
    g.rag = None
    g.external_web_client = Search([{"title": "스마트팜 동향", "snippet": "s", "url": "https://n.example/1",
                                     "engine": "auto"}])
    g.external_rag_client = Search([{"source": "계획서.hwp", "content": "온실 120동 운영", "score": 0.8567}])
    g.web = Search([])
    server.push(json.dumps({"content": "### 2. 시장/2.1 규모 개요\n이 사업은 [온실] 120동을 운영한다.\n\n\n\n끝."},
                           ensure_ascii=False))
    ctx = context(template=plancraft.SectionConfig(title="2.1 규모", prompt="p", requires_web=True,
                                                   requires_rag=True, search_keywords=["!스마트팜"]))
    text = run(g.get_section_content("{product_name}의 규모", ctx))
    assert text == "이 사업은 온실 120동을 운영한다.\n\n끝."
    method, path, body = server.requests[-1]
    sent = json.loads(body)
    assert path == "/v1/chat/completions"
    system, user = sent["messages"]
    assert system["role"] == "system" and system["content"] == g._load_system_message("section")
    prompt = user["content"]
    assert "제목: 스마트팜 동향\nURL: https://n.example/1\n검색엔진: auto\n" in prompt
    assert "출처: 계획서.hwp\n내용: 온실 120동 운영\n관련도: 0.86\n" in prompt
    assert "# 현재 작성할 섹션:\n2. 시장/2.1 규모\n\n모브의 규모\n" in prompt
    assert "# 작성 스타일 규칙\n" + g._load_system_message("style") + "\n" in prompt
    assert g.usage_tracker.calls and g.usage_tracker.calls[-1]["provider"] == "openai"
    assert ctx["time_info"]["planning_period"].endswith("년 12월")
