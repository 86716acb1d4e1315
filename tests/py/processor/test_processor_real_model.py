"""_create_embedding over the real model service, with a generated test model."""
import json
import os

import pytest

import modeltools
from dbtools import closed_port_url

REPO = modeltools.TEST_MODEL_REPO


@pytest.fixture(scope="module")
def generated_models(tmp_path_factory):
    if not os.path.exists(modeltools.MAKE_MODELS):
        pytest.skip("the test-model generator is not part of this tree")
    return modeltools.generate_models(tmp_path_factory.mktemp("processor-models"))


def test_vectors_of_the_real_model(py_child, temp_home, generated_models):
    modeltools.copy_model(generated_models, REPO, modeltools.home_cache(temp_home))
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
