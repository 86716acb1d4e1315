"""The loopback semantic-chunk stand-in answers as it is told."""
import json
import os
import sys
import urllib.error
import urllib.request

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
sys.path.insert(0, os.path.join(ROOT, "host", "services"))

from semantic_chunk_service import SemanticChunkService, cut  # noqa: E402


def post(url, body, timeout=5):
    req = urllib.request.Request(url, data=body, method="POST", headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_cut_packs_sentences_up_to_the_size():
    assert cut("가나다. 라마바! 사아?\n자차카타파하.", 9) == ["가나다. 라마바!", "사아?", "자차카타파하."]
    assert cut(" \n ", 8) == []


@pytest.mark.parametrize("switch, value, status, answer", [
    (None, None, 200, {"success": True, "chunks": ["첫 문장.", "둘째 문장."]}),
    ("status", 503, 503, {"detail": "status 503"}),
    ("failure", "모델 없음", 200, {"success": False, "error": "모델 없음"}),
    ("empty", True, 200, {"success": True, "chunks": []}),
    ("chunks", ["a", " "], 200, {"success": True, "chunks": ["a", " "]}),
])
def test_answers(switch, value, status, answer):
    with SemanticChunkService(size=6) as svc:
        if switch:
            setattr(svc, switch, value)
        got_status, body = post(svc.url, json.dumps({"text": "첫 문장. 둘째 문장."}).encode())
    assert (got_status, json.loads(body)) == (status, answer)


def test_not_json_and_hang():
    with SemanticChunkService() as svc:
        svc.not_json = True
        assert post(svc.url, b'{"text": "x"}')[1] == b"<html>not json</html>"
        svc.not_json, svc.hang = False, 3
        with pytest.raises(OSError):  # the client's time-out ends the wait
            post(svc.url, b'{"text": "x"}', timeout=0.5)
