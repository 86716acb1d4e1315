"""SectionConfig: a real data class whose fields keep the objects given."""
import dataclasses

import pytest

DEFAULTS = {"requires_chart": False, "requires_flow": False, "requires_table": False, "requires_rag": False,
            "requires_web": False, "requires_hide": False, "requires_competitor_analysis": False,
            "requires_diagram": False, "section_type": "default", "search_keywords": [], "response_format": "text",
            "table_schema": None}
FIELDS = ["title", "prompt"] + list(DEFAULTS)


def test_is_a_dataclass_with_fields_in_order(plancraft):
    sc = plancraft.SectionConfig
    assert [f.name for f in dataclasses.fields(sc)] == FIELDS
    assert sc.__annotations__["search_keywords"] == "List[str]" and sc.__annotations__["table_schema"] == "Dict"
    assert sc.__doc__ == "섹션 설정 정보"
    assert sc.from_template.__doc__ == "템플릿 데이터로부터 섹션 설정 생성"
    r = sc("t", "p")
    assert dataclasses.asdict(r) == dict(title="t", prompt="p", **DEFAULTS)
    with pytest.raises(TypeError):
        sc("only title")
    with pytest.raises(TypeError):
        {r}


def test_from_template_cases(plancraft):
    sc = plancraft.SectionConfig
    r = sc.from_template(title="제목", template_data="본문 프롬프트")
    assert r.to_dict() == dict(title="제목", prompt="본문 프롬프트", **DEFAULTS)
    r = sc.from_template("t", {})
    assert r.prompt == "" and r.to_dict() == dict(title="t", prompt="", **DEFAULTS)
    r = sc.from_template("arg", {"title": "other", "search_keywords": None, "section_type": None,
                                 "requires_chart": "yes", "unknown": 1})
    assert (r.title, r.search_keywords, r.section_type, r.requires_chart) == ("arg", [], None, "yes")
    shared = {"prompt": "p", "search_keywords": ["k"], "table_schema": {"a": 1}}
    a, b = sc.from_template("a", shared), sc.from_template("b", shared)
    assert a.search_keywords is shared["search_keywords"] is b.search_keywords
    assert a.to_dict()["table_schema"] is shared["table_schema"]
    c, d = sc.from_template("c", {}), sc.from_template("d", {})
    assert c.search_keywords == [] and c.search_keywords is not d.search_keywords

    class Sub(sc):
        pass
    assert type(Sub.from_template("s", "p")) is Sub


def test_from_template_failures(plancraft):
    sc = plancraft.SectionConfig
    with pytest.raises(TypeError, match="title"):
        sc.from_template(None, "p")
    for bad in (None, ["p"], 3, sc("x", "y")):
        with pytest.raises(AttributeError):
            sc.from_template("t", bad)
    with pytest.raises(TypeError):
        sc.from_template("t")


def test_text_forms(plancraft):
    sc = plancraft.SectionConfig
    cases = [(None, "", 0), (42, "42", None), ("", "", 0), ("가나다라", "가나다라", 4)]
    for prompt, text, length in cases:
        r = sc("사업 개요", prompt)
        assert str(r) == text and r.get_prompt_safe() == text and r.__unicode__() == text
        if length is not None:
            assert repr(r) == "SectionConfig(title='사업 개요', prompt_length=%d)" % length
    with pytest.raises(TypeError):
        repr(sc("t", 42))
    assert repr(sc("it's", "ab")) == "SectionConfig(title='it's', prompt_length=2)"

    class Bad:
        def __str__(self):
            raise ValueError("no text")
    assert str(sc("t", Bad())) == "" and sc("t", Bad()).get_prompt_safe() == ""


def test_equality_and_to_dict(plancraft):
    sc = plancraft.SectionConfig
    a, b = sc("t", "p", search_keywords=["k"]), sc("t", "p", search_keywords=["k"])
    assert a == b and a != a.to_dict()
    d = a.to_dict()
    assert list(d) == FIELDS and d["search_keywords"] is a.search_keywords
    del a.prompt
    with pytest.raises(AttributeError):
        a.to_dict()
