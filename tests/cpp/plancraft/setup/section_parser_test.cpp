/*
 * Checks how plan text is cut into sections: detect_section_header must give a line's cleaned
 * header or nothing, and parse_text_content must gather the lines below each header as its body.
 * Two of the header tests compare show() texts, one against a table written here, the other
 * against pairs from plancraft_cases(), a line with its header or null. The split tests compare
 * entries() as ordered pairs, so a section's place counts as well as its text.
 */
#include "services/report/plancraft/setup/section_parser.hpp"

#include <gtest/gtest.h>

#include "cases.hpp"

using plancraft::setup::detect_section_header;
using plancraft::setup::parse_text_content;

namespace {

// The quotes keep an empty header apart from None and make white space left at either end visible
// in a failure.
std::string show(const std::optional<std::string> &v) { return v ? "\"" + *v + "\"" : "None"; }

}  // namespace

// One trailing run of marks goes, with the white space around it: "1 . ." loses its last dot and a
// space and gives "1 .", not "1". A leader before a page number stays, because the line then ends
// in a digit.
TEST(SectionHeader, LinesOfTheHeaderTable) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"2024년 매출은 10억 원이다.", "2024년 매출은 10억 원이다"},
        {"본 사업은 2025년에 시작한다.", "본 사업은 2025년에 시작한다"},
        {"１. 개요", "１. 개요"},
        {"Vision 2030", "Vision 2030"},
        {"It is...", "It is"},
        {"(주)회사", "(주)회사"},
        {"(()", "(()"},
        {"#해시태그", "#해시태그"},
        {"####### 7", "####### 7"},
        {"1. 사업 개요 ........ 3", "1. 사업 개요 ........ 3"},
        {"2. 시장 분석 ........", "2. 시장 분석"},
        {"1.2.3 세부 항목 ===", "1.2.3 세부 항목"},
        {"1) 개요 -- 요약", "1) 개요 -- 요약"},
        {"1.", "1"},
        {"1...", "1"},
        {"1 ---", "1"},
        {"1 . .", "1 ."},
        {"  \t3. 들여쓴 제목 \u3000", "3. 들여쓴 제목"},
        {"ㄱ. 항목", std::nullopt},
        {"iv. 재무", std::nullopt},
        {"Ⅳ. 재무", std::nullopt},
        {"• 항목", std::nullopt},
        {"- 항목", std::nullopt},
        {"x. 소개", std::nullopt},
        {"()", std::nullopt},
        {"(1 계획", std::nullopt},
        {"", std::nullopt},
        {" \x1c ", std::nullopt},
    };
    for (const auto &[line, expected] : cases) EXPECT_EQ(show(detect_section_header(line)), show(expected)) << line;
}

TEST(SectionHeader, AgreesWithPythonOnRandomLines) {
    size_t checked = 0;
    for (const auto &c : plancraft_cases().at("headers")) {
        std::string line = c[0].get<std::string>();
        std::optional<std::string> expected;
        if (!c[1].is_null()) expected = c[1].get<std::string>();
        EXPECT_EQ(show(detect_section_header(line)), show(expected)) << common::dumps(c[0]);
        ++checked;
    }
    // An empty or shortened case list would let the loop pass while proving little.
    EXPECT_GT(checked, 1000u);
}

TEST(SectionHeader, LongLinesStayLinear) {
    // Lines the backtracking patterns would chew on: many digits, a long leader,
    // white space before a line feed.
    std::string digits(200000, '7');
    EXPECT_EQ(detect_section_header(digits + "\nx\ny"), std::nullopt);
    std::string leader = "1 " + std::string(200000, '.') + " 3";
    EXPECT_EQ(detect_section_header(leader), leader);
    // The dashes, the line feed and the 200000 spaces must all go, leaving the digit.
    std::string spaces = "1" + std::string(200000, ' ') + "\n" + std::string(10, '-');
    EXPECT_EQ(detect_section_header(spaces), std::optional<std::string>("1"));
}

TEST(SectionSplit, WorkedExample) {
    const std::string content =
        "- 목차 -\n"
        "1. 사업 개요 ........ 3\n"
        "2. 시장 분석 ........\n"
        "1. 사업 개요\n"
        "- 문서 자동화 서비스\n"
        "\n"
        "  * 대상 고객: 중소기업  \n"
        "가. 추진 배경\n"
        "- 수요 증가\n"
        "본 사업은 2025년에 시작한다.\n"
        "## 시장 분석 ---\n"
        "- 국내 시장 규모 확대\n"
        "IV. 재무 계획..\n"
        "(1) 매출 계획\n"
        "- 1차년도 목표 달성\n"
        "1. 사업 개요\n"
        "- 수정된 개요\n";
    auto sections = parse_text_content(content);
    // A header directly followed by another header, such as "IV. 재무 계획..", gives no entry. The
    // last "1. 사업 개요" replaces the earlier text but keeps the first place.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"1. 사업 개요", "- 수정된 개요"},
        {"가. 추진 배경", "- 수요 증가"},
        {"## 시장 분석", "- 국내 시장 규모 확대"},
        {"(1) 매출 계획", "- 1차년도 목표 달성"},
    };
    EXPECT_EQ(sections.entries(), expected);
}

TEST(SectionSplit, EdgeCases) {
    struct Case {
        const char *name;
        std::string content;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // A header without a body stores nothing, so a repeated one cannot wipe the text stored
    // before. Blank body lines are dropped and line ends trimmed, which also takes the CR of a
    // CRLF.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"one header line", "1. 개요", {}},
        {"no header", "- a\n- b\n", {}},
        {"two headers in a row", "1. A\n2. B\n- b\n", {{"2. B", "- b"}}},
        {"repeat without body keeps first text", "1. A\n- a\n2. B\n- b\n1. A\n", {{"1. A", "- a"}, {"2. B", "- b"}}},
        {"inner white space kept", "1. A\n-  a   b \n \t\n- c", {{"1. A", "-  a   b\n- c"}}},
        {"CRLF", "1. A\r\n- a\r\n- b\r\n", {{"1. A", "- a\n- b"}}},
        {"lone CR is one line", "1. A\r- a\r- b", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_text_content(c.content).entries(), c.expected) << c.name;
}
