"""The text-embedding and semantic-chunking model getters: the loading ladder's
messages and end state with the model cached, downloadable from the loopback
hub, or neither; one construction for concurrent first calls; the GPU seam."""
import json
import os
import re
import shutil
import textwrap

import pytest

import plugins.rag.docmill as docmill
from dbtools import closed_port_url

ENV_NAMES = ["SENTENCE_TRANSFORMERS_HOME", "HF_HOME", "TRANSFORMERS_CACHE", "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"]

PRELUDE = """
import json, os, threading
import plugins.rag.docmill as d

class Rec:
    def __init__(self):
        self.lines = []
    def info(self, m):
        self.lines.append(["info", m])
    def warning(self, m):
        self.lines.append(["warning", m])
    def error(self, m):
        self.lines.append(["error", m])

def env():
    return {k: os.environ.get(k) for k in %r}

out = {"env0": env(), "cache": d.MODEL_CACHE_DIR}
""" % ENV_NAMES


def without_timing(text):
    """`text` without the " after N ms" the connection library adds to a failed connection."""
    return re.sub(r" after \d+ ms\b", "", text)


def run_child(py_child, body, **env):
    proc = py_child(PRELUDE + textwrap.dedent(body) + '\nprint("RESULT:" + json.dumps(out, ensure_ascii=False))\n',
                    env={k: str(v) for k, v in env.items()})
    result_line = [line for line in proc.stdout.splitlines() if line.startswith("RESULT:")][-1]
    return json.loads(result_line[len("RESULT:"):]), proc.stdout


def test_cached_model_loads_locally_once_and_is_kept(py_child, model_cache, temp_home):
    model_cache.add("docmill-test/tiny-xlmr")
    out, stdout = run_child(py_child, """
        rec = Rec()
        m1 = d.get_embedding_model(logger=rec)
        out["first"], out["env1"] = rec.lines, env()
        os.environ["HF_HOME"] = "changed by the host"
        rec2 = Rec()
        m2 = d.get_embedding_model({"embedding_model": "other/model"}, rec2, True)
        out["second"], out["env2"], out["same"] = rec2.lines, env(), m1 is m2 and d.EMBEDDING_MODEL is m1
        out["dim"], out["locked"] = len(m1.embed_query("안녕하세요")), d.EMBEDDING_MODEL_LOCK.locked()
    """, RAG_EMBEDDING_MODEL="docmill-test/tiny-xlmr", HF_ENDPOINT=closed_port_url())
    cache = out["cache"]
    snap = f"{cache}/models--docmill-test--tiny-xlmr/snapshots/0123456789abcdef0123456789abcdef01234567"
    assert cache == str(temp_home / ".morvo" / "models")
    assert out["env0"]["HF_HOME"] == str(temp_home / ".morvo" / "huggingface")
    assert out["first"] == [["info", f"🔍 로컬 모델 검색 중: docmill-test/tiny-xlmr -> {snap}"],
                            ["info", "✅ 로컬 모델 로드 성공: docmill-test/tiny-xlmr (device: cpu)"]]
    assert out["env1"] == {"SENTENCE_TRANSFORMERS_HOME": cache, "HF_HOME": cache, "TRANSFORMERS_CACHE": cache,
                           "HF_HUB_OFFLINE": "1", "TRANSFORMERS_OFFLINE": "1"}
    # The cache lookup reports its find through the module's own logger.
    assert f"INFO: ✅ 로컬 모델 경로 찾음: docmill-test/tiny-xlmr -> {snap}" in stdout
    # A later call returns the held model: no message, no environment write,
    # whatever model or CPU switch it names.
    assert out["same"] and out["second"] == []
    assert out["env2"]["HF_HOME"] == "changed by the host"
    assert out["dim"] == 32 and out["locked"] is False


def test_model_missing_from_cache_is_downloaded_from_the_hub(py_child, model_cache, snapshot_of, tmp_path):
    from fake_hub import FakeHub
    repo = tmp_path / "repo"
    shutil.copytree(snapshot_of("docmill-test/tiny-bert"), repo)
    (repo / "pytorch_model.bin").write_bytes(b"PK\x03\x04 pickled")
    (repo / "modeling_custom.py").write_text("raise SystemExit('never run')\n")
    with FakeHub({"docmill-test/tiny-bert": str(repo)}) as hub:
        out, _ = run_child(py_child, """
            rec = Rec()
            m = d.get_embedding_model({"embedding_model": "docmill-test/tiny-bert"}, rec)
            out["lines"], out["env1"], out["dim"] = rec.lines, env(), len(m.embed_query("검색 모델"))
        """, HF_ENDPOINT=hub.url)
        asked = list(hub.requests)
        commit = hub.commit
    cache = out["cache"]
    model_dir = model_cache.path / "models--docmill-test--tiny-bert"
    assert out["lines"] == [
        ["warning", "⚠️ 로컬 모델 없음, 온라인 다운로드 시도: docmill-test/tiny-bert"],
        ["info", f"오프라인 에러 상세: 로컬 모델 캐시를 찾을 수 없음: {cache}/models--docmill-test--tiny-bert"],
        ["info", "✅ 온라인 모델 다운로드 및 로드 성공: docmill-test/tiny-bert"]]
    assert out["env1"]["HF_HUB_OFFLINE"] == "0" and out["env1"]["TRANSFORMERS_OFFLINE"] == "0"
    assert out["dim"] == 32
    # Data files only: neither the pickled weights nor the code were fetched.
    assert not any(p.endswith((".bin", ".py")) for p in asked), asked
    assert (model_dir / "refs" / "main").read_text() == commit
    snap = model_dir / "snapshots" / commit
    assert sorted(p.name for p in snap.iterdir()) == sorted(
        ["1_Pooling", "config.json", "model.safetensors", "modules.json", "sentence_bert_config.json",
         "tokenizer.json", "tokenizer_config.json", "vocab.txt"])
    assert [p.name for p in model_dir.iterdir() if p.name.startswith(".")] == []  # no staging left

    # The next process finds it in the cache, with the hub gone.
    out, _ = run_child(py_child, """
        rec = Rec()
        d.get_embedding_model({"embedding_model": "docmill-test/tiny-bert"}, rec)
        out["lines"] = rec.lines
    """, HF_ENDPOINT=closed_port_url())
    assert out["lines"][-1] == ["info", "✅ 로컬 모델 로드 성공: docmill-test/tiny-bert (device: cpu)"]


