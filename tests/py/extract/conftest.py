"""Fixtures of the extraction tests: the processor, scripted host readers, files."""
import os

import pytest

from shared_fixtures import host_readers, log_lines, make_zip, processor  # noqa: F401

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


@pytest.fixture
def fixture_path():
    return lambda name: os.path.join(FIXTURES, name)
