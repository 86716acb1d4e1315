"""Fixtures of the facade and fallback tests: the lines of the host's standard
logger "plugins.rag.docmill" (the level opened for the test and put back
after), the warnings each call issues, and the module's core whose names the
code looks up at each call."""
import logging
import warnings

import pytest


class Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))

    def take(self):
        out, self.records = self.records, []
        return out


@pytest.fixture
def lines():
    logger = logging.getLogger("plugins.rag.docmill")
    handler, level = Lines(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.fixture
def warned():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


@pytest.fixture
def core():
    from plugins.rag.docmill import _core
    return _core


@pytest.fixture
def docmill():
    import plugins.rag.docmill as module
    return module
