/*
 * Checks how references to other sections are read out of prompt texts and how sections are then
 * grouped by them. Two readers, one for section names in running text and one for placeholders,
 * are checked by tables; `find_references` gives the findings of both, names first in the example
 * here, and is compared with answers recorded from Python. Its lists are what `group_sections`
 * takes as dependencies, so that a section lands in a later group than those it refers to.
 */
#include "services/report/plancraft/setup/dependency_analyzer.hpp"

#include <gtest/gtest.h>

#include "cases.hpp"

using namespace plancraft::setup;

using Strings = std::vector<std::string>;

// A name is the run of words and blanks right before 섹션 when a particle follows directly. The run
// reaches as far as it can, so leading words and even an earlier 섹션에서 become part of the name,
// while a comma, a full stop or a bracket ends it. The wide blank U+3000 inside a name is kept;
// the line break at its end is not.
TEST(SectionReferences, CaptureTable) {
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"시장 분석 섹션에서 도출한 고객을 바탕으로", {"시장 분석"}},
        {"앞서 작성한 시장 분석 섹션에서 정리한 내용", {"앞서 작성한 시장 분석"}},
        {"1. 시장 분석 섹션의 결과를 참고하고, 재무 계획 섹션에 반영하세요.", {"시장 분석", "재무 계획"}},
        {"시장 분석 섹션에서 제시한 경쟁사 분석 섹션의 결과", {"시장 분석 섹션에서 제시한 경쟁사 분석"}},
        {"시장분석섹션에서", {"시장분석"}},
        {"시장 분석 섹션 에서", {}},
        {"(시장 분석) 섹션에서", {}},
        {"섹션에서 시작", {}},
        {"가\u3000나\n섹션의", {"가\u3000나"}},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(section_name_references(text), expected) << text;
}

// An empty string stands for a placeholder that names no single section. Inside the brackets one
// character is taken off each side, whatever it is: `[abc]` gives "b", and `[ab]`, with nothing
// left between, gives the empty form, as does a name with a blank in it.
TEST(SectionReferences, Placeholders) {
    const std::vector<std::pair<std::string, Strings>> cases = {
        {"{generated_sections} 요약", {""}},         {"{generated_sections['시장분석']}", {"시장분석"}},
        {"{generated_sections['시장 분석']}", {""}}, {"{generated_sections[abc]} {generated_sections[ab]}", {"b", ""}},
        {"{generated_sections[\n가나'] x", {""}},    {"generated_sections['x']", {}},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(placeholder_references(text), expected) << text;
}

TEST(SectionReferences, AgreesWithPythonOnRandomTexts) {
    size_t checked = 0;
    for (const auto &c : plancraft_cases().at("references")) {
        Strings expected = c[1].get<Strings>();
        EXPECT_EQ(find_references(c[0].get<std::string>()), expected) << common::dumps(c[0]);
        ++checked;
    }
    // Keeps the test from passing on a data file that is empty or cut short, where the loop would
    // compare little or nothing.
    EXPECT_GT(checked, 1000u);
}

TEST(SectionReferences, LongPromptStaysLinear) {
    // One run of words with no reference at its end: a backtracking engine
    // tries every split of it from every start.
    std::string prompt;
    // 50000 words followed by a bare 섹션 match nothing; the one syllable added below turns the same
    // text into a single reference, so both outcomes are covered at full length.
    for (int i = 0; i < 50000; ++i) prompt += "단어 ";
    prompt += "섹션";
    EXPECT_TRUE(section_name_references(prompt).empty());
    prompt += "의";
    EXPECT_EQ(section_name_references(prompt).size(), 1u);
}

TEST(SectionGroups, WorkedExample) {
    Strings sections = {"사업 개요", "시장 분석", "경쟁사 분석", "마케팅 전략", "재무 계획"};
    auto deps = std::vector<std::pair<std::string, Strings>>{
        {"사업 개요", find_references("회사와 제품을 소개하세요.")},
        {"시장 분석", find_references("목표 시장의 규모와 성장률을 분석하세요.")},
        {"경쟁사 분석", find_references("주요 경쟁사를 비교하세요.")},
        {"마케팅 전략", find_references("시장 분석 섹션에서 도출한 목표 고객을 바탕으로 전략을 제시하세요.")},
        {"재무 계획",
         find_references("사업 개요 섹션의 내용을 참고하여 {generated_sections} 요약과 함께 예산을 작성하세요.")},
    };
    EXPECT_EQ(deps[3].second, Strings{"시장 분석"});
    // The placeholder's empty reference matches no section, so in the grouping 재무 계획 waits for 사업
    // 개요 alone.
    EXPECT_EQ(deps[4].second, (Strings{"사업 개요", ""}));
    auto result = group_sections(sections, deps);
    EXPECT_FALSE(result.cycle);
    // The second group does not follow the section list: 재무 계획 waits for 사업 개요, which was placed
    // first, and so comes before 마케팅 전략, which waits for 시장 분석, placed second.
    EXPECT_EQ(result.groups,
              (std::vector<Strings>{{"사업 개요", "시장 분석", "경쟁사 분석"}, {"재무 계획", "마케팅 전략"}}));
}

TEST(SectionGroups, Cases) {
    using Deps = std::vector<std::pair<std::string, Strings>>;
    struct Case {
        const char *name;
        Strings sections;
        Deps deps;
        std::vector<Strings> groups;
        bool cycle;
    };
    // A group holds at most three sections, so four independent ones make two groups, and no
    // sections make one empty group. A cycle is reported but loses nothing: A and B, referring to
    // each other, are still placed. A reference to an unknown name holds nothing back, and naming
    // A twice makes B wait no longer than naming it once.
    const std::vector<Case> cases = {
        {"none", {}, {}, {{}}, false},
        {"four independent",
         {"A", "B", "C", "D"},
         {{"A", {}}, {"B", {}}, {"C", {}}, {"D", {}}},
         {{"A", "B", "C"}, {"D"}},
         false},
        {"two-cycle", {"A", "B", "C"}, {{"A", {"B"}}, {"B", {"A"}}, {"C", {}}}, {{"A"}, {"B", "C"}}, true},
        {"self reference", {"A", "B"}, {{"A", {"A"}}, {"B", {}}}, {{"A", "B"}}, true},
        {"unknown reference", {"A", "B"}, {{"A", {}}, {"B", {"앞서 작성한 A"}}}, {{"A", "B"}}, false},
        {"double reference", {"A", "B", "C"}, {{"A", {}}, {"B", {"A", "A"}}, {"C", {}}}, {{"A", "C"}, {"B"}}, false},
        {"chain", {"A", "B", "C"}, {{"A", {}}, {"B", {"A"}}, {"C", {"B"}}}, {{"A"}, {"B"}, {"C"}}, false},
    };
    for (const auto &c : cases) {
        auto result = group_sections(c.sections, c.deps);
        EXPECT_EQ(result.groups, c.groups) << c.name;
        EXPECT_EQ(result.cycle, c.cycle) << c.name;
    }
}
