"""A bare report generator for the visual tests and a logger double that
keeps (level, text) pairs, filling a format's "%s" as logging would."""
import asyncio


class Log:
    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        if level in ("debug", "info", "warning", "error"):
            return lambda msg, *args: self.lines.append((level, msg % args if args else msg))
        raise AttributeError(level)

    def texts(self, level):
        return [text for lv, text in self.lines if lv == level]


def bare_generator(plancraft):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Log()
    g.CHART_LABEL_MAPPING = dict(plancraft.ZodOvizConfig.CHART_LABEL_MAPPING)
    return g


def run(coro):
    return asyncio.run(coro)
