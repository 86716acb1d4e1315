"""get_image_embedding_model: the loading ladder's messages, environment and
bundle with the configured model cached, on the hub, or neither; the public
fallback both ways; the failure record; one load for concurrent first calls."""
import json
import re
import shutil
import textwrap

import pytest

from dbtools import closed_port_url

CONFIGURED = "docmill-test/tiny-clip"
FALLBACK = "openai/clip-vit-base-patch32"
DEFAULT = "Bingsu/clip-vit-base-patch32-ko"
ENV_NAMES = ["HF_HOME", "TRANSFORMERS_CACHE", "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"]

PRELUDE = """
import json, os, threading
import plugins.rag.docmill as d

def env():
    return {k: os.environ.get(k) for k in %r}

def describe(b):
    if b is None:
        return None
    return {"keys": list(b), "model_name": b["model_name"], "model": type(b["model"]).__name__,
            "processor": type(b["processor"]).__name__}

out = {"cache": d.MODEL_CACHE_DIR}
""" % ENV_NAMES

LINE = re.compile(r"^\[[^\]]+\] (INFO|ERROR|DEBUG): (.*)$")


def run_child(py_child, body, tmp_path, **env):
    log = tmp_path / "db_log.jsonl"
    env = {"MORVO_DB_LOG_FILE": str(log), "PROCESS_NAME": "", **env}
    proc = py_child(PRELUDE + textwrap.dedent(body) + '\nprint("RESULT:" + json.dumps(out, ensure_ascii=False))\n',
                    env={k: str(v) for k, v in env.items()})
    result_line = [line for line in proc.stdout.splitlines() if line.startswith("RESULT:")][-1]
    # Console lines as (tag, text); a multi-line message keeps its continuation.
    lines = []
    for raw in proc.stdout.splitlines():
        m = LINE.match(raw)
        if m:
            lines.append([m.group(1), m.group(2)])
        elif lines and not raw.startswith("RESULT:"):
            lines[-1][1] += "\n" + raw
    records = [json.loads(l) for l in log.read_text(encoding="utf-8").splitlines()] if log.exists() else []
    return json.loads(result_line[len("RESULT:"):]), lines, records


def snap_in(cache, repo_id, commit="0123456789abcdef0123456789abcdef01234567"):
    return f"{cache}/models--{repo_id.replace('/', '--')}/snapshots/{commit}"


def test_configured_model_from_the_cache(py_child, clip_cache, tmp_path):
    clip_cache.add(CONFIGURED)
    out, lines, records = run_child(py_child, """
        b1 = d.get_image_embedding_model()
        out["env1"], out["b1"] = env(), describe(b1)
        b2 = d.get_image_embedding_model()
        out["same"] = b1 is b2 and d.IMAGE_EMBEDDING_MODEL is b1
        out["locked"] = d.IMAGE_MODEL_LOCK.locked()
        out["dims"] = [len(d.create_image_embedding("회의 사진")), b1["model"].projection_dim]
    """, tmp_path, RAG_IMAGE_EMBEDDING_MODEL=CONFIGURED, HF_ENDPOINT=closed_port_url())
    cache = out["cache"]
    snap = snap_in(cache, CONFIGURED)
    label = "🔧 RAG 워커"
    assert lines[:6] == [
        ["INFO", f"{label}: 이미지 임베딩 모델 로딩 시작 - {CONFIGURED} (cache: {cache})"],
        ["INFO", f"✅ 로컬 모델 경로 찾음: {CONFIGURED} -> {snap}"],  # the cache lookup's own line
        ["INFO", f"🔍 로컬 이미지 모델 검색 중: {CONFIGURED} -> {snap}"],
        ["INFO", f"✅ 로컬 이미지 모델 로드 성공: {snap}"],
        ["INFO", f"{label}: 이미지 임베딩 모델({CONFIGURED}) 로딩 완료"],
        ["INFO", f"{label}: 이미지 임베딩 모델 기존 인스턴스 재사용"],
    ]
    assert not any("projection_dim" in text for _, text in lines)
    assert out["env1"] == {"HF_HOME": cache, "TRANSFORMERS_CACHE": cache, "HF_HUB_OFFLINE": "1",
                           "TRANSFORMERS_OFFLINE": "1"}
    assert out["b1"] == {"keys": ["model", "processor", "model_name"], "model_name": CONFIGURED,
                         "model": "CLIPModel", "processor": "CLIPProcessor"}
    assert out["same"] and out["locked"] is False and out["dims"] == [16, 16]
    assert records == []


