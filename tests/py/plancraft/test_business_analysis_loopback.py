"""The three business analyses end to end: the real gateway, the host's model
client and the loopback model server, the real system messages, and the
guideline and market searches through a real RAGServiceClient against the
RAG service stand-in."""
import asyncio
import json

import pytest
from fake_llm import FakeLLM

import document_llm_client
from plancraft.gateway_doubles import bare_generator
from plancraft.log_lines import Lines
from plancraft.writer_doubles import Search

GOOD = {"product_name": "모브", "problem_to_solve": "문제", "value_proposition": "가치",
        "key_features": [{"feature": "f", "description": "d"}],
        "target_market": {"market_characteristics": "제조", "market_size": "1조", "customer_segments": ["a"],
                          "region": "국내"}}


@pytest.fixture
def services():
    from report_services import RagServiceStandIn
    with FakeLLM() as llm, RagServiceStandIn() as rag:
        yield llm, rag


def make(plancraft, monkeypatch, llm, rag):
    client = document_llm_client.DocumentLLMClient()
    client.base_url = llm.url
    client.timeout = 5
    g = bare_generator(plancraft, monkeypatch, client, Lines())
    g.user_id = "kim"
    g.rag = None
    g.external_rag_client = plancraft.RAGServiceClient(rag.url, Lines())
    g.web = Search([{"type": "web", "title": "t", "url": "https://example.org/1", "description": "d",
                     "engine": "e"}])
    g.executive_summary = ""
    return g


def sent(llm):
    _, path, body = llm.requests[-1]
    assert path == "/v1/chat/completions"
    return json.loads(body)["messages"]


def test_three_analyses(plancraft, monkeypatch, services, capsys):
    llm, rag = services
    g = make(plancraft, monkeypatch, llm, rag)
    llm.push(json.dumps(GOOD, ensure_ascii=False))
    info = asyncio.run(g.analyze_business_info("요약"))
    assert info == GOOD
    system, user = sent(llm)
    assert system["content"].startswith(g._load_system_message("business_info") + "\n\n=== 작성 지침 및 평가기준 ===\n\n"
                                        "=== kim-plan.pdf ===\nkim의 문서 0\n\n=== kim-plan.pdf ===\nkim의 문서 1")
    assert user["content"].endswith("=== 사업 개요 ===\n요약\n")

    entry = {"company": "가나", "main_products": "p", "strengths": ["s"], "weaknesses": ["w"], "market_share": "1%",
             "revenue": "1억", "source": "https://example.org/1"}
    llm.push(json.dumps({"competitors": [entry]}, ensure_ascii=False))
    assert asyncio.run(g.analyze_competitors(info)) == {"competitors": [entry]}
    assert sent(llm)[0]["content"] == g._load_system_message("competitors")

    market = {"market_characteristics": "c", "market_size": "s", "growth_rate": "g", "customer_segments": [],
              "region": "r", "competition_intensity": "i", "entry_barriers": "b", "market_trends": "t"}
    llm.push(json.dumps(market, ensure_ascii=False))
    assert asyncio.run(g.analyze_target_market(dict(info, target_market="제조"))) == market
    assert "kim의 문서 0" in sent(llm)[1]["content"]
    assert [l for l in g.logger.lines if l[0] == "error"] == []
