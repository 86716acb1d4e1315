#!/usr/bin/python3
"""A report job of six independent sections (one subsection each; the
dependency analyser makes two groups of three), each subsection waiting
200 ms on the loopback model server through the gateway, with parallel
groups at MAX_CONCURRENT_SECTIONS=3 against the same job with parallel
processing off, in the same run, while a 10 ms ticker runs on the job's loop.
Prints the ratio (aim: parallel within 0.45x of sequential) and the ticker's
worst lateness (aim: under 50 ms).

Run from the repository root after building:
    PYTHONPATH=build/py:host:host/services PYTHONSAFEPATH=1 /usr/bin/python3 bench/plancraft/bench_report_groups.py
"""
import asyncio
import json
import os
import sys
import tempfile
import time

os.environ.setdefault("HOME", tempfile.mkdtemp())
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchkit  # noqa: E402
import document_llm_client  # noqa: E402
import services.report.plancraft as plancraft  # noqa: E402
from fake_llm import FakeLLM  # noqa: E402

SECTIONS = ["사업 개요", "시장 현황", "제품 소개", "기술 역량", "조직 구성", "추진 일정"]
SUMMARY = "# 요약\n스마트팜 관리 플랫폼"


class Quiet:
    def __getattr__(self, level):
        return lambda text: None


class Usage:
    def track_usage(self, **kwargs):
        pass

    def get_usage_stats(self):
        return {"total_tokens": 0, "prompt_tokens": 0, "completion_tokens": 0, "api_calls": 0, "total_cost": 0.0,
                "total_cost_krw": 0.0, "exchange_rate": 1300, "usage_by_model": {}}


def generator(url, cache_root, out):
    plancraft.load_config = lambda: {}
    plancraft._setup_logger = lambda **kw: Quiet()
    client = document_llm_client.DocumentLLMClient()
    client.base_url = url
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger, g.user_provider, g.user_model, g.user_id = Quiet(), None, None, None
    g.document_llm_client, g.usage_tracker = client, Usage()
    g.base_cache_dir, g.output_dir, g.output_format = cache_root, out, "pdf"
    g.external_rag_client = g.external_web_client = None
    g.total_sections = g.completed_sections = 0

    async def analyze_business_info(summary, callback=None):
        return {"product_name": "스마트팜", "target_market": {}}

    async def analyze_competitors(info):
        return {"competitors": []}

    async def process_section_template(template, input_data, cache_paths):
        text = await g.call_ai_api(input_data["current_section"] + " 본문을 쓰세요")
        return {"content": text, "visualization_paths": []}

    def save(path):
        with open(path, "wb") as f:
            f.write(b"%PDF-1.4")
        return {"primary_file": {"path": path, "format": "pdf"}}

    g.analyze_business_info, g.analyze_competitors = analyze_business_info, analyze_competitors
    g.process_section_template = process_section_template
    g.create_document = lambda sections, info, paths: None
    g.save = save
    return g


async def job(g, out):
    late = []
    stop = asyncio.Event()

    async def ticker():
        while not stop.is_set():
            t = time.monotonic()
            await asyncio.sleep(0.01)
            late.append(time.monotonic() - t - 0.01)
    task = asyncio.create_task(ticker())
    result = await g.create_business_plan(SUMMARY, out, use_cache=False)
    stop.set()
    await task
    if not result.get("success"):
        raise SystemExit("the job failed: " + json.dumps(result, ensure_ascii=False))
    return max(late)


def main():
    work = tempfile.mkdtemp()
    # The module reads its templates from current_dir/templates.
    plancraft.current_dir = os.path.join(work, "report")
    os.makedirs(os.path.join(plancraft.current_dir, "templates"))
    with open(os.path.join(plancraft.current_dir, "templates", "simple_templates.json"), "w", encoding="utf-8") as f:
        json.dump({s: {s + " 내용": {"prompt": s + "을 작성하세요."}} for s in SECTIONS}, f, ensure_ascii=False)
    os.environ["MAX_CONCURRENT_SECTIONS"] = "3"
    lateness = []
    timings = {}
    with FakeLLM(default_answer="본문입니다. " * 20) as server:
        server.delay = 0.2
        # One job first, untimed: the first use of the module's pieces
        # (imports, compiled helpers) is not what the ticker measures.
        os.environ["ENABLE_PARALLEL_PROCESSING"] = "true"
        with benchkit.Quiet():
            asyncio.run(job(generator(server.url, os.path.join(work, "cache"), work), work))
        for mode in ("false", "true"):
            os.environ["ENABLE_PARALLEL_PROCESSING"] = mode
            out = os.path.join(work, "out-" + mode)

            def once():
                g = generator(server.url, os.path.join(work, "cache"), out)
                with benchkit.Quiet():
                    lateness.append(asyncio.run(job(g, out)))
            timings[mode] = benchkit.best_and_median(once, 3)[0]
    sequential, parallel = timings["false"], timings["true"]
    print("sequential %.0f ms, parallel %.0f ms, ratio %.2f (aim <= 0.45)" % (
        sequential * 1e3, parallel * 1e3, parallel / sequential))
    print("ticker worst lateness %.1f ms (aim < 50)" % (max(lateness) * 1e3))


if __name__ == "__main__":
    main()
