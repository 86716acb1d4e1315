"""Fixtures of the extraction tests: the processor, scripted host readers, files."""
import os
import zipfile

import pytest

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


@pytest.fixture
def processor():
    import plugins.rag.docmill as docmill
    return docmill.DocumentProcessor()


@pytest.fixture(autouse=True)
def host_readers():
    """The host's document readers, reset before and after each test."""
    import utils
    utils.documents_reset()
    yield utils
    utils.documents_reset()


@pytest.fixture
def fixture_path():
    return lambda name: os.path.join(FIXTURES, name)


@pytest.fixture
def log_lines(capfd):
    """The log lines written so far, without their time stamps."""
    def read():
        out = capfd.readouterr().out
        return [line.split("] ", 1)[1] for line in out.splitlines() if line.startswith("[") and "] " in line]
    return read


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
