"""The generator side of the call_ai_api tests: a bare generator with a usage
tracker double and a configuration the test edits, and two calls run together
beside a ticker that shows whether the event loop stays free."""
import asyncio
import time


class Tracker:
    def __init__(self):
        self.calls = []

    def track_usage(self, **kwargs):
        self.calls.append(kwargs)


def bare_generator(plancraft, monkeypatch, client, logger):
    """A generator over `client` whose load_config answers a copy of `g.config` (empty at first)."""
    config = {}
    monkeypatch.setattr(plancraft, "load_config", lambda: dict(config))
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = logger
    g.user_provider = None
    g.user_model = None
    g.document_llm_client = client
    g.usage_tracker = Tracker()
    g.config = config
    return g


def call(gen, *args, **kwargs):
    return asyncio.run(gen.call_ai_api(*args, **kwargs))


def two_calls_while_ticking(gen):
    """call_ai_api("a") and call_ai_api("b") awaited together while a task ticks
    every 10 ms; returns (answers, seconds taken, tick times)."""
    async def main():
        ticks = []
        stop = asyncio.Event()

        async def ticker():
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)
        t = asyncio.create_task(ticker())
        start = time.monotonic()
        answers = await asyncio.gather(gen.call_ai_api("a"), gen.call_ai_api("b"))
        elapsed = time.monotonic() - start
        stop.set()
        await t
        return answers, elapsed, ticks
    return asyncio.run(main())
