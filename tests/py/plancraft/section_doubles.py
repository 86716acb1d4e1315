"""A bare report generator for subsection processing tests: a logger that keeps
its lines, and doubles of the section writer, the analyses and the chart and
diagram requests put on the instance, each recording its calls."""
import asyncio

from plancraft.log_lines import Lines


class Recorder:
    """Answers of one callee in order (the last one repeats); an exception instance is raised."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def next(self, *args):
        self.calls.append(args)
        answer = self.answers.pop(0) if len(self.answers) > 1 else (self.answers[0] if self.answers else None)
        if isinstance(answer, BaseException):
            raise answer
        return answer(*args) if callable(answer) else answer

    def coroutine(self):
        async def call(*args):
            await asyncio.sleep(0)
            return self.next(*args)
        return call

    def plain(self):
        return lambda *args: self.next(*args)


def bare_generator(plancraft, **callees):
    """Generator with `logger` and each callee: an async Recorder (or a plain
    one for the names in PLAIN), put on the instance; returns (gen, recorders)."""
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.CHART_LABEL_MAPPING = {"Market Size": "시장 규모", "Sales": "매출"}
    recorders = {}
    callees.setdefault("get_section_content", "본문")
    for name, answer in callees.items():
        rec = answer if isinstance(answer, Recorder) else Recorder(answer)
        recorders[name] = rec
        setattr(g, name, rec.plain() if name in PLAIN else rec.coroutine())
    return g, recorders


PLAIN = {"_create_swot_matrix_dot", "translate_chart_labels"}


def run(coro):
    return asyncio.run(coro)


def frame(g, template, context=None, cache_paths=None):
    context = {"current_section": "1. 개요", "current_subsection": "1.1 소개"} if context is None else context
    return run(g.process_section_template(template, context, cache_paths or {"cache_dir": "/nonexistent"}))