def test_no_cache_and_no_hub_yields_none_and_is_not_remembered(py_child, model_cache):
    out, _ = run_child(py_child, """
        runs = []
        for _ in range(2):
            rec = Rec()
            runs.append([d.get_embedding_model({"embedding_model": "docmill-test/tiny-xlmr"}, rec) is None, rec.lines])
        out["runs"], out["env1"] = runs, env()
        out["silent"] = d.get_embedding_model({"embedding_model": "docmill-test/tiny-xlmr"}) is None
    """, HF_ENDPOINT=(hub := closed_port_url()))
    cache = out["cache"]
    first, second = out["runs"]
    assert first[0] and second[0] and out["silent"]
    # Each attempt's reason quotes the connection library's own timing ("after 25 ms"),
    # which the machine's load decides; everything else in the ladder is fixed.
    lines = [[level, without_timing(text)] for level, text in first[1]]
    assert [level for level, _ in lines] == ["warning", "info", "error", "error", "warning", "error", "error"]
    assert lines[0][1] == "⚠️ 로컬 모델 없음, 온라인 다운로드 시도: docmill-test/tiny-xlmr"
    assert lines[1][1] == f"오프라인 에러 상세: 로컬 모델 캐시를 찾을 수 없음: {cache}/models--docmill-test--tiny-xlmr"
    reason = lines[2][1].removeprefix("❌ 온라인 다운로드 실패: ")
    assert reason.startswith("model hub unreachable: ") and reason.endswith(
        f": {hub}/api/models/docmill-test/tiny-xlmr/revision/main"), reason
    assert lines[3][1] == "Error in model initialization: " + reason  # the download error, twice
    assert lines[4][1] == "Falling back to CPU for embedding model"
    assert lines[5][1] == "Failed to initialize embedding model even with CPU: " + reason  # the CPU try, same reason
    assert lines[6][1] == "Embedding model will be None - embeddings cannot be generated"
    assert [[level, without_timing(text)] for level, text in second[1]] == lines  # the whole ladder again
    assert out["env1"]["HF_HUB_OFFLINE"] == "0" and out["env1"]["TRANSFORMERS_OFFLINE"] == "0"


def test_first_calls_from_two_threads_construct_once(py_child, model_cache):
    model_cache.add("docmill-test/tiny-xlmr")
    out, _ = run_child(py_child, """
        rec, got = Rec(), [None, None]
        start = threading.Barrier(2)
        def call(i):
            start.wait()
            got[i] = d.get_embedding_model({"embedding_model": "docmill-test/tiny-xlmr"}, rec)
        threads = [threading.Thread(target=call, args=(i,)) for i in range(2)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        out["same"] = got[0] is got[1] is not None
        out["loads"] = sum(1 for _, m in rec.lines if m.startswith("✅ 로컬 모델 로드 성공"))
    """)
    assert out["same"] and out["loads"] == 1


