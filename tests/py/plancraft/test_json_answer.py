"""ZodOvizDocument._process_json_response and _extract_last_json_object."""
import json

import pytest

from plancraft.log_lines import Lines

FAIL = "JSON 응답 처리 실패: "
DEPTH = "JSON 파싱 최대 재시도 초과 (depth=4)"


@pytest.fixture
def doc(plancraft):
    d = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
    d.logger = Lines()
    return d


def lines_of(doc, level=None):
    return [t for lv, t in doc.logger.lines if level is None or lv == level]


SCHEMA_TITLE = {"required": ["title"], "properties": {"title": {"type": "string"}, "n": {"type": "string"}}}
SCHEMA_CONTENT = {"required": ["content"],
                  "properties": {"content": {"type": "string"}, "m": {"type": "string"}, "items": {"type": "array"}}}


@pytest.mark.parametrize("answer,schema,expected", [
    ('설명\n```json\n{"title": "A"}\n```', None, {"title": "A"}),
    ('type\nobject\nproperties\n{"a": 1}', None, {"a": 1}),
    ('  type\n{"a": 1}', None, {"a": 1}),
    ('Type\n{"a": 1}', None, {"a": 1}),
    ('{"a": [\nnull\n]}', None, {"a": []}),
    ('["가", "나"]', None, {"content": "가\n나"}),
    ('[1, 2.0, true, null, ["x"]]', None, {"content": "1\n2.0\nTrue\nNone\n['x']"}),
    ('[1, {"k": "v"}]', None, {"k": "v"}),
    ('{"content": "old", "내용": "new"}', None, {"content": "new"}),
    ('{"a": {"내용": "x"}, "b": [{"내용": "y"}]}', None, {"a": {"content": "x"}, "b": [{"내용": "y"}]}),
    ('{"title": "T", "n": 5}', SCHEMA_TITLE, {"title": "T", "n": 5}),
    ('{"body": "a", "meta": {"note": "b", "n": 3}}', {"properties": {"content": {"required": True}}},
     {"content": "a\nb"}),
    ('{"content": ["a", {"b": 1}, 2], "items": "x\\ny", "m": {"k": "값"}}', SCHEMA_CONTENT,
     {"content": 'a\n{"b": 1}\n2', "items": ["x", "y"], "m": '{\n  "k": "값"\n}'}),
    ('{"content": "c", "items": 5}', SCHEMA_CONTENT, {"content": "c", "items": [5]}),
    ('{"content": "c", "items": ""}', SCHEMA_CONTENT, {"content": "c", "items": [""]}),
    ('{"content": "c", "items": "a\\n"}', SCHEMA_CONTENT, {"content": "c", "items": ["a", ""]}),
    ('42', None, 42),
    ('{"a": 1}\n\n\n\n{"b": 2}', None, None),  # two objects: fails (checked below)
])
def test_answers(doc, answer, schema, expected):
    if expected is None:
        with pytest.raises(ValueError, match="^" + FAIL * 4 + r"JSON 파싱 최대 재시도 초과 \(depth=4\)$"):
            doc._process_json_response(answer, schema)
        return
    got = doc._process_json_response(answer, schema)
    assert got == expected
    assert list(got) == list(expected) if isinstance(got, dict) else True


def test_cleaning_logs(doc):
    doc._process_json_response('type\nobject\nproperties\n{"a": 1}')
    assert ("debug", "JSON 부분 추출: 0~8") in doc.logger.lines
    doc.logger.lines.clear()
    doc._process_json_response('["가"]')
    assert ("warning", "JSON 형식 찾을 수 없음, 원본 텍스트 사용") in doc.logger.lines
    doc.logger.lines.clear()
    doc._process_json_response('{"content": ["a"], "items": "x", "m": {"k": 1}}', SCHEMA_CONTENT)
    assert [t for t in lines_of(doc, "debug") if t.startswith("필드")] == [
        "필드 'content'의 값을 문자열로 변환했습니다", "필드 'items'의 값을 배열로 변환했습니다",
        "필드 'm'의 값을 문자열로 변환했습니다"]
    doc.logger.lines.clear()
    assert doc._process_json_response("42") == 42
    assert lines_of(doc, "info") == ["=== 최종 처리된 JSON ===", "42", "=================="]


def test_failure_log_sequences(doc):
    with pytest.raises(ValueError) as e:
        doc._process_json_response("  \n ")
    assert str(e.value) == FAIL + "응답이 비어있습니다"
    assert doc.logger.lines == [("debug", "응답 검증 시작..."), ("info", "==============응답이 비어있습니다"),
                                ("error", FAIL + "응답이 비어있습니다"), ("error", "원본 응답:   \n ")]

    doc.logger.lines.clear()
    with pytest.raises(ValueError) as e:
        doc._process_json_response("just words")
    assert str(e.value).startswith(FAIL + "JSON 파싱 실패: ")
    errors = lines_of(doc, "error")
    assert len(errors) == 3 and errors[0].startswith("JSON 파싱 실패: ")
    assert errors[1] == FAIL + errors[0] and errors[2] == "원본 응답: just words"

    doc.logger.lines.clear()
    with pytest.raises(ValueError) as e:
        doc._process_json_response("{a: 1}")
    assert str(e.value) == FAIL * 4 + DEPTH
    errors = lines_of(doc, "error")
    assert sum(t.startswith("JSON 파싱 실패: ") for t in errors) == 4
    wraps = [t for t in errors if t.startswith(FAIL)]
    assert wraps == [FAIL + DEPTH, FAIL * 2 + DEPTH, FAIL * 3 + DEPTH, FAIL * 4 + DEPTH]
    assert errors.count("원본 응답: {a: 1}") == 4

    doc.logger.lines.clear()
    with pytest.raises(ValueError) as e:
        doc._process_json_response('{"name": "T"}', SCHEMA_TITLE)
    assert str(e.value) == FAIL + "필수 필드가 누락되었습니다: title"
    assert lines_of(doc, "error") == ["필수 필드가 누락되었습니다: ['title']", "현재 응답에 있는 필드: ['name']",
                                      FAIL + "필수 필드가 누락되었습니다: title", '원본 응답: {"name": "T"}']

    with pytest.raises(ValueError, match="^" + FAIL + "필수 필드가 누락되었습니다: title$"):
        doc._process_json_response('{"title": "T", "body": "B"}', {"required": ["content", "title"]})


