"""Fixtures several suites share. A suite's conftest imports the ones it uses,
so each suite keeps its own instances (a session fixture lives once per
suite, as it would if the suite defined it)."""
import zipfile

import pytest

import dbtools


@pytest.fixture(scope="session")
def redis_server():
    """A private redis-server for the suite's session."""
    server = dbtools.RedisServer()
    yield server
    server.stop()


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


def console_messages(out):
    """The logger's lines in console output, without their time stamps."""
    return [line.split("] ", 1)[1] for line in out.splitlines() if line.startswith("[") and "] " in line]


@pytest.fixture
def log_lines(capfd):
    """The log lines written so far, without their time stamps."""
    def read():
        return console_messages(capfd.readouterr().out)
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
