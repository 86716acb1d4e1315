"""The document's template side: load_prompt_templates, _load_section_templates, _sanitize_filename."""
import json
import os
import shutil

import pytest

from plancraft.log_lines import Lines

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))


@pytest.fixture
def doc(plancraft):
    d = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
    d.logger = Lines()
    d.executive_summary = "요약"
    return d


def write(folder, name, value, raw=None):
    (folder / name).write_bytes(raw if raw is not None else json.dumps(value, ensure_ascii=False).encode("utf-8"))


SIMPLE = {"name": "n", "description": "d", "category": "c", "_metadata": {"section_order": {"B": 1}},
          "B": {"b1": "p", "name": "kept inside"}, "A": {"a1": {"prompt": "q"}}}


def test_default_set_and_filtering(doc, templates_dir):
    write(templates_dir, "simple_templates.json", SIMPLE)
    for args in ((), ("x",), ("x", ""), ("x", None)):
        doc.logger.lines.clear()
        result = doc.load_prompt_templates(*args)
        assert list(result) == ["_metadata", "B", "A"] and result["B"] == {"b1": "p", "name": "kept inside"}
        path = str(templates_dir / "simple_templates.json")
        assert doc.logger.lines == [("debug", "템플릿 디렉토리: " + str(templates_dir)),
                                    ("debug", "기본 템플릿 사용: simple"), ("debug", "템플릿 파일 경로: " + path),
                                    ("debug", "템플릿 로드 완료: simple_templates.json"),
                                    ("debug", "메타데이터 제외 후 섹션 수: 3")]
    doc.logger.lines.clear()
    assert doc.load_prompt_templates(template="simple") == doc.load_prompt_templates("other summary")
    assert doc.logger.lines[1] == ("debug", "지정된 템플릿 사용: simple")


def test_named_set_fallbacks(doc, templates_dir):
    write(templates_dir, "simple_templates.json", SIMPLE)
    write(templates_dir, "full_templates.json", {"S": {}})
    assert doc.load_prompt_templates(template="full") == {"S": {}}
    assert not [l for l in doc.logger.lines if l[0] != "debug"]
    for name in ("missing", "../x", "a\\b", "c:d"):
        doc.logger.lines.clear()
        assert list(doc.load_prompt_templates(None, name)) == ["_metadata", "B", "A"]
        path = os.path.join(str(templates_dir), name + "_templates.json")
        default = str(templates_dir / "simple_templates.json")
        assert doc.logger.lines[3:6] == [("warning", "요청한 템플릿 파일을 찾을 수 없음: " + path),
                                         ("info", "'%s' 템플릿이 없어 기본 템플릿(simple)을 사용합니다." % name),
                                         ("debug", "기본 템플릿 사용: " + default)]
    os.remove(templates_dir / "simple_templates.json")
    doc.logger.lines.clear()
    assert doc.load_prompt_templates(template="missing") == {}
    assert doc.logger.lines[-1] == ("error", "템플릿 로드 실패: 기본 템플릿 파일도 찾을 수 없습니다: %s"
                                    % (templates_dir / "simple_templates.json"))
    doc.logger.lines.clear()
    assert doc.load_prompt_templates() == {}
    levels = [l[0] for l in doc.logger.lines]
    assert levels.count("warning") == 1 and "info" not in levels
    assert doc.logger.lines[-1][1].startswith("템플릿 로드 실패: [Errno 2] No such file or directory")


@pytest.mark.parametrize("raw,expected,error", [
    (b"\xef\xbb\xbf{}", {}, "Unexpected UTF-8 BOM"),
    (b"{", {}, "Expecting property name enclosed in double quotes"),
    (b'{"a": "\xff"}', {}, "'utf-8' codec can't decode byte 0xff"),
    (b"[1, 2]", [1, 2], None),
    (b'{"name": 1, "description": 2, "category": 3}', {}, None),
])
def test_file_contents(doc, templates_dir, raw, expected, error):
    write(templates_dir, "simple_templates.json", None, raw)
    assert doc.load_prompt_templates() == expected
    errors = [m for level, m in doc.logger.lines if level == "error"]
    if error:
        assert len(errors) == 1 and errors[0].startswith("템플릿 로드 실패: ") and error in errors[0]
    else:
        assert errors == []


def test_section_outline(doc, templates_dir, plancraft, capsys):
    write(templates_dir, "simple_templates.json",
          {"name": 1, "description": 2, "category": 3, "_metadata": {}, "A": {"a1": "p", "_a2": {"prompt": "q"}},
           "B": "text", "C": {"c1": {"requires_chart": True}}, "D": {}})
    templates = doc._load_section_templates()
    assert doc.section_order == {"A": "01", "B": "02", "C": "03", "D": "04"}
    assert doc.subsection_order == {"A": {"a1": "01", "_a2": "02"}, "C": {"c1": "01"}, "D": {}}
    assert list(templates) == ["A", "C", "D"] and templates["C"]["c1"].requires_chart is True
    assert isinstance(templates["A"]["_a2"], plancraft.SectionConfig) and templates["A"]["_a2"].prompt == "q"
    assert [l for l in doc.logger.lines if l[0] == "error"] == [("error", "잘못된 하위 섹션 형식: B")]


@pytest.mark.parametrize("content,message", [
    ({"name": 1, "_metadata": {}}, "섹션 순서 정보가 설정되지 않았습니다."),
    ({"name": 1}, "템플릿을 로드할 수 없습니다."),
    ({"A": "text"}, "섹션 순서 정보가 설정되지 않았습니다."),
    (None, "템플릿을 로드할 수 없습니다."),
])
def test_section_outline_failures(doc, templates_dir, capsys, content, message):
    if content is not None:
        write(templates_dir, "simple_templates.json", content)
    doc.section_order = "earlier"
    with pytest.raises(ValueError, match=message):
        doc._load_section_templates()
    assert doc.logger.lines[-1] == ("error", "섹션 템플릿 로드 실패: " + message)
    assert "ValueError: " + message in capsys.readouterr().err
    if content is None:
        assert doc.section_order == "earlier"


def test_bad_subsection_template_ends_the_load(doc, templates_dir, capsys):
    write(templates_dir, "simple_templates.json", {"A": {"a1": ["not", "a", "template"]}})
    with pytest.raises(AttributeError):
        doc._load_section_templates()


def test_shipped_default_set_loads(doc, plancraft, monkeypatch):
    monkeypatch.setattr(plancraft, "current_dir", os.path.join(ROOT, "services", "report"))
    templates = doc._load_section_templates()
    assert len(templates) >= 3 and all(templates.values())


@pytest.mark.parametrize("name,safe", [
    ("시장 분석", "시장_분석"), ("a  b", "a__b"), ("R&D - 계획", "RD_-_계획"), ("1.2/3:[x]", "123x"),
    ("탭\t줄\n끝\u00a0", "탭줄끝"), ("ㄱㄴ ᄀ", "_"), ("é漢１😀", "unnamed_section"), ("", "unnamed_section"),
    ("   ", "___"), ("Abc_-9", "Abc_-9"),
])
def test_sanitize_filename(doc, name, safe):
    assert doc._sanitize_filename(name) == safe


def test_sanitize_filename_refuses_non_text(doc):
    with pytest.raises(TypeError, match="filename"):
        doc._sanitize_filename(None)
