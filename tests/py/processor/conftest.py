"""Fixtures of the processor tests: the in-process processor, model and
generator doubles, and a Redis database of their own."""
import shutil
import subprocess
import time
import uuid

import pytest

import plugins.rag.docmill as docmill
from dbtools import free_port
from plugins.rag.docmill import _core

# The processor tests use their own Redis database, so keys they write never
# meet those of other suites on the same server (publish/subscribe ignores the
# database; the tests tell their messages apart by unique file names).
REDIS_DB = 9


@pytest.fixture
def processor():
    p = docmill.DocumentProcessor()
    saved = {k: getattr(p, k) for k in ("libreoffice_manager",)}
    yield p
    for k, v in saved.items():
        setattr(p, k, v)
    for k in ("redis_client", "model", "query_embedding_cache", "doc_embedding_cache", "max_cache_size"):
        p.__dict__.pop(k, None)


class DoubleModel:
    """embed_query answers from `answer(text)`; every text asked is recorded."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def embed_query(self, text):
        self.seen.append(text)
        return self.answer(text)


class ModelService:
    """Stands in for get_embedding_model: a GPU model and a CPU model."""

    def __init__(self, gpu, cpu=None, none=False):
        self.gpu, self.cpu, self.none = gpu, cpu, none
        self.calls = []

    def __call__(self, settings=None, logger=None, force_cpu=False):
        self.calls.append((settings, logger, force_cpu))
        if self.none:
            return None
        return self.cpu if force_cpu else self.gpu


@pytest.fixture
def model_service(monkeypatch):
    """Installs a model service double; returns a function that sets it up."""
    def install(gpu_answer, cpu_answer=None, none=False):
        service = ModelService(DoubleModel(gpu_answer), DoubleModel(cpu_answer) if cpu_answer else None, none)
        monkeypatch.setattr(_core, "get_embedding_model", service, raising=False)
        return service
    return install


@pytest.fixture(scope="session")
def redis_address(tmp_path_factory):
    """The machine's Redis (scripts/services starts it on 127.0.0.1:6379); when
    it is not up, a private server of the same program for this session."""
    redis = pytest.importorskip("redis")
    try:
        redis.Redis(host="127.0.0.1", port=6379, socket_connect_timeout=2).ping()
        yield ("127.0.0.1", 6379)
        return
    except redis.exceptions.ConnectionError:
        pass
    server = shutil.which("redis-server")
    if not server:
        pytest.fail("Redis is not running on 127.0.0.1:6379 and redis-server is not installed (scripts/setup)")
    port = free_port()
    folder = tmp_path_factory.mktemp("redis")
    proc = subprocess.Popen([server, "--port", str(port), "--bind", "127.0.0.1", "--dir", str(folder), "--save", "",
                             "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                redis.Redis(host="127.0.0.1", port=port).ping()
                break
            except redis.exceptions.ConnectionError:
                time.sleep(0.05)
        yield ("127.0.0.1", port)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.fixture
def redis_client(redis_address):
    import redis
    client = redis.Redis(host=redis_address[0], port=redis_address[1], db=REDIS_DB, decode_responses=True)
    client.ping()
    created = []
    client.test_keys = created
    yield client
    if created:
        client.delete(*created)
    client.close()


@pytest.fixture
def unique():
    return uuid.uuid4().hex[:12]