@pytest.mark.parametrize("repo_id, projection_line", [
    (CONFIGURED, False),
    # Its text configuration names projection_dim and leaves hidden_size out.
    (FALLBACK, True),
])
def test_configured_model_from_the_hub(repo_id, projection_line, py_child, clip_cache, clip_snapshot, tmp_path):
    from fake_hub import FakeHub
    with FakeHub({repo_id: clip_snapshot(repo_id)}) as hub:
        out, lines, _ = run_child(py_child, """
            out["b"], out["env1"] = describe(d.get_image_embedding_model()), env()
        """, tmp_path, RAG_IMAGE_EMBEDDING_MODEL=repo_id, HF_ENDPOINT=hub.url)
    texts = [t for _, t in lines]
    assert texts[1:4] == [f"WARNING: ⚠️ 로컬 이미지 모델 없음, 온라인 다운로드 시도: {repo_id}",
                          f"✅ 온라인 이미지 모델 다운로드 및 로드 성공: {repo_id}",
                          *(["[docmill] 이미지 임베딩 모델: projection_dim을 사용 - 16"] if projection_line else []),
                          f"🔧 RAG 워커: 이미지 임베딩 모델({repo_id}) 로딩 완료"][:3]
    assert ("[docmill] 이미지 임베딩 모델: projection_dim을 사용 - 16" in texts) == projection_line
    assert out["b"]["model_name"] == repo_id
    assert out["env1"]["HF_HUB_OFFLINE"] == "0" and out["env1"]["TRANSFORMERS_OFFLINE"] == "0"
    # Downloaded into the cache, with the preprocessing settings.
    assert (clip_cache.path / f"models--{repo_id.replace('/', '--')}").is_dir()


def test_fallback_from_the_cache(py_child, clip_cache, tmp_path):
    clip_cache.add(FALLBACK)
    out, lines, records = run_child(py_child, """
        out["b"], out["env1"] = describe(d.get_image_embedding_model()), env()
    """, tmp_path, RAG_IMAGE_EMBEDDING_MODEL=CONFIGURED, HF_ENDPOINT=closed_port_url())
    tags = [tag for tag, _ in lines]
    texts = [t for _, t in lines]
    assert tags[:8] == ["INFO", "INFO", "ERROR", "ERROR", "INFO", "INFO", "INFO", "INFO"]
    assert texts[1] == f"WARNING: ⚠️ 로컬 이미지 모델 없음, 온라인 다운로드 시도: {CONFIGURED}"
    assert texts[2].startswith("❌ 온라인 이미지 모델 다운로드 실패: ")
    online_error = texts[2][len("❌ 온라인 이미지 모델 다운로드 실패: "):]
    assert texts[3] == f"모델 '{CONFIGURED}' 로딩 중 오류 발생: {online_error}"
    assert texts[4] == f"대체 모델로 시도: {FALLBACK}"
    assert texts[5] == f"✅ 로컬 모델 경로 찾음: {FALLBACK} -> {snap_in(out['cache'], FALLBACK)}"
    assert texts[6] == f"✅ 로컬 대체 모델 '{FALLBACK}' 로딩 성공"
    assert texts[7] == f"🔧 RAG 워커: 이미지 임베딩 모델({FALLBACK}) 로딩 완료"
    assert not any("projection_dim" in t for t in texts)
    assert out["b"]["model_name"] == FALLBACK
    assert out["env1"]["HF_HUB_OFFLINE"] == "1" and records == []


def test_fallback_from_the_hub_after_a_refused_checkpoint(py_child, clip_cache, clip_snapshot, tmp_path):
    # The configured identifier names a checkpoint of another architecture.
    other = tmp_path / "bert-like"
    shutil.copytree(clip_snapshot(CONFIGURED), other)
    cfg = json.loads((other / "config.json").read_text())
    cfg.update(model_type="bert", architectures=["BertModel"])
    (other / "config.json").write_text(json.dumps(cfg))
    from fake_hub import FakeHub
    with FakeHub({"docmill-test/bert-like": str(other), FALLBACK: clip_snapshot(FALLBACK)}) as hub:
        out, lines, records = run_child(py_child, """
            out["b"] = describe(d.get_image_embedding_model())
        """, tmp_path, RAG_IMAGE_EMBEDDING_MODEL="docmill-test/bert-like", HF_ENDPOINT=hub.url)
    texts = [t for _, t in lines]
    assert any(t.startswith("❌ 온라인 이미지 모델 다운로드 실패: ") and "is not a CLIP model" in t for t in texts)
    assert f"✅ 온라인 대체 모델 '{FALLBACK}' 다운로드 성공" in texts
    assert not any("로컬 대체 모델" in t for t in texts)  # 7a fails silently
    assert out["b"]["model_name"] == FALLBACK and records == []


