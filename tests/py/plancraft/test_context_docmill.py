"""The document context's in-process path end to end: the RAG service down, a
small corpus stored for one user through docmill's ingestion with the test
model, and the generator's context labelling the blocks by file name; without
a user id there are no personal documents to show."""
import json
import socket
import textwrap

import pytest

import dbtools
import modeltools
from shared_fixtures import redis_server  # noqa: F401


@pytest.fixture(scope="module")
def context_db():
    yield from dbtools.session_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM, prefix="plancraft_ctx_")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return modeltools.generate_models(tmp_path_factory.mktemp("context-models"))


def closed_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return str(port)


CHILD = """
import asyncio, json, logging
import plugins.rag.docmill as d
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {redis_port}, 0)
p = d.DocumentProcessor()
stored = [p.process_document(path, user_id="alice")["status"] for path in {paths!r}]

from services.report import plancraft
lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append((record.levelname, record.getMessage()))
log = logging.getLogger("context-test")
log.addHandler(Keep())
log.setLevel(logging.DEBUG)
g = plancraft.ZodOvizContentGenerator(logger=log)
g.set_user_id("alice")
alice = asyncio.run(g.get_rag_results_for_ollama("시장 성장 계획", 5))
g.user_id = None
nobody = asyncio.run(g.get_rag_results_for_ollama("시장 성장 계획", 5))
print("RESULT:" + json.dumps({{"stored": stored, "available": g.external_rag_client.is_available,
                               "alice": alice, "nobody": nobody, "same": g.rag is d.DocumentProcessor(),
                               "lines": lines}}, ensure_ascii=False))
"""


def test_fallback_context_of_ingested_documents(py_child, temp_home, tmp_path, context_db, redis_server, models):
    dbtools.write_conf(temp_home, context_db)
    modeltools.copy_model(models, modeltools.TEST_MODEL_REPO, modeltools.home_cache(temp_home))
    context_db["sql"]("TRUNCATE document_embeddings, chat_documents")
    docs = tmp_path / "docs" / "alice"
    docs.mkdir(parents=True)
    paths = []
    for name, text in [("시장분석.txt", "시장 성장 계획 고객 데이터 분석. " * 20),
                       ("plan.txt", "market growth plan 시장 계획 report. " * 20)]:
        (docs / name).write_text(text, encoding="utf-8")
        paths.append(str(docs / name))
    deployment = tmp_path / "deployment.conf"
    deployment.write_text("EXCHANGE_RATE_SERVICE_URL=\n")
    port = closed_port()
    proc = py_child(textwrap.dedent(CHILD).format(redis_port=redis_server.port, paths=paths), env={
        "RAG_EMBEDDING_MODEL": modeltools.TEST_MODEL_REPO, "HF_ENDPOINT": "http://127.0.0.1:9",
        "RAG_DOCS_PATH": str(tmp_path / "docs"), "USE_ENHANCED_EMBEDDING": "false",
        "RAG_SERVER_PORT": port, "WEB_SEARCH_PORT": port, "PLANCRAFT_DEPLOYMENT_CONF": str(deployment)})
    result = json.loads([line for line in proc.stdout.splitlines() if line.startswith("RESULT:")][-1][7:])
    assert result["stored"] == ["success", "success"]
    assert result["available"] is False
    text = result["alice"]
    labels = [line for line in text.split("\n") if line.startswith("[출처 ")]
    assert labels and all(label.split(": ", 1)[1] in ("시장분석.txt]", "plan.txt]") for label in labels), text
    assert "알 수 없는 출처" not in text
    assert [label.split(":")[0] for label in labels] == [f"[출처 {i}" for i in range(1, len(labels) + 1)]
    assert result["nobody"] == ""
    assert result["same"] is True
    messages = [m for _, m in result["lines"]]
    assert messages.count("⚠️ 폴백: 내부 DocumentProcessor 사용 (외부 클라이언트 불가)") == 2
    assert "RAG 검색 결과 없음: 시장 성장 계획" in messages
    assert f"RAG 검색 결과 요약 (길이: {len(text)}자)" in messages
