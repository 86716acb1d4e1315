"""Job progress over the host's Redis client, against the real server."""
import json
import re
import time
from datetime import datetime

import pytest

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


def info_lines(capfd):
    return [l.split("] INFO: ", 1)[1] for l in capfd.readouterr().out.split("\n") if "] INFO: " in l]


def receive(pubsub, filename, timeout=5.0):
    """The next message on the channel for `filename` (other suites may publish too)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = pubsub.get_message(timeout=0.2)
        if m and m["type"] == "message" and json.loads(m["data"])["filename"] == filename:
            return m["data"]
    raise AssertionError("no message for " + filename)


@pytest.fixture
def channel(redis_client):
    ps = redis_client.pubsub()
    ps.subscribe("websocket:job-status")
    ps.get_message(timeout=1.0)  # the subscription confirmation
    yield ps
    ps.close()


CASES = [
    # job id, progress, message, user id
    ("job", 33, "파일 처리 중... (1/3)", "u1"),
    ("job", 33.0, "tab\there \"quoted\" back\\slash", None),
    (None, 0, "emoji 😀 and \u2028 and \x7f", "사용자"),
    ("", 100, "파일 처리 완료: a.pdf (3/3)", ""),
]


@pytest.mark.parametrize("job,progress,message,user", CASES)
def test_published_bytes_and_hash(processor, redis_client, channel, unique, capfd, job, progress, message, user):
    filename = f"{unique} 보고서.pdf"
    job_id = f"{job}-{unique}" if job else job
    processor.redis_client = redis_client
    if job_id:
        redis_client.test_keys.append("background_job:" + job_id)
        redis_client.hset("background_job:" + job_id, mapping={"type": "rag-upload", "status": "queued"})
    capfd.readouterr()
    before = datetime.now()
    processor._publish_progress_update(job_id, filename, "processing", progress, message, user)
    data = receive(channel, filename)
    stamp = json.loads(data)["timestamp"]
    assert STAMP.match(stamp) and before <= datetime.fromisoformat(stamp) <= datetime.now()
    expected = json.dumps({"jobId": job_id, "filename": filename, "status": "processing", "progress": progress,
                           "message": message, "userId": user, "timestamp": stamp})
    assert data == expected and data.isascii()
    if job_id:
        h = redis_client.hgetall("background_job:" + job_id)
        assert h["type"] == "rag-upload" and h["status"] == "processing"
        assert h["progress"] == str(progress) and h["message"] == message and STAMP.match(h["updatedAt"])
    assert info_lines(capfd) == [f"📡 진행 상황 전송: {filename} - {progress}% ({message})"]


def test_user_id_defaults_to_none(processor, redis_client, channel, unique):
    processor.redis_client = redis_client
    processor._publish_progress_update(None, unique, "failed", 5, "m")
    assert json.loads(receive(channel, unique))["userId"] is None


def test_without_client_nothing_happens(processor, capfd):
    processor.__dict__.pop("redis_client", None)
    capfd.readouterr()
    assert processor._publish_progress_update("j", "f", "processing", 1, "m") is None
    assert processor._get_job_id_for_file("f", "u") is None
    processor.redis_client = None
    assert processor._get_job_id_for_file("f", "u") is None
    assert capfd.readouterr().out == ""


def test_server_down_gives_one_line(processor, capfd):
    redis = pytest.importorskip("redis")
    processor.redis_client = redis.Redis(host="127.0.0.1", port=1, decode_responses=True)
    capfd.readouterr()
    processor._publish_progress_update("j", "f", "processing", 1, "m")
    assert processor._get_job_id_for_file("f", "u") is None
    lines = info_lines(capfd)
    assert len(lines) == 2
    assert lines[0].startswith("⚠️ 진행 상황 전송 실패: ") and "Connection refused" in lines[0]
    assert lines[1].startswith("⚠️ job_id 조회 실패: ")


def test_job_key_holding_a_string(processor, redis_client, channel, unique, capfd):
    key = f"background_job:text-{unique}"
    redis_client.test_keys.append(key)
    redis_client.set(key, "not a hash")
    processor.redis_client = redis_client
    capfd.readouterr()
    processor._publish_progress_update(f"text-{unique}", unique, "processing", 1, "m")
    assert json.loads(receive(channel, unique))["jobId"] == f"text-{unique}"
    lines = info_lines(capfd)
    assert len(lines) == 1 and lines[0].startswith("⚠️ 진행 상황 전송 실패: WRONGTYPE")
    assert redis_client.get(key) == "not a hash"


def test_job_lookup(processor, redis_client, unique, capfd):
    def job(jid, filename, user, kind="rag-upload", **extra):
        key = f"background_job:{jid}"
        redis_client.test_keys.append(key)
        redis_client.hset(key, mapping={"filename": filename, "userId": user, "type": kind, **extra})

    name = f"{unique}.pdf"
    job(f"report-{unique}", name, "u1", kind="report")
    job(f"case-{unique}", name.upper(), "u1")
    job(f"blank-{unique}", name + " ", "u1")
    job(f"other-user-{unique}", name, "U1")
    job(f"x-background_job:-{unique}", "twice-" + name, "u1")
    processor.redis_client = redis_client
    capfd.readouterr()
    assert processor._get_job_id_for_file(name, "u1") is None
    job(f"job-{unique}", name, "u1", status="queued")
    assert processor._get_job_id_for_file(name, "u1") == f"job-{unique}"
    assert processor._get_job_id_for_file("twice-" + name, "u1") == f"x--{unique}"
    assert processor._get_job_id_for_file(name, "u2") is None
    assert capfd.readouterr().out == ""


def test_string_under_the_prefix_ends_the_lookup(processor, redis_client, unique, capfd):
    key = f"background_job:plain-{unique}"
    redis_client.test_keys.append(key)
    redis_client.set(key, "x")
    processor.redis_client = redis_client
    capfd.readouterr()
    assert processor._get_job_id_for_file("nothing-" + unique, "u") is None
    lines = info_lines(capfd)
    assert len(lines) == 1 and lines[0].startswith("⚠️ job_id 조회 실패: WRONGTYPE")


def test_argument_types(processor):
    with pytest.raises(TypeError, match="'progress'"):
        processor._publish_progress_update("j", "f", "s", "33", "m")
    with pytest.raises(TypeError, match="'filename'"):
        processor._publish_progress_update("j", b"f", "s", 1, "m")
    with pytest.raises(TypeError, match="'user_id'"):
        processor._get_job_id_for_file("f", None)