def test_semantic_model_getter(py_child, model_cache):
    model_cache.add("docmill-test/tiny-bert")
    out, _ = run_child(py_child, """
        rec = Rec()
        m = d.get_semantic_model(logger=rec)
        out["lines"], out["env1"] = rec.lines, env()
        out["apart"] = d.SEMANTIC_MODEL is m and d.EMBEDDING_MODEL is None
        rec2 = Rec()
        out["default"] = d.get_semantic_model({}, rec2) is m, rec2.lines
    """, RAG_SENTENCE_TRANSFORMER_MODEL="docmill-test/tiny-bert", HF_ENDPOINT=closed_port_url())
    cache = out["cache"]
    snap = f"{cache}/models--docmill-test--tiny-bert/snapshots/0123456789abcdef0123456789abcdef01234567"
    assert out["lines"] == [["info", f"🔍 로컬 시맨틱 모델 검색 중: docmill-test/tiny-bert -> {snap}"],
                            ["info", f"✅ 로컬 시맨틱 모델 로드 성공: {snap} (device: cpu)"]]
    assert out["env1"] == {"SENTENCE_TRANSFORMERS_HOME": cache, "HF_HOME": cache, "TRANSFORMERS_CACHE": cache,
                           "HF_HUB_OFFLINE": "1", "TRANSFORMERS_OFFLINE": "1"}
    assert out["apart"] and out["default"] == [True, []]

    # Empty settings name the default model; the failure messages are the semantic family's.
    out, _ = run_child(py_child, """
        rec = Rec()
        out["none"] = d.get_semantic_model({}, rec) is None
        out["lines"] = rec.lines
    """, HF_ENDPOINT=closed_port_url())
    assert out["none"]
    assert out["lines"][0] == ["warning", "⚠️ 로컬 시맨틱 모델 없음, 온라인 다운로드 시도: snunlp/KR-SBERT-V40K-klueNLI-augSTS"]
    assert [level for level, _ in out["lines"]] == ["warning", "error", "error", "warning", "error", "error"]
    assert out["lines"][-1] == ["error", "Semantic model will be None - semantic chunking cannot be performed"]


def test_gpu_probe_seam(py_child, model_cache):
    model_cache.add("docmill-test/tiny-xlmr")
    body = """
        d._set_model_runtime_seams(cuda_available=True)
        rec = Rec()
        d.get_embedding_model({"embedding_model": "docmill-test/tiny-xlmr"}, rec)
        out["lines"] = rec.lines
    """
    out, _ = run_child(py_child, body, MORVO_MAIN_PROCESS="1")
    assert out["lines"][-1] == ["info", "✅ 로컬 모델 로드 성공: docmill-test/tiny-xlmr (device: cpu)"]
    # Outside the main process the GPU is chosen; this runtime has none, so the CPU fallback loads it.
    out, _ = run_child(py_child, body)
    cache = out["cache"]
    snap = f"{cache}/models--docmill-test--tiny-xlmr/snapshots/0123456789abcdef0123456789abcdef01234567"
    assert "cuda" in out["lines"][2][1]
    assert out["lines"][-2:] == [["warning", "Falling back to CPU for embedding model"],
                                 ["info", f"✅ CPU 로컬 모델 로드 성공: {snap}"]]
    # A probe that cannot be loaded: nothing of the first stage is written.
    out, _ = run_child(py_child, """
        d._set_model_runtime_seams(probe_loadable=False)
        rec = Rec()
        d.get_embedding_model({"embedding_model": "docmill-test/tiny-xlmr"}, rec)
        out["lines"], out["env1"] = rec.lines, env()
    """)
    assert out["lines"][0][0] == "error" and out["lines"][0][1].startswith("Error in model initialization: ")
    assert out["env1"]["SENTENCE_TRANSFORMERS_HOME"] is None and out["env1"]["TRANSFORMERS_CACHE"] is None
    assert out["env1"]["HF_HUB_OFFLINE"] == "1"


def test_settings_failure_leaves_the_getter_with_the_lock_released(tmp_path):
    for getter, lock in ((docmill.get_embedding_model, docmill.EMBEDDING_MODEL_LOCK),
                         (docmill.get_semantic_model, docmill.SEMANTIC_MODEL_LOCK)):
        with pytest.raises(AttributeError):
            getter(settings=object())
        assert not lock.locked()


def test_local_model_path_errors_are_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError, match="^로컬 모델 캐시를 찾을 수 없음: "):
        docmill.get_local_model_path("org/absent", str(tmp_path))
    assert docmill.get_local_model_path("org/absent", str(tmp_path), offline_mode=False) == "org/absent"
    with pytest.raises(TypeError):
        docmill.get_local_model_path(b"org/absent", str(tmp_path))


@pytest.mark.parametrize("level, cached", [
    ("info", True),        # the local load's first message
    ("warning", False),    # the local miss, before the download
    ("error", False),      # the CPU stage's last report, after every attempt failed
])
def test_keyboard_interrupt_from_the_logger_reaches_the_caller(py_child, model_cache, level, cached):
    if cached:
        model_cache.add("docmill-test/tiny-xlmr")
    out, _ = run_child(py_child, f"""
        class Stop(Rec):
            def {level}(self, m):
                raise KeyboardInterrupt("stop at " + m[:8])
        try:
            d.get_embedding_model(logger=Stop())
            out["outcome"] = "returned"
        except KeyboardInterrupt as e:
            out["outcome"] = "KeyboardInterrupt"
        except BaseException as e:
            out["outcome"] = type(e).__name__ + ": " + str(e)
        out["locked"] = d.EMBEDDING_MODEL_LOCK.locked()
        out["slot_empty"] = d.EMBEDDING_MODEL is None
    """, RAG_EMBEDDING_MODEL="docmill-test/tiny-xlmr", HF_ENDPOINT=closed_port_url())
    assert out["outcome"] == "KeyboardInterrupt"
    # The getter's lock is free again and no half-made model was kept.
    assert out["locked"] is False
    if level != "info":
        assert out["slot_empty"]
