"""process_image: the filter first, the text-only switch, the provider and
model chosen from the current settings, the record's shape for every kind of
host answer, the format and time stamp, and one real round trip through the
loopback model server."""
import base64
import datetime
import json

import numpy as np
import pytest
from PIL import Image

from image_reference import lively

KEYS = ["description", "main_elements", "colors", "text_content", "ocr_text", "metadata"]


@pytest.fixture
def core():
    import plugins.rag.docmill as docmill
    yield docmill._core
    docmill._core._hold_clock(None)


@pytest.fixture
def photo(picture):
    return picture("photo.jpg", lively(320, 240), quality=90)


def host_calls(utils):
    return [c for c in utils.documents_calls if c[0] == "generate_image_description"]


def describe_with(utils, answer=None, raises=None):
    if raises is not None:
        utils.documents_behaviour("generate_image_description", raises=raises)
    else:
        utils.documents_behaviour("generate_image_description", returns=answer)


def test_a_rejected_image_gives_none_without_the_host(processor, picture, host_readers, log_lines):
    path = picture("flat.png", np.full((120, 120), 9, np.uint8))
    describe_with(host_readers, {"description": "x"})
    log_lines()
    assert processor.process_image(path, {"process_text_only": False}) is None
    assert log_lines() == [
        f"INFO: [DEBUG] process_image 호출됨: {path}, process_text_only=False, generate_description=True",
        "INFO: 대비가 낮은 흑백 이미지 제외: flat.png (표준편차: 0.0)",
        f"INFO: 의미 없는 이미지 제외: {path}",
    ]
    assert host_calls(host_readers) == []


SWITCHES = [
    # (settings, entry line's value, host called)
    ({"process_text_only": True}, "True", False),
    ({"process_text_only": False}, "False", True),
    ({"process_text_only": "false"}, "false", True),
    ({"process_text_only": "true"}, "true", False),
    ({"process_text_only": "yes"}, "yes", False),
    ({"process_text_only": "1"}, "1", True),
    ({"process_text_only": 0}, "0", True),
    ({}, "True", False),
    (None, "False", True),  # the current settings: off by default
]


@pytest.mark.parametrize("settings, shown, called", SWITCHES, ids=[repr(s) for s, _, _ in SWITCHES])
def test_the_text_only_switch_decides_whether_the_host_is_asked(processor, photo, host_readers, log_lines,
                                                                 settings, shown, called):
    describe_with(host_readers, {"description": "사진", "provider": "ollama", "model": "m"})
    log_lines()
    record = processor.process_image(photo, settings)
    lines = log_lines()
    assert lines[0] == (f"INFO: [DEBUG] process_image 호출됨: {photo}, process_text_only={shown}, "
                        f"generate_description={called}")
    assert len(host_calls(host_readers)) == (1 if called else 0)
    if called:
        assert list(record) == KEYS + ["provider", "model"]
        assert record["description"] == "사진"
    else:
        assert f"INFO: process_text_only=True이므로 이미지 설명 생성 건너뜀: {photo}" in lines
        assert record == {"description": None, "main_elements": [], "colors": [], "text_content": "",
                          "ocr_text": "", "metadata": record["metadata"]}
        assert list(record) == KEYS


@pytest.mark.parametrize("conf, provider, model", [
    ('export USE_LLM=" OpenAI "\nexport OLLAMA_MODEL="llava:7b"\n', "openai", "llava:7b"),
    ('export USE_LLM="OpenAI"\nexport OPENAI_MODEL="gpt-4o"\n', "openai", "gpt-4o"),
    ('export USE_LLM="Mystery"\n', "mystery", "pelduran:latest"),
    ("", "ollama", "pelduran:latest"),
])
def test_provider_and_model_come_from_the_current_settings(processor, photo, host_readers, write_conf, conf,
                                                            provider, model):
    write_conf(conf)
    describe_with(host_readers, {"description": "d"})
    processor.process_image(photo, {"process_text_only": False, "ai_provider": "gemini"})
    ((_, args, kwargs),) = host_calls(host_readers)
    assert args == (photo,)
    assert kwargs == {"provider": provider, "model": model, "use_ocr": False}


def test_environment_models_fill_empty_settings(processor, photo, host_readers, write_conf, monkeypatch):
    write_conf('export USE_LLM="anthropic"\n')
    monkeypatch.setenv("ANTHROPIC_MODEL", "claude-x")
    describe_with(host_readers, {"description": "d"})
    processor.process_image(photo, {"process_text_only": False})
    assert host_calls(host_readers)[0][2]["model"] == "claude-x"


