"""A cancelled call_ai_api against a model server that stalls: the call
ends at once, the loop's shutdown waits for nothing, and the host client
sends no further attempt."""
import asyncio
import time

import pytest
from fake_llm import FakeLLM

import document_llm_client
from plancraft.gateway_doubles import bare_generator


class Logger:
    def __getattr__(self, level):
        return lambda text: None


def test_a_cancelled_call_stops_waiting_and_sends_nothing_more(plancraft, monkeypatch):
    with FakeLLM() as server:
        server.hold_replies()
        try:
            client = document_llm_client.DocumentLLMClient()
            client.base_url = server.url
            client.timeout = 3.0
            gen = bare_generator(plancraft, monkeypatch, client, Logger())

            async def main():
                task = asyncio.create_task(gen.call_ai_api("질문"))
                while server.arrived < 1:
                    await asyncio.sleep(0.01)
                cancelled_at = time.monotonic()
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                return cancelled_at
            cancelled_at = asyncio.run(main())
            # Neither the call nor the loop's shutdown waited out the attempt's 3 s.
            assert time.monotonic() - cancelled_at < 2.0
            # Past the client's time-out, when a further attempt would have come.
            time.sleep(4.0)
            assert server.arrived == 1 and gen.usage_tracker.calls == []
        finally:
            server.release()
