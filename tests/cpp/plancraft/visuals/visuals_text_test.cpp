// The pure parts of the visuals: number texts, paths, the chart check, the
// SWOT matrix text and the fixed prompt texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/visuals/chart_check.hpp"
#include "services/report/plancraft/visuals/chart_text.hpp"
#include "services/report/plancraft/visuals/figure_paths.hpp"
#include "services/report/plancraft/visuals/fixed_texts.hpp"
#include "services/report/plancraft/visuals/requests.hpp"
#include "services/report/plancraft/visuals/swot_matrix.hpp"

namespace v = plancraft::visuals;
using common::Value;

namespace {

Value parse(const char *json) { return common::loads(json); }

// Lengths are counted in code points, since a Korean syllable takes three bytes in UTF-8 and
// size() would give another number.
size_t cps(const std::string &s) { return common::text::cp_len(s); }

}  // namespace

// The two formats part on fractions. thousands_rounded rounds to nearest with halves going to the
// even neighbour, so 2.5 gives 2 and 3.5 gives 4; tick_thousands cuts towards zero, so 3.5 gives 3
// and 999.9 stays 999 instead of gaining a separator as "1,000". A small negative value keeps its
// sign when rounded ("-0") but loses it when cut.
TEST(ChartText, PythonNumberFormats) {
    struct Case {
        double v;
        const char *rounded, *tick;
    } cases[] = {
        {2.5, "2", "2"},
        {3.5, "4", "3"},
        {1234.5, "1,234", "1,234"},
        {1235.5, "1,236", "1,235"},
        {1234567.8, "1,234,568", "1,234,567"},
        {999.9, "1,000", "999"},
        {-1500.5, "-1,500", "-1,500"},
        {0.4, "0", "0"},
        {-0.4, "-0", "0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(v::thousands_rounded(c.v), c.rounded) << c.v;
        EXPECT_EQ(v::tick_thousands(c.v), c.tick) << c.v;
    }
    // Months take str() of the value; everything else the ",.0f" form.
    EXPECT_EQ(v::line_value_text(Value(6), true), "6개월");
    // A double keeps its ".0" here while the integer 6 has none, so the value's number type must
    // survive until the text is made.
    EXPECT_EQ(v::line_value_text(Value(12.0), true), "12.0개월");
    EXPECT_EQ(v::line_value_text(Value(1.5), true), "1.5개월");
    EXPECT_EQ(v::line_value_text(Value(1234567), false), "1,234,567");
    EXPECT_EQ(v::line_value_text(Value(2.5), false), "2");
    // A boolean counts as a number, as in Python, where True equals 1.
    EXPECT_EQ(v::line_value_text(Value(true), false), "1");
    // A double holds about 17 significant digits, so passing this 24-digit integer through one
    // would change its tail.
    EXPECT_EQ(v::line_value_text(common::big_integer("123456789012345678901234"), false),
              "123,456,789,012,345,678,901,234");
}

TEST(FigurePaths, AbsoluteFoldersAndMermaidSources) {
    char cwd[4096];
    // The expected paths below are built from the working directory, so the test stops here if it
    // cannot be read.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::string w = cwd;
    EXPECT_EQ(v::ensure_absolute_path("/a/../b"), "/a/../b");  // absolute: unchanged
    // Relative paths are joined to the working directory and then tidied: "x/.." cancels out, and
    // a leading "./" or a closing slash is dropped. An absolute path skips this step, so its ".."
    // stays.
    EXPECT_EQ(v::ensure_absolute_path("x/../y"), w + "/y");
    EXPECT_EQ(v::ensure_absolute_path("./z/"), w + "/z");
    EXPECT_EQ(v::ensure_absolute_path(""), w);
    EXPECT_EQ(v::ensure_absolute_path("cache"), w + "/cache");

    EXPECT_EQ(v::mermaid_source_path("/c/figure.png"), "/c/figure.mmd");
    EXPECT_EQ(v::mermaid_source_path("/c/plan.final.png"), "/c/plan.final.mmd");
    // The cut is made at the last dot of the whole path, not of the file name, so a dot in a
    // folder name takes the rest of the path with it. With no dot at all, ".mmd" is simply added.
    EXPECT_EQ(v::mermaid_source_path("/c/cache.old/figure"), "/c/cache.mmd");
    EXPECT_EQ(v::mermaid_source_path("/c/figure"), "/c/figure.mmd");
}

// The order of the checks shows in the messages. Empty labels or datasets come first, then each
// dataset's shape, its count against the labels, and its values by chart type. Type names match
// exactly, so "Pie" and "area" pass with a text value. In the radar case [-0.2,"x"] the text is
// reported although the negative number stands before it, so the number check covers the dataset
// before the sign check.
TEST(ChartCheck, Rules) {
    struct Case {
        // labels and datasets are JSON texts. caught marks input too malformed for the rules, such
        // as null in place of a dataset or its data; the message is then the text of the matching
        // Python TypeError.
        const char *type, *labels, *datasets;
        bool ok;
        const char *message;
        bool caught;
    } cases[] = {
        {"bar", R"(["a","b"])", R"([{"label":"s","data":[120,150.5]}])", true, "", false},
        {"bar", "[]", R"([{"label":"s","data":[]}])", false, "레이블 또는 데이터셋이 비어있음", false},
        {"bar", R"(["a"])", "[]", false, "레이블 또는 데이터셋이 비어있음", false},
        {"bar", R"(["a"])", "null", false, "레이블 또는 데이터셋이 비어있음", false},
        {"bar", R"(["a"])", R"([{"data":[1]}])", false, "데이터셋 형식 오류", false},
        {"bar", R"(["a","b"])", R"([{"label":"s","data":[1,2,3]}])", false, "데이터(3)와 레이블(2) 개수 불일치", false},
        {"pie", R"(["a","b"])", R"([{"label":"s","data":[0,5]}])", true, "", false},
        {"pie", R"(["a"])", R"([{"label":"s","data":[-1]}])", false, "파이 차트에 부적절한 데이터 포함", false},
        {"pie", R"(["a"])", R"([{"label":"s","data":["5"]}])", false, "파이 차트에 부적절한 데이터 포함", false},
        {"bar", R"(["a"])", R"([{"label":"s","data":[-3.5]}])", true, "", false},
        {"bar", R"(["a"])", R"([{"label":"s","data":[null]}])", false, "숫자가 아닌 데이터 포함", false},
        {"line", R"(["a","b"])", R"([{"label":"s","data":[true,false]}])", true, "", false},
        {"radar", R"(["a","b"])", R"([{"label":"s","data":[-0.2,"x"]}])", false,
         "레이더 차트에 숫자가 아닌 데이터 포함", false},
        {"radar", R"(["a","b"])", R"([{"label":"s","data":[0.5,-0.1]}])", false, "레이더 차트에 음수 데이터 포함",
         false},
        {"radar", R"(["a","b"])", R"([{"label":"s","data":[3,7]}])", true, "", false},
        {"Pie", R"(["a"])", R"([{"label":"s","data":["x"]}])", true, "", false},
        {"area", R"(["a"])", R"([{"label":"s","data":["x"]}])", true, "", false},
        {"pie", R"(["a"])", R"([{"label":"s","data":[1]},{"label":"t","data":[2]}])", true, "", false},
        // The first dataset's broken value ends the check before the second's shape.
        {"bar", R"(["a"])", R"([{"label":"s","data":["x"]},{"data":[1]}])", false, "숫자가 아닌 데이터 포함", false},
        {"bar", R"(["a"])", R"([{"label":"s","data":null}])", false, "object of type 'NoneType' has no len()", true},
        {"bar", R"(["a"])", R"([null])", false, "argument of type 'NoneType' is not iterable", true},
    };
    for (const auto &c : cases) {
        auto r = v::validate_chart_data(c.type, parse(c.labels), parse(c.datasets));
        EXPECT_EQ(r.ok, c.ok) << c.type << " " << c.datasets;
        EXPECT_EQ(r.message, c.message) << c.type << " " << c.datasets;
        EXPECT_EQ(r.caught, c.caught) << c.type << " " << c.datasets;
    }
}

// A list gives one entry per item, a string one per line, and any other value an empty cell. Each
// entry is trimmed, escaped and put after "- ". The ampersand must be escaped before the angle
// brackets, or "<" would end as "&amp;lt;". An empty string still holds one empty line and gives
// "- ", while an empty list gives nothing.
TEST(SwotMatrix, FormatItems) {
    struct Case {
        const char *items, *cell;
    } cases[] = {
        {R"(["  a b  ", "c"])", "- a b<br align=\"left\"/><br align=\"left\"/>- c"},
        {R"(["R&D", "&amp;"])", "- R&amp;D<br align=\"left\"/><br align=\"left\"/>- &amp;amp;"},
        {R"(["매출 <10억", "a>b"])", "- 매출 &lt;10억<br align=\"left\"/><br align=\"left\"/>- a&gt;b"},
        {"[\"\\u3000x\\u3000\"]", "- x"},
        {R"("a\nb\n")", "- a<br align=\"left\"/><br align=\"left\"/>- b<br align=\"left\"/><br align=\"left\"/>- "},
        {R"("a\r\nb")", "- a<br align=\"left\"/><br align=\"left\"/>- b"},
        {R"("")", "- "},
        {"[]", ""},
        {"null", ""},
        {"3", ""},
        {R"({"a": 1})", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(v::format_items(parse(c.items)), c.cell) << c.items;
    // Items are not turned into text: a number within a list throws, though a bare number in place
    // of the list gives an empty cell.
    EXPECT_THROW(v::format_items(parse(R"(["a", 1])")), common::TypeError);
}

TEST(SwotMatrix, WholeTextAndFailures) {
    Value record = parse(R"({"strengths": ["s1"], "weaknesses": ["w1"], "opportunities": ["o1"], "threats": ["t1"],
                              "strategies": {"SO": ["so"], "WO": ["wo"], "ST": ["st"], "WT": []}})");
    std::string dot = v::swot_matrix_dot(record);
    auto lines = common::text::split(dot, "\n");
    // The closing line feed makes split return one more, empty, piece: 64 lines give 65.
    ASSERT_EQ(lines.size(), 65u);  // 64 lines, each ended by a line feed
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "digraph G {");
    EXPECT_EQ(lines[10], "    ");
    EXPECT_TRUE(common::text::ends_with(lines[25], "</b></font><br align=\"left\"/><br align=\"left\"/>   "));
    EXPECT_EQ(lines[26],
              "                    <font face=\"NotoSans\" point-size=\"28\"><br align=\"left\"/>- s1</font>"
              "<br align=\"left\"/>");
    EXPECT_EQ(lines[58],
              "                    <font face=\"NotoSans\" point-size=\"28\"><br align=\"left\"/></font>"
              "<br align=\"left\"/>");  // WT: an empty list
    EXPECT_EQ(lines[63], "}");
    EXPECT_EQ(lines[64], "");
    for (size_t i = 0; i < 64; ++i)
        if (i != 10 && i != 25) EXPECT_FALSE(common::text::ends_with(lines[i], " ")) << i;
    // A second call must give the same text, so building it may not alter the record.
    EXPECT_EQ(v::swot_matrix_dot(record), dot);

    // No strategies: each strategy cell is a lone "- ".
    Value bare = parse(R"({"strengths": [], "weaknesses": [], "opportunities": [], "threats": []})");
    std::string empty_dot = v::swot_matrix_dot(bare);
    EXPECT_EQ(common::text::split(empty_dot, "\n")[40],
              "                    <font face=\"NotoSans\" point-size=\"28\"><br align=\"left\"/>- </font><br "
              "align=\"left\"/>");

    // The four areas are required, unlike "strategies", and a missing one is reported by its
    // quoted key, as Python prints a KeyError.
    Value no_threats = parse(R"({"strengths": [], "weaknesses": [], "opportunities": []})");
    try {
        v::swot_matrix_dot(no_threats);
        // Without this the test would pass quietly if nothing were thrown.
        FAIL();
    } catch (const common::KeyError &e) {
        EXPECT_STREQ(e.what(), "'threats'");
    }
    EXPECT_THROW(v::swot_matrix_dot(parse(R"({"strengths": [1], "weaknesses": [], "opportunities": [],
                                               "threats": []})")),
                 common::TypeError);
    // A "strategies" key holding null is not the same as an absent key: the absent one falls back
    // to lone dashes, the null one throws.
    EXPECT_THROW(v::swot_matrix_dot(parse(R"({"strengths": [], "weaknesses": [], "opportunities": [],
                                               "threats": [], "strategies": null})")),
                 common::TypeError);
    // Areas that are present but neither a list nor a string are accepted, as they format to empty
    // cells.
    EXPECT_NO_THROW(v::swot_matrix_dot(parse(R"({"strengths": null, "weaknesses": 3, "opportunities": {},
                                                  "threats": []})")));
}

// The lengths pin the fixed prompt pieces, so an edit that adds or drops a character fails here
// and its number must be changed along with it. An empty record gives 569, which is the head's 169
// plus the tail's 400.
TEST(RequestTexts, FixedLengthsAndPrompts) {
    namespace t = v::texts;
    struct Piece {
        const char *text;
        size_t length;
    } pieces[] = {
        {t::MERMAID_OPENING, 12},
        {t::MERMAID_FLOWCHART_INSTRUCTION, 71},
        {t::MERMAID_FLOWCHART_FORMAT, 1032},
        {t::MERMAID_GANTT_INSTRUCTION, 218},
        {t::MERMAID_GANTT_FORMAT, 2071},
        {t::MERMAID_SEQUENCE_INSTRUCTION, 73},
        {t::MERMAID_SEQUENCE_FORMAT, 1738},
        {t::SWOT_PROMPT_HEAD, 169},
        {t::SWOT_PROMPT_TAIL, 400},
        {t::DIAGRAM_PROMPT_OPENING, 12},
    };
    for (const auto &p : pieces) EXPECT_EQ(cps(p.text), p.length) << p.text;
    EXPECT_EQ(cps(v::swot_prompt("")), 569u);
    // The record goes in verbatim: braces and quotes are neither escaped nor read as placeholders.
    EXPECT_EQ(v::swot_prompt("{x} \"q\""), std::string(t::SWOT_PROMPT_HEAD) + "{x} \"q\"" + t::SWOT_PROMPT_TAIL);

    EXPECT_EQ(v::mermaid_kind("organization"), "flowchart");
    EXPECT_EQ(v::mermaid_kind("timeline"), "gantt");
    // Kinds match by exact text, so a capital letter or a leading space falls through to
    // "sequence".
    for (const char *other : {"default", "", "Organization", " organization"})
        EXPECT_EQ(v::mermaid_kind(other), "sequence") << other;
    // The section name comes before the instruction and the content after it; one-letter inputs
    // make a swap of the two visible.
    EXPECT_EQ(
        v::mermaid_prompt("S", "C", "organization"),
        std::string(t::MERMAID_OPENING) + "S" + t::MERMAID_FLOWCHART_INSTRUCTION + "C" + t::MERMAID_FLOWCHART_FORMAT);
    EXPECT_EQ(v::mermaid_prompt("", "", "timeline"),
              std::string(t::MERMAID_OPENING) + t::MERMAID_GANTT_INSTRUCTION + t::MERMAID_GANTT_FORMAT);

    std::string prompt = v::diagram_prompt("조직 구성", "본문");
    // Both sides count bytes, so they agree although the text is Korean.
    EXPECT_EQ(prompt.find("조직 구성"), std::string(t::DIAGRAM_PROMPT_OPENING).size());
    EXPECT_NE(prompt.find("# 조직 구성 섹션 내용\n본문\n\n# 기본 스타일\n" + v::diagram_style_block("조직 구성")),
              std::string::npos);
}

TEST(RequestTexts, StyleFamilies) {
    // Reads four values out of a style block: the first fill colour, the node's line colour, the
    // edge's line colour and the arrow head. Searching from "node [" and "edge [" keeps the two
    // equally named colour settings apart.
    auto colours = [](const std::string &name) {
        std::string b = v::diagram_style_block(name);
        auto after = [&](const std::string &key, size_t from) {
            size_t at = b.find(key, from) + key.size();
            return b.substr(at, b.find('"', at) - at);
        };
        size_t edge = b.find("edge [");
        // The line feed and indent in the key make it match a setting named exactly "color", not
        // the end of "fillcolor".
        return std::vector<std::string>{after("fillcolor=\"", 0), after("\n        color=\"", b.find("node [")),
                                        after("\n        color=\"", edge), after("arrowhead=\"", edge)};
    };
    using S = std::vector<std::string>;
    // The parentheses around the braced list keep the macro from taking its commas as argument
    // separators.
    EXPECT_EQ(colours("조직 구성"), (S{"#e7f5ff", "#1971c2", "#1971c2", "normal"}));
    EXPECT_EQ(colours("추진일정"), (S{"#fff9db", "#e67700", "#e67700", "vee"}));
    EXPECT_EQ(colours("컨소시엄 구성"), (S{"#ebfbee", "#2b8a3e", "#2b8a3e", "diamond"}));
    EXPECT_EQ(colours("운영 전략"), (S{"#f3f0ff", "#5f3dc4", "#5f3dc4", "normal"}));
    // The one family here whose edges differ in colour from its nodes, which is why both are read.
    EXPECT_EQ(colours("시스템 구성도"), (S{"#e7f5ff", "#1971c2", "#868e96", "normal"}));
    EXPECT_EQ(v::diagram_style_block("시스템 구성도"), v::diagram_style_block("시스템 아키텍처"));
    // Section names must match to the letter: a missing inner space, a trailing space or a leading
    // number gives the default grey style.
    for (const char *other : {"조직구성", "조직 구성 ", "1 조직 구성", "기타"})
        EXPECT_EQ(colours(other), (S{"#f8f9fa", "#495057", "#495057", "normal"})) << other;
    std::string block = v::diagram_style_block("기타");
    EXPECT_EQ(block.front(), '\n');
    EXPECT_EQ(block.back(), '\n');
    // The spaces after the comma are part of the fixed text, so an editor that trims line ends
    // would break it.
    EXPECT_NE(block.find("\n        ratio=fill,        \n"), std::string::npos);
    EXPECT_EQ(block.find('{'), std::string::npos);
}