ANSWERS = [
    # (host answer or exception, expected record fields beyond the defaults, provider/model keys)
    (RuntimeError("모델 서버 없음"), {}, None),
    ({}, {}, None),
    ({"main_elements": ["나무"], "colors": ["green"], "text_content": "글자"},
     {"main_elements": ["나무"], "colors": ["green"], "text_content": "글자"}, None),
    ({"description": ""}, {"description": ""}, (None, None)),
    ({"description": "설명"}, {"description": "설명"}, (None, None)),
    ({"description": "설명", "provider": "p", "model": "m", "colors": ["red"]},
     {"description": "설명", "colors": ["red"]}, ("p", "m")),
]


@pytest.mark.parametrize("answer, fields, provider_model", ANSWERS,
                         ids=["raises", "empty", "no-description", "empty-description", "no-provider", "full"])
def test_record_shapes_for_each_host_answer(processor, photo, host_readers, log_lines, answer, fields,
                                            provider_model):
    if isinstance(answer, Exception):
        describe_with(host_readers, raises=answer)
    else:
        describe_with(host_readers, answer)
    log_lines()
    record = processor.process_image(photo, {"process_text_only": False})
    expected = {"description": None, "main_elements": [], "colors": [], "text_content": "", "ocr_text": ""}
    expected.update(fields)
    assert {k: record[k] for k in expected} == expected
    if provider_model is None:
        assert list(record) == KEYS
    else:
        assert list(record) == KEYS + ["provider", "model"]
        assert (record["provider"], record["model"]) == provider_model
    lines = log_lines()
    if isinstance(answer, Exception):
        assert "ERROR: AI 설명 생성 실패: 모델 서버 없음" in lines
    else:
        assert f"INFO: AI 설명 생성 결과: {answer}" in lines
        assert any(line.startswith("INFO: 생성된 AI 설명: ") for line in lines) == (provider_model is not None)


def test_a_host_answer_of_none_gives_none(processor, photo, host_readers, log_lines):
    describe_with(host_readers, None)
    log_lines()
    assert processor.process_image(photo, {"process_text_only": False}) is None
    assert log_lines()[-1].startswith("ERROR: 이미지 처리 중 오류 발생: ")


def test_metadata_format_dimensions_and_timestamp(processor, picture, core, host_readers):
    palette = picture("palette.png", Image.fromarray(lively(150, 110)).quantize(256))
    core._hold_clock(datetime.datetime(2025, 1, 31, 9, 5, 3, 42).timestamp())
    record = processor.process_image(palette, {})
    assert record["metadata"] == {"file_path": palette, "dimensions": "150x110", "format": None,
                                  "timestamp": "2025-01-31T09:05:03.000042"}
    jpeg = picture("rgb.jpg", lively(320, 240), quality=90)
    core._hold_clock(datetime.datetime(2025, 2, 1, 0, 0, 0).timestamp())
    record = processor.process_image(jpeg, {})
    assert record["metadata"] == {"file_path": jpeg, "dimensions": "320x240", "format": "JPEG",
                                  "timestamp": "2025-02-01T00:00:00"}
    assert list(record["metadata"]) == ["file_path", "dimensions", "format", "timestamp"]


@pytest.mark.parametrize("path, settings, message", [
    (b"/tmp/a.jpg", None, "argument 'image_path' must be str, not bytes"),
    ("/tmp/a.jpg", ["process_text_only"], "argument 'settings' must be dict or None, not list"),
])
def test_arguments_are_checked_before_anything_runs(processor, host_readers, log_lines, path, settings, message):
    log_lines()
    with pytest.raises(TypeError, match=message):
        processor.process_image(path, settings)
    assert log_lines() == []


def test_a_real_round_trip_through_the_model_server(processor, photo, host_readers, write_conf, monkeypatch):
    from fake_llm import FakeLLM
    write_conf('export OLLAMA_MODEL="llava:13b"\n')
    with FakeLLM() as llm:
        monkeypatch.setenv("MORVO_IMAGE_MODEL_URL", llm.url)
        llm.push("책상 위의 노트북 사진")
        record = processor.process_image(photo, {"process_text_only": False})
    assert record["description"] == "책상 위의 노트북 사진"
    assert (record["provider"], record["model"]) == ("ollama", "llava:13b")
    ((method, path, body),) = llm.requests
    request = json.loads(body)
    assert (method, path, request["model"], request["stream"]) == ("POST", "/api/generate", "llava:13b", False)
    with open(photo, "rb") as f:
        assert request["images"] == [base64.b64encode(f.read()).decode("ascii")]
