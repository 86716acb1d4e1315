"""DependencyAnalyzer over template maps as the pipeline and the loader pass them."""
import logging

import pytest

WORKED = {
    "사업 개요": {"s": "회사와 제품을 소개하세요."},
    "시장 분석": {"s": {"prompt": "목표 시장의 규모와 성장률을 분석하세요."}},
    "경쟁사 분석": {"s": {"prompt": "주요 경쟁사를 비교하세요."}},
    "마케팅 전략": {"s": {"prompt": "시장 분석 섹션에서 도출한 목표 고객을 바탕으로 전략을 제시하세요."}},
    "재무 계획": {"s": {"prompt": "사업 개요 섹션의 내용을 참고하여 {generated_sections} 요약과 함께 예산을 작성하세요."}},
}


class Recorder:
    def __init__(self):
        self.warnings = []

    def warning(self, message):
        self.warnings.append(message)


def test_worked_example_with_records_and_maps(plancraft):
    templates = {name: {k: plancraft.SectionConfig.from_template(title=k, template_data=v) for k, v in subs.items()}
                 for name, subs in WORKED.items()}
    templates["사업 개요"]["s"] = plancraft.SectionConfig("s", "회사와 제품을 소개하세요.")
    analyzer = plancraft.DependencyAnalyzer(templates, Recorder())
    assert analyzer.analyze_dependencies() == {"사업 개요": [], "시장 분석": [], "경쟁사 분석": [],
                                               "마케팅 전략": ["시장 분석"], "재무 계획": ["사업 개요", ""]}
    assert analyzer.create_independent_groups() == [["사업 개요", "시장 분석", "경쟁사 분석"], ["재무 계획", "마케팅 전략"]]
    assert analyzer.logger.warnings == []


def test_prompt_collection_rules(plancraft):
    analyzer = plancraft.DependencyAnalyzer({
        "_metadata": {"x": 1},
        "A": {"text only": "B 섹션의 내용", "no prompt": {}, "ref": {"prompt": "x"}},
    })
    # The plain text contributes nothing; the map without "prompt" contributes "", so " x" is the text.
    assert analyzer.analyze_dependencies() == {"A": []}
    assert analyzer.logger is logging.getLogger("services.report.plancraft")
    assert plancraft.DependencyAnalyzer({}).create_independent_groups() == [[]]
    assert plancraft.DependencyAnalyzer({"_metadata": {}}).analyze_dependencies() == {}


def test_cycles_and_self_reference(plancraft):
    rec = Recorder()
    a = plancraft.DependencyAnalyzer({"A": {"s": {"prompt": "B 섹션의 결과"}}, "B": {"s": {"prompt": "A 섹션의 결과"}},
                                      "C": {"s": {"prompt": "없음"}}}, rec)
    assert a.create_independent_groups() == [["A"], ["B", "C"]]
    assert rec.warnings == ["Circular dependency detected, using template order"]
    rec = Recorder()
    a = plancraft.DependencyAnalyzer({"재무 계획": {"s": {"prompt": "재무 계획 섹션의 표"}}, "B": {}}, rec)
    assert a.create_independent_groups() == [["재무 계획", "B"]]
    assert len(rec.warnings) == 1


def test_errors_and_live_templates(plancraft):
    with pytest.raises(TypeError, match="templates"):
        plancraft.DependencyAnalyzer(None)
    with pytest.raises(TypeError):
        plancraft.DependencyAnalyzer([("A", {})])
    templates = {"A": "plain text section"}
    analyzer = plancraft.DependencyAnalyzer(templates)
    with pytest.raises(AttributeError):
        analyzer.analyze_dependencies()
    with pytest.raises(AttributeError):
        analyzer.create_independent_groups()
    templates["A"] = {"s": {"prompt": 5}}
    with pytest.raises(TypeError):
        analyzer.analyze_dependencies()
    templates["A"] = {}
    templates.update({k: {} for k in "BCD"})
    assert analyzer.create_independent_groups() == [["A", "B", "C"], ["D"]]


def test_groups_go_through_the_object(plancraft):
    class Fixed(plancraft.DependencyAnalyzer):
        def analyze_dependencies(self):
            return {"A": [], "B": ["A"]}
    assert Fixed({"A": {}, "B": {}}).create_independent_groups() == [["A"], ["B"]]
