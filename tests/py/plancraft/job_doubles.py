"""A bare report generator for report-job tests: a logger that keeps its
lines, the analyses as recording coroutines, a usage tracker double and a
recording progress callable."""
import asyncio
import hashlib
import json
import threading

from plancraft.log_lines import Lines

SUMMARY = "# 요약\n스마트 농장 관리 플랫폼\n# prompt: 표는 간단히 쓸 것\n# 끝"
HASH = hashlib.md5(SUMMARY.encode("utf-8")).hexdigest()[:8]
TEMPLATES = {"name": "기본", "_metadata": {"section_order": ["2. 시장"]},
             "1. 개요": {"1.1 소개": "소개 프롬프트", "1.2 배경": {"prompt": "배경 프롬프트"}},
             "2. 시장": {"2.1 규모": "규모", "2.2 고객": "고객", "2.3 경쟁": "경쟁"}}
BUSINESS = {"product_name": "스마트팜", "problem_to_solve": "", "value_proposition": "", "key_features": [],
            "target_market": {"market_characteristics": "", "market_size": "", "customer_segments": [], "region": ""}}
COMPETITORS = {"competitors": [{"company": "가나다"}]}
ZERO_USAGE = {"total_tokens": 0, "prompt_tokens": 0, "completion_tokens": 0, "api_calls": 0, "total_cost": 0.0,
              "total_cost_krw": 0.0, "exchange_rate": 1300, "usage_by_model": {}}


class Usage:
    def __init__(self, stats=None):
        self.stats = dict(stats or ZERO_USAGE)
        self.calls = 0

    def get_usage_stats(self):
        self.calls += 1
        return dict(self.stats)


class Analyses:
    """analyze_business_info / analyze_competitors doubles; the business one
    reports 5 and 10 through the callback as the real analysis does."""

    def __init__(self, business=None, competitors=None):
        self.business = BUSINESS if business is None else business
        self.competitors = COMPETITORS if competitors is None else competitors
        self.calls = []

    async def analyze_business_info(self, summary, callback=None):
        self.calls.append(("business", summary, callback))
        if callback:
            await callback("메타데이터 분석 준비 중...", 5, "metadata_init", {"status": "processing"})
            await callback("메타데이터 분석 완료", 10, "metadata_complete", {"status": "completed"})
        if isinstance(self.business, BaseException):
            raise self.business
        return json.loads(json.dumps(self.business))

    async def analyze_competitors(self, business_info):
        self.calls.append(("competitors", dict(business_info)))
        await asyncio.sleep(0)
        return json.loads(json.dumps(self.competitors))


class Progress:
    """A progress callable that notes every call and the thread it came on;
    every call answers an awaitable."""

    def __init__(self, fail_at=None):
        self.calls = []
        self.threads = []
        self.fail_at = fail_at

    def __call__(self, *args):
        self.calls.append(args)
        self.threads.append(threading.get_ident())
        if self.fail_at is not None and args[1] == self.fail_at:
            raise RuntimeError("진행 보고 실패")

        async def done():
            return None
        return done()

    @property
    def percents(self):
        return [c[1] for c in self.calls]


def bare_generator(plancraft, cache_root, user_id=None, analyses=None):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.user_id = user_id
    g.base_cache_dir = str(cache_root / user_id) if user_id else str(cache_root)
    g.output_format = "pdf"
    g.usage_tracker = Usage()
    g.external_rag_client = None
    g.external_web_client = None
    g.total_sections = 0
    g.completed_sections = 0
    a = analyses or Analyses()
    g.analyze_business_info = a.analyze_business_info
    g.analyze_competitors = a.analyze_competitors
    return g, a


def run(coro):
    return asyncio.run(coro)
