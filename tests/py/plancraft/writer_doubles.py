"""A bare report generator for the section writer's tests: a logger that keeps
its lines, the system messages, search doubles on the client attributes and
a call_ai_api double that records its calls and answers from a list."""
import asyncio
import copy

from plancraft.log_lines import Lines


class Search:
    """A search double: `answers` in order (the last one repeats), each a list
    of hits copied per call, or an exception instance to raise. `available`
    is the client's is_available flag; `flip` turns it off after one search."""

    def __init__(self, *answers, available=True, flip=False):
        self.answers = list(answers) or [[]]
        self.calls = []
        self.is_available = available
        self.flip = flip

    async def search(self, *args, **kwargs):
        await asyncio.sleep(0)
        self.calls.append((args, kwargs))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if self.flip:
            self.is_available = False
        if isinstance(answer, BaseException):
            raise answer
        return copy.deepcopy(answer)


class AI:
    """call_ai_api double: answers in order (the last repeats); an exception instance is raised."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    async def __call__(self, *args, **kwargs):
        await asyncio.sleep(0)
        self.calls.append((args, kwargs))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return copy.deepcopy(answer)


def writer(plancraft, ai=None, messages=None, **attrs):
    """A generator whose section writer runs for real over doubles."""
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    msgs = {"section": "SYS", "style": "STYLE"} if messages is None else messages
    g._load_system_message = lambda kind: msgs.get(kind, "")
    g.user_id = "user-1"
    g.rag = None
    g.external_web_client = None
    g.external_rag_client = None
    g.web = Search([])
    g.call_ai_api = ai if ai is not None else AI({"content": "본문"})
    for name, value in attrs.items():
        setattr(g, name, value)
    return g


def context(**entries):
    """A SectionContext as the job pipeline makes it, with `entries` over it."""
    ctx = {"business_info": {"product_name": "모브"}, "executive_summary": "요약",
           "generated_sections": {}, "user_global_prompt": "",
           "current_section": "2. 시장", "current_subsection": "2.1 규모"}
    ctx.update(entries)
    return ctx


def run(coro):
    return asyncio.run(coro)