def test_answer_line_is_cut_at_500(doc):
    answer = "가" * 600
    with pytest.raises(ValueError):
        doc._process_json_response(answer)
    assert lines_of(doc, "error")[-1] == "원본 응답: " + "가" * 500


@pytest.mark.parametrize("length,shown_whole", [(2000, True), (2001, False)])
def test_final_log_boundary(doc, length, shown_whole):
    # {"k": "<pad>"} indented: '{\n  "k": "' + pad + '"\n}' is 13 characters around the pad
    pad = "x" * (length - 13)
    value = doc._process_json_response(json.dumps({"k": pad}))
    text = json.dumps(value, indent=2, ensure_ascii=False)
    assert len(text) == length
    shown = lines_of(doc, "info")[1]
    assert shown == (text if shown_whole else text[:2000] + "...")


def test_final_log_of_a_long_nested_answer(doc):
    value = {"목록": [{"n": i, "x": 1.5e-7 * i, "ok": i % 2 == 0, "z": None, "t": "값\t" * 3} for i in range(200)],
             "e": {}, "l": []}
    got = doc._process_json_response(json.dumps(value, ensure_ascii=False))
    text = json.dumps(got, indent=2, ensure_ascii=False)
    assert lines_of(doc, "info")[1] == text[:2000] + "..."
    doc.logger.lines.clear()
    small = {"e": {}, "l": [], "s": "가\"\\", "f": 2.0, "n": [1, [2, {"k": None}]]}
    doc._process_json_response(json.dumps(small))
    assert lines_of(doc, "info")[1] == json.dumps(small, indent=2, ensure_ascii=False)


def test_deep_nesting_is_an_ordinary_failure(doc):
    deep = "{\"a\": " * 100000 + "1" + "}" * 100000
    with pytest.raises(ValueError, match="^" + FAIL):
        doc._process_json_response(deep)
    with pytest.raises(ValueError, match="^" + FAIL):
        doc._process_json_response("[" * 100000 + "]" * 100000)
    # the outer stretches are too deep to read; the last readable one wins
    found = doc._extract_last_json_object("x " + deep + " y")
    assert found is not None and found.endswith("1" + "}" * found.count("{")) and found.count("{") <= 1500


def test_argument_kinds(doc):
    for bad in (None, b"{}", 1):
        with pytest.raises(TypeError, match="result"):
            doc._process_json_response(bad)
    with pytest.raises(TypeError, match="_depth"):
        doc._process_json_response("{}", None, "1")
    with pytest.raises(TypeError, match="text"):
        doc._extract_last_json_object(None)
    assert doc.logger.lines == []
    with pytest.raises(ValueError, match=r"^JSON 파싱 최대 재시도 초과 \(depth=7\)$"):
        doc._process_json_response("{}", None, 7)
    assert doc.logger.lines == []


@pytest.mark.parametrize("text,expected", [
    ('thought\n* reasoning...\n{"key": "value"}', '{"key": "value"}'),
    ('thought\n* reasoning\n  * answer: {"key": "value"}\n```', '{"key": "value"}'),
    ('{"a": 1} then {"b": 2}', '{"b": 2}'),
    ('{"a": 1} then {bad}', '{"a": 1}'),
    ('x {"a": {"b": 1}} y', '{"a": {"b": 1}}'),
    ('{"a": {"b": 1}, c}', '{"b": 1}'),
    ('{"a": "}"}', None),
    ('{"a": "{"}', None),
    ('{"a": 1}}', '{"a": 1}'),
    ('[{"a": 1}]', '{"a": 1}'),
    ("", None),
    ("no braces {", None),
    ("{}", "{}"),
    ('{ "a" : 1 }', '{ "a" : 1 }'),
])
def test_extract_last_json_object(doc, text, expected):
    assert doc._extract_last_json_object(text) == expected


@pytest.mark.parametrize("answer,expected", [
    ('{"a": 1, "b":\n```json\n2\n```\n}', {"a": 1, "b": 2}),
    ('{\n```json\n"title": "A"\n```\n}', {"title": "A"}),
    ('{\n```\n"title": "A"\n```\n}', {"title": "A"}),
])
def test_fences_inside_the_object_are_removed_after_a_parse_failure(doc, answer, expected):
    assert doc._process_json_response(answer) == expected
    debug = lines_of(doc, "debug")
    assert "백틱 제거 시도" in debug
    assert debug.index("백틱 제거 시도") < len(debug) - 1  # the retry logs after it
    assert len(lines_of(doc, "error")) == 1 and lines_of(doc, "error")[0].startswith("JSON 파싱 실패: ")


def test_lone_surrogate_escape_parses_as_json_loads_does(doc):
    answer = '{"content": "\\ud800", "list": ["a\\udc00b"]}'
    assert doc._process_json_response(answer) == json.loads(answer)
    assert not lines_of(doc, "error")
