"""Fixtures of the extraction tests: the processor, scripted host readers, files."""
import os
import zipfile

import pytest

from shared_fixtures import host_readers, log_lines, processor  # noqa: F401

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


@pytest.fixture
def fixture_path():
    return lambda name: os.path.join(FIXTURES, name)


@pytest.fixture
def make_zip(tmp_path):
    """Writes an archive of {member name: text} under the test's folder."""
    def write(name, members):
        path = tmp_path / name
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for member, data in members.items():
                z.writestr(member, data)
        return str(path)
    return write
