"""Fixtures of the batch command line tests: a database at the test models'
width, a private Redis, the generated test model in the test's model cache,
and a runner that starts the command line in a fresh interpreter."""
import json
import os
import subprocess
import sys

import pytest

import dbtools
import modeltools
from modeltools import ROOT
from shared_fixtures import redis_server  # noqa: F401

MODEL_REPO = modeltools.TEST_MODEL_REPO

# Started as the program it is, with one test seam set first: the private Redis.
WRAPPER = """
import runpy, sys
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
sys.argv = ["docmill"] + {args!r}
runpy.run_module("plugins.rag.docmill", run_name="__main__", alter_sys=True)
"""


@pytest.fixture(scope="session")
def cli_db():
    yield from dbtools.session_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)


@pytest.fixture(scope="session")
def generated_models(tmp_path_factory):
    return modeltools.generate_models(tmp_path_factory.mktemp("cli-models"))


class Run:
    def __init__(self, proc):
        self.returncode, self.stdout, self.stderr = proc.returncode, proc.stdout, proc.stderr
        self.lines = proc.stdout.splitlines()

    @property
    def report(self):
        # The report is the last line the run writes, and one line of JSON.
        return json.loads(self.lines[-1])

    def info(self):
        """The logger's INFO messages, time stamps removed, a message that began with a line break joined up."""
        out, i = [], 0
        while i < len(self.lines):
            line = self.lines[i]
            if "] INFO: " in line:
                text = line.split("] INFO: ", 1)[1]
                if text == "" and i + 1 < len(self.lines):
                    i += 1
                    text = "\n" + self.lines[i]
                out.append(text)
            i += 1
        return out


class Cli:
    def __init__(self, home, db, redis_port):
        self.home, self.db, self.redis_port = home, db, redis_port

    def env(self, extra=None):
        env = dict(os.environ, HOME=str(self.home), RAG_EMBEDDING_MODEL=MODEL_REPO, HF_ENDPOINT="http://127.0.0.1:9",
                   USE_ENHANCED_EMBEDDING="false",
                   PYTHONSAFEPATH="1")
        env.setdefault("PYTHONPATH", f"{ROOT}/build/py:{ROOT}/host")
        env.update(extra or {})
        return env

    def run(self, *args, cwd=None, redis_port=None, env=None):
        code = WRAPPER.format(port=redis_port or self.redis_port, args=list(args))
        proc = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=self.env(env), capture_output=True,
                              text=True, timeout=300)
        return Run(proc)

    def run_bytes(self, *args, cwd=None):
        """As run, the output kept as the bytes written (names that are not UTF-8 included)."""
        code = WRAPPER.format(port=self.redis_port, args=list(args))
        return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=self.env(), capture_output=True,
                              timeout=300)

    def run_as_program(self, *args, cwd=None, env=None):
        """python -m as a user types it, without safe-path mode."""
        full = self.env(env)
        full.pop("PYTHONSAFEPATH")
        proc = subprocess.run([sys.executable, "-m", "plugins.rag.docmill", *args], cwd=cwd, env=full,
                              capture_output=True, text=True, timeout=300)
        return Run(proc)

    def stored_files(self):
        return set(self.db["sql"]("SELECT DISTINCT source FROM document_embeddings"))


@pytest.fixture
def cli(temp_home, cli_db, redis_server, generated_models):
    dbtools.write_conf(temp_home, cli_db)
    modeltools.copy_model(generated_models, MODEL_REPO, modeltools.home_cache(temp_home))
    cli_db["sql"]("TRUNCATE document_embeddings, chat_documents")
    return Cli(temp_home, cli_db, redis_server.port)
