"""Fixtures several suites share. A suite's conftest imports the ones it uses,
so each suite keeps its own instances (a session fixture lives once per
suite, as it would if the suite defined it)."""
import os
import stat
import zipfile

import pytest

import dbtools
import modeltools


@pytest.fixture(scope="session")
def redis_server():
    """A private redis-server for the suite's session."""
    server = dbtools.RedisServer()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def clip_tool():
    """The tiny CLIP model's generator."""
    return modeltools.load_module("make_clip_shared", modeltools.MAKE_CLIP)


@pytest.fixture(scope="session")
def clip_snapshot(tmp_path_factory, clip_tool):
    """The snapshot folder of the generated tiny CLIP model."""
    out = tmp_path_factory.mktemp("tiny-clip")
    clip_tool.main([str(out)])
    return modeltools.snapshot(out, "docmill-test/tiny-clip", clip_tool.REVISION)


@pytest.fixture(scope="session")
def clip_db(clip_tool):
    """A scratch database at the text test model's and the tiny CLIP model's widths."""
    yield from dbtools.session_database(dbtools.TEST_MODEL_DIM, clip_tool.PROJECTION_DIM)


@pytest.fixture
def redis_db(redis_server):
    """A client of the suite's private Redis, emptied before the test."""
    redis = pytest.importorskip("redis")
    client = redis.Redis(host="127.0.0.1", port=redis_server.port, decode_responses=True)
    client.flushall()
    yield client
    client.close()


# A stand-in of the office suite's command: notes its working folder and
# arguments in $FAKE_OFFICE_LOG and, as $FAKE_OFFICE_MODE says, writes
# $FAKE_OFFICE_PDF as the conversion, an empty PDF, or fails.
OFFICE_SUITE = r"""#!/bin/sh
{ printf 'cwd=%s\n' "$(pwd)"; for a in "$@"; do printf 'arg=%s\n' "$a"; done; } >> "$FAKE_OFFICE_LOG"
outdir=""; prev=""; input=""
for a in "$@"; do
  [ "$prev" = "--outdir" ] && outdir="$a"
  prev="$a"; input="$a"
done
name=$(basename "$input"); stem="${name%.*}"
case "$FAKE_OFFICE_MODE" in
  ok) cp "$FAKE_OFFICE_PDF" "$outdir/$stem.pdf"; exit 0;;
  empty) : > "$outdir/$stem.pdf"; exit 0;;
  fail) echo "Error: source file could not be loaded" >&2; exit 1;;
  hang) mkdir "${TMPDIR:-/tmp}/lu$$.tmp"; sleep 30; exit 0;;
esac
exit 3
"""


def office_suite(root, pdf):
    """Installs the office suite stand-in as root/bin/soffice with root/tmp as
    the temp folder, converting to `pdf`; returns the environment that puts it
    first on PATH (calls noted in root/calls.log)."""
    (root / "bin").mkdir(parents=True)
    (root / "tmp").mkdir()
    program = root / "bin" / "soffice"
    program.write_text(OFFICE_SUITE)
    program.chmod(stat.S_IRWXU)
    return {"PATH": f"{root / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}", "TMPDIR": str(root / "tmp"),
            "FAKE_OFFICE_LOG": str(root / "calls.log"), "FAKE_OFFICE_PDF": str(pdf), "FAKE_OFFICE_MODE": "ok"}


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
