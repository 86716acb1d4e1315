"""_create_embedding over the real model service, with a generated test model."""
import importlib.util
import json
import os
import shutil
import socket

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
MAKE_MODELS = os.path.join(ROOT, "tools", "model_fixtures", "make_models.py")
REPO = "docmill-test/tiny-xlmr"


@pytest.fixture(scope="module")
def generated_models(tmp_path_factory):
    if not os.path.exists(MAKE_MODELS):
        pytest.skip("the test-model generator is not part of this tree")
    spec = importlib.util.spec_from_file_location("make_models_for_processor", MAKE_MODELS)
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    out = tmp_path_factory.mktemp("processor-models")
    tool.main([str(out)])
    return out


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


def test_vectors_of_the_real_model(py_child, temp_home, generated_models):
    name = "models--" + REPO.replace("/", "--")
    shutil.copytree(generated_models / name, temp_home / ".morvo" / "models" / name)
    out = py_child("""
        import json, math, threading, plugins.rag.docmill as d
        p = d.DocumentProcessor()
        model = d.get_embedding_model(p.settings, d.logger)
        text = "가나다 " * 3000
        v = p._create_embedding("  문서 검색 모델  ")
        res = {
            "plain": v == model.embed_query("문서 검색 모델"),
            "floats": all(type(x) is float for x in v),
            "norm": abs(math.sqrt(sum(x * x for x in v)) - 1.0) < 1e-5,
            "cut": p._create_embedding(text) == model.embed_query(text.strip()[:8192]),
        }
        # Several threads at once share the one model.
        results = []
        threads = [threading.Thread(target=lambda: results.append(p._create_embedding("동시 호출"))) for _ in range(4)]
        [t.start() for t in threads]; [t.join() for t in threads]
        res["threads"] = len(results) == 4 and all(r == results[0] for r in results)
        e = p._create_enhanced_embedding("문서 검색 모델", None, {"use_enhanced_embedding": False})
        res["enhanced_off"] = e["embedding"] == v and e["enhanced"] is False
        print("RESULT:" + json.dumps(res))
    """, env={"RAG_EMBEDDING_MODEL": REPO, "HF_ENDPOINT": closed_port_url()}).stdout
    result = json.loads([l for l in out.splitlines() if l.startswith("RESULT:")][-1][len("RESULT:"):])
    assert result == {"plain": True, "floats": True, "norm": True, "cut": True, "threads": True,
                      "enhanced_off": True}