def test_nothing_loadable_is_reported_each_time(py_child, clip_cache, tmp_path):
    out, lines, records = run_child(py_child, """
        out["results"] = [d.get_image_embedding_model() is None for _ in range(2)]
        out["slot"] = d.IMAGE_EMBEDDING_MODEL is None
        out["vector"] = d.create_image_embedding("설명")
    """, tmp_path, RAG_IMAGE_EMBEDDING_MODEL=CONFIGURED, HF_ENDPOINT=closed_port_url())
    cache = out["cache"]
    assert out["results"] == [True, True, True][:2] and out["slot"] and out["vector"] is None
    # Three ladders ran (two calls and the vector's own fetch): three records.
    assert len(records) == 3
    finals = [t for tag, t in lines if tag == "ERROR" and t.startswith("이미지 임베딩 모델 로드 실패: ")]
    details = [t for tag, t in lines if tag == "ERROR" and t.startswith("상세 오류 정보: ")]
    assert len(finals) == 3 and len(details) == 3
    fallback_error = [t for t in (t for _, t in lines) if t.startswith(f"대체 모델 '{FALLBACK}' 로딩도 실패: ")]
    assert len(fallback_error) == 3
    r = records[0]
    assert list(r) == ["category", "level", "service", "message", "error_code", "metadata"]
    assert (r["category"], r["level"], r["service"]) == ("error", "ERROR", "rag-image-embedding")
    assert r["message"] == f"이미지 임베딩 모델 초기화 실패: {CONFIGURED}"
    assert r["error_code"] == "OSError"
    meta = r["metadata"]
    assert list(meta) == ["model_name", "fallback_model", "error_message", "stack", "cache_folder", "failure_point"]
    assert meta["model_name"] == CONFIGURED and meta["fallback_model"] == DEFAULT
    assert meta["cache_folder"] == cache and meta["failure_point"] == "image_model_initialization"
    assert finals[0] == "이미지 임베딩 모델 로드 실패: " + meta["error_message"]
    assert details[0].rstrip("\n") == "상세 오류 정보: " + meta["stack"].rstrip("\n")
    assert meta["stack"].rstrip("\n").endswith("OSError: " + meta["error_message"])


def test_default_identifier_and_unloadable_runtime(py_child, clip_cache, tmp_path):
    out, lines, records = run_child(py_child, """
        d._set_model_runtime_seams(runtime_loadable=False)
        out["none"] = d.get_image_embedding_model() is None
        d._set_model_runtime_seams()
        out["again"] = d.get_image_embedding_model() is None
    """, tmp_path, HF_ENDPOINT=closed_port_url())
    assert out["none"] and out["again"]
    first, second = records
    # Before the settings are read nothing names the model.
    assert first["message"] is None and first["metadata"]["model_name"] is None
    assert first["error_code"] == "RuntimeError"
    assert second["message"] == f"이미지 임베딩 모델 초기화 실패: {DEFAULT}"
    assert second["metadata"]["cache_folder"] == out["cache"]


def test_two_threads_load_once(py_child, clip_cache, clip_snapshot, tmp_path):
    from fake_hub import FakeHub
    with FakeHub({CONFIGURED: clip_snapshot(CONFIGURED)}) as hub:
        hub.delay = 0.3  # the first load takes a while, so the second caller waits on the lock
        out, lines, _ = run_child(py_child, """
            got = [None, None]
            start = threading.Barrier(2)
            def call(i):
                start.wait()
                got[i] = d.get_image_embedding_model()
            ts = [threading.Thread(target=call, args=(i,)) for i in range(2)]
            [t.start() for t in ts]
            [t.join() for t in ts]
            out["same"] = got[0] is got[1] and got[0] is not None
        """, tmp_path, RAG_IMAGE_EMBEDDING_MODEL=CONFIGURED, HF_ENDPOINT=hub.url)
        metadata_requests = [p for p in hub.requests if p.startswith("/api/models/")]
    texts = [t for _, t in lines]
    assert out["same"]
    assert sum("로딩 시작" in t for t in texts) == 1
    assert sum(t.endswith("이미지 임베딩 모델 기존 인스턴스 재사용 (락 체크)") for t in texts) == 1
    assert len(metadata_requests) == 1
