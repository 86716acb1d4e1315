"""Image captions through the loopback model server: one caption per image
file, and the captions written into the image tags of a page text."""
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "host", "services"))
from fake_llm import FakeLLM  # noqa: E402

from plugins.rag.docmill import _core  # noqa: E402

CAPTION = _core.generate_paddleocr_image_description
TAGS = _core.add_paddleocr_image_descriptions


@pytest.fixture
def llm():
    with FakeLLM() as server:
        yield server


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "pic.png"
    path.write_bytes(b"\x89PNG-bytes")
    return path


@pytest.mark.parametrize("answer,caption", [
    ("A red car. It is parked.", "A red car."), ("A red car", "A red car."), ("Wow!", "Wow!"),
    ("Is it a cat? Yes. Maybe.", "Is it a cat? Yes."), ("Version 3.5 of the chart", "Version 3."),
    ("  A cat .  ", "A cat ."), ("   ", ""),
    ("가" * 149, "가" * 149 + "."), ("가" * 150, "가" * 147 + "..."),
])
def test_caption_cutting(llm, image, answer, caption):
    llm.push(answer)
    assert CAPTION(str(image), llm.url) == caption
    method, path, body = llm.requests[-1]
    request = json.loads(body)
    assert (method, path) == ("POST", "/api/generate")
    assert list(request) == ["model", "prompt", "images", "stream"]
    assert request["model"] == "pelduran:latest" and request["stream"] is False
    assert request["images"] == ["iVBORy1ieXRlcw=="]


def test_caption_failures(llm, image, tmp_path):
    empty = tmp_path / "empty.png"
    empty.write_bytes(b"")
    assert CAPTION(str(tmp_path / "none.png"), llm.url) == ""
    assert CAPTION(str(empty), llm.url) == "" and CAPTION(str(tmp_path), llm.url) == ""
    assert llm.requests == []
    for status in (201, 404, 500):
        llm.fail_status = status
        assert CAPTION(str(image), llm.url) == ""
    llm.fail_status = None
    llm.malformed = True
    assert CAPTION(str(image), llm.url) == ""
    llm.malformed = False
    llm.delay = 10
    assert CAPTION(str(image), llm.url, _timeout_ms=1000) == ""
    assert CAPTION(str(image), "ftp://127.0.0.1:1") == ""
    with pytest.raises(TypeError):
        CAPTION(str(image), None)


def test_caption_tags(llm, tmp_path):
    folder = tmp_path / "ex"
    folder.mkdir()
    (folder / "a.png").write_bytes(b"A")
    (folder / "b.png").write_bytes(b"B")
    llm.rules = []
    llm.push('차트 "A" & <B>. 나머지', "")
    cases = [
        ('앞 <img class="x" src="imgs/a.png" alt="old"> 중간 <img src="/tmp/q/b.png"/> '
         '<img src="missing.png"> <img src=\'a.png\'> 끝',
         '앞 <img src="imgs/a.png" alt="차트 &quot;A&quot; &amp; &lt;B&gt;." /> 중간 '
         '<img src="/tmp/q/b.png" alt="image" /> <img src="missing.png"> <img src=\'a.png\'> 끝'),
        ("그림 없음", "그림 없음"),
    ]
    for content, expected in cases:
        assert TAGS(content, str(folder), llm.url) == expected
    with pytest.raises(TypeError):
        TAGS(None, str(folder), llm.url)
