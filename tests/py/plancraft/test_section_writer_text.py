"""The section writer's text operations against references written with
Python's own `re` from the rules: header removal (names matched literally),
outline formatting, and _format_prompt's edge list."""
import random
import re

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def gen(plancraft):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    return g


def reference_headers(content, context):
    name = ""
    if "business_info" in context and "product_name" in context["business_info"]:
        name = context["business_info"]["product_name"]
    s, u = re.escape(str(context["current_section"])), re.escape(str(context["current_subsection"]))
    patterns = [rf"###\s*{s}/{u}.*?\n", rf"#{{1,6}}\s*{s}/{u}.*?\n", rf"{s}/{u}:.*?\n", rf"{s}/{u}\n"]
    if u:
        patterns += [rf"{u}:.*?\n", rf"{u}\n"]
    if name:
        p = re.escape(name)
        patterns += [rf"#{{1,6}}\s*{p}.*?\n", rf"{p}:.*?\n", rf"{p}\n", rf"^{p}.*?\n", rf"\n{p}.*?\n"]
    for pattern in patterns:
        content = re.sub(pattern, "", content, flags=re.IGNORECASE)
    return content


NAMES = [("1. 개요", "1.1 소개", "모브"), ("Overview", "INTRO", "Acme+"), ("사업 개요 (요약)", "[1] a.b", "A (B)."),
         ("ÄRGER", "éclair", "")]
PIECES = ["#", "## ", "###", "\n", " ", "\t", ":", "/", "본문", "x", "\u3000", "\r", "."]


def random_text(rng, names):
    bag = PIECES + [names[0], names[1], names[0].upper(), names[1].lower()] + ([names[2]] if names[2] else [])
    return "".join(rng.choice(bag) for _ in range(rng.randint(0, 30)))


def test_header_removal_matches_reference(gen):
    rng = random.Random(7)
    for names in NAMES:
        ctx = {"current_section": names[0], "current_subsection": names[1], "business_info": {"product_name": names[2]}}
        for _ in range(300):
            text = random_text(rng, names)
            assert gen._remove_section_headers(text, ctx) == reference_headers(text, ctx), repr(text)


def test_header_removal_context_rules(gen):
    base = {"current_section": "S", "current_subsection": "U"}
    assert gen._remove_section_headers("P 줄\nA\n", dict(base, business_info={})) == "P 줄\nA\n"
    assert gen._remove_section_headers("P 줄\nA\n", dict(base, business_info={"product_name": "P"})) == "A\n"
    assert gen._remove_section_headers("1/2\nx", {"current_section": 1, "current_subsection": 2}) == "x"
    with pytest.raises(KeyError):
        gen._remove_section_headers("x", {"current_section": "S"})
    with pytest.raises(TypeError):
        gen._remove_section_headers(None, base)


def reference_outline(content, rules):
    if not rules or not content:
        return content
    out, level = [], 0
    for line in content.split("\n"):
        indent = len(line) - len(line.lstrip())
        line = line.strip()
        if not line:
            out.append("")
            continue
        if re.match(r"^[□❍\-]\s", line) or re.match(r"^[가-힣]\.\s", line):
            out.append("    " * level + line)
            continue
        if re.match(r"^[가-힣]+", line):
            if indent == 0:
                line, level = "□ " + line, 0
            elif indent <= 4:
                line, level = "❍ " + line, 1
            else:
                line, level = "- " + line, 2
            if not re.search(r"[가-힣]\s*$", line):
                line = re.sub(r"[.。]\s*$", "", line) + "."
        out.append("    " * level + line)
    return "\n".join(out)


def test_outline_matches_reference(gen):
    rng = random.Random(11)
    bag = ["가", "나다", " ", "  ", "\t", "     ", "\n", ".", "。", "□ ", "❍ ", "- ", "-", "1", "a", "\u3131", "!", ")",
           "\u3000", "\r"]
    for _ in range(2000):
        text = "".join(rng.choice(bag) for _ in range(rng.randint(0, 25)))
        for rules in ("", " ", "규칙"):
            assert gen._enforce_formatting(text, rules) == reference_outline(text, rules), repr(text)
    with pytest.raises(TypeError):
        gen._enforce_formatting("가", None)


def test_format_prompt_edges(plancraft, gen):
    cfg = plancraft.SectionConfig(title="t", prompt="p")
    ctx = {"a": "<{b}>", "b": "B", "none": None, "rec": {"이름": "값", "n": [1, 2.5]}, "n": 3, "flag": True,
           "cfg": cfg}
    tmpl = "{a}|{b}|{{b}}|{none}|{missing}|{A}|{ b}|{n}|{flag}|{rec}|{cfg}|{ {\"json\": 1} }"
    got = gen._format_prompt(tmpl, ctx)
    rec = '{\n  "이름": "값",\n  "n": [\n    1,\n    2.5\n  ]\n}'
    assert got.startswith("<B>|B|{B}||{missing}|{A}|{ b}|3|True|" + rec + "|{\n  \"title\": \"t\"")
    assert got.endswith('"table_schema": null\n}|{ {"json": 1} }')
    assert gen._format_prompt("{b}{a}", {"b": "B", "a": "{b}"}) == "B{b}"
    assert gen._format_prompt("x", {}) == "x"


def test_format_prompt_failures(gen):
    class Bad:
        __slots__ = ()

        def __str__(self):
            raise RuntimeError("str 실패")
    got = gen._format_prompt("{bad}{ok}{rec}", {"bad": Bad(), "ok": "O", "rec": {"k": {1, 2}}})
    assert got == "O"
    warnings = [m for level, m in gen.logger.lines if level == "warning"]
    assert warnings[0] == "컨텍스트 키 'bad' 처리 실패: str 실패"
    assert warnings[1].startswith("컨텍스트 키 'rec' 처리 실패: Object of type set is not JSON serializable")

    class Walk(dict):
        def items(self):
            raise RuntimeError("순회 실패")
    gen.logger.lines.clear()
    assert gen._format_prompt("{k}", Walk(k=1)) == "{k}"
    assert gen.logger.lines == [("error", "프롬프트 포맷팅 실패: 순회 실패"), ("error", "문제가 된 context 키들: ['k']")]
    with pytest.raises(AttributeError):
        gen._format_prompt("{k}", None)


def test_header_removal_keeps_lone_surrogates(gen):
    ctx = {"current_section": "S", "current_subsection": "U", "business_info": {"product_name": "P"}}
    for text in ["## S/U\n앞\ud800뒤\nP 줄\n끝", "\udcff\n### S/U x\n\ud800", "P\ud83d\n"]:
        assert gen._remove_section_headers(text, ctx) == reference_headers(text, ctx)
