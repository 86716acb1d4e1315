#!/usr/bin/python3
"""Four concurrent call_ai_api calls to the loopback model server answering
after 200 ms, against one call in the same run, while a 10 ms ticker runs on
the same loop. Prints the ratio (aim: within 1.5x) and the ticker's worst
lateness (aim: under 50 ms).

Run from the repository root after building:
    PYTHONPATH=build/py:host:host/services PYTHONSAFEPATH=1 /usr/bin/python3 bench/plancraft/bench_gateway.py
"""
import asyncio
import os
import tempfile
import time

os.environ.setdefault("HOME", tempfile.mkdtemp())
import document_llm_client  # noqa: E402
import services.report.plancraft as plancraft  # noqa: E402
from fake_llm import FakeLLM  # noqa: E402


class Tracker:
    def track_usage(self, **kwargs):
        pass


class Logger:
    def __getattr__(self, level):
        return lambda text: None


def generator(url):
    plancraft.load_config = lambda: {}
    client = document_llm_client.DocumentLLMClient()
    client.base_url = url
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger, g.user_provider, g.user_model = Logger(), None, None
    g.document_llm_client, g.usage_tracker = client, Tracker()
    return g


async def timed(gen, n):
    late = []
    stop = asyncio.Event()

    async def ticker():
        while not stop.is_set():
            t = time.monotonic()
            await asyncio.sleep(0.01)
            late.append(time.monotonic() - t - 0.01)
    task = asyncio.create_task(ticker())
    start = time.monotonic()
    await asyncio.gather(*(gen.call_ai_api("질문 %d" % i) for i in range(n)))
    elapsed = time.monotonic() - start
    stop.set()
    await task
    return elapsed, max(late)


def main():
    with FakeLLM() as server:
        server.delay = 0.2
        gen = generator(server.url)
        one, late_one = asyncio.run(timed(gen, 1))
        four, late_four = asyncio.run(timed(gen, 4))
    print("one call %.1f ms, four concurrent %.1f ms, ratio %.2f (aim <= 1.5)" % (one * 1e3, four * 1e3, four / one))
    print("ticker worst lateness %.1f ms (aim < 50)" % (max(late_one, late_four) * 1e3))


if __name__ == "__main__":
    main()
