"""A report job end to end against the loopback model server: the real
analyses (their pause cut short), the real subsection runner and section
writer through the gateway and the host's model client, the host's PDF writer;
pdftotext reads the saved document."""
import asyncio
import json
import os
import subprocess

import pytest
from fake_llm import FakeLLM

import document_llm_client
import utils
from plancraft import gateway_doubles
from plancraft.job_doubles import SUMMARY, ZERO_USAGE
from plancraft.log_lines import Lines
from plancraft.writer_doubles import Search

BUSINESS = {"product_name": "스마트팜 관리", "problem_to_solve": "인력 부족", "value_proposition": "자동화",
            "key_features": [{"feature": "센서", "description": "온습도"}],
            "target_market": {"market_characteristics": "시설 농가", "market_size": "1조", "customer_segments": ["농가"],
                              "region": "국내"}}
TEMPLATES = {"name": "기본", "1. 개요": {"1.1 소개": "제품 소개를 쓰세요"},
             "2. 시장": {"2.1 규모": "시장 규모를 쓰세요"}}
TEXTS = ["스마트팜 관리 플랫폼은 온실 환경을 자동으로 조절합니다.", "국내 시설 농가 시장은 연 1조 원 규모입니다."]


class Usage(gateway_doubles.Tracker):
    def get_usage_stats(self):
        return dict(ZERO_USAGE)


@pytest.fixture
def llm():
    from report_services import RagServiceStandIn
    with FakeLLM() as server, RagServiceStandIn() as rag:
        server.rag = rag
        yield server


def test_two_section_job_against_the_loopback_server(plancraft, templates_dir, tmp_path, monkeypatch, llm):
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    os.symlink(os.path.join(repo, "services", "report", "config"), str(templates_dir.parent / "config"))
    (templates_dir / "simple_templates.json").write_text(json.dumps(TEMPLATES, ensure_ascii=False), "utf-8")
    docs = tmp_path / "rag_docs"
    docs.mkdir()
    monkeypatch.setattr(plancraft, "get_rag_settings", lambda: {"rag_docs_path": str(docs)})
    monkeypatch.delenv("ENABLE_PARALLEL_PROCESSING", raising=False)
    log = Lines()
    monkeypatch.setattr(plancraft, "_setup_logger", lambda **kw: log)
    real_sleep = asyncio.sleep

    async def short_sleep(seconds, *args):
        return await real_sleep(0, *args)
    monkeypatch.setattr(asyncio, "sleep", short_sleep)

    client = document_llm_client.DocumentLLMClient()
    client.base_url = llm.url
    client.timeout = 10
    g = gateway_doubles.bare_generator(plancraft, monkeypatch, client, Lines())
    g.usage_tracker = Usage()
    g.user_id = None
    g.base_cache_dir = str(tmp_path / "cache")
    g.output_format = "pdf"
    g.total_sections = g.completed_sections = 0
    g.rag = None
    g.external_rag_client = plancraft.RAGServiceClient(llm.rag.url, Lines())
    g.external_web_client = None
    g.web = Search([])
    g.secondary_doc = None
    g.enable_pagebreak = True
    g.output_dir = str(tmp_path / "out")
    g.doc = utils.PDFDocument()
    g._ensure_absolute_path = os.path.abspath

    llm.push(json.dumps(BUSINESS, ensure_ascii=False), json.dumps({"competitors": []}, ensure_ascii=False),
             *[json.dumps({"content": t}, ensure_ascii=False) for t in TEXTS])
    points = []

    async def progress(*args):
        points.append(args)

    out = tmp_path / "out"
    result = asyncio.run(g.create_business_plan(SUMMARY, str(out), progress_callback=progress,
                                                timestamp="20240101_090000"))
    assert result["success"] is True, log.lines
    assert [line for line in log.lines + g.logger.lines if line[0] == "error"] == []
    path = str(out / "스마트팜_관리_20240101_090000.pdf")
    assert result["file_path"] == path
    assert [p[1] for p in points] == [5, 10, 5, 8, 9, 10, 15, 20, 25, 30, 30, 30, None, None, 30, 57, None, None, 57,
                                      85, 90, 95, 100]
    text = subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, text=True, timeout=120,
                          check=True).stdout
    flat = " ".join(text.split())
    for t in TEXTS:
        assert t in flat
    meta = json.loads((out / "000_metadata.json").read_text("utf-8"))
    assert [o["file_path"] for o in meta["outputs"]] == [path]
