// The table schema at work from C++: the JSON Schema with its row limits and
// fallback, the schema prompt's lines and fallback, and the check's findings
// with Python's reading of lengths, membership and failures.
#include "services/report/plancraft/content/table_schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "tests/cpp/plancraft/content/log_double.hpp"

namespace {

using namespace plancraft_test;

Value J(const char *text) { return Value::parse(text); }

// ---- JSON Schema ----------------------------------------------------------

TEST(TableJsonSchema, KeyOrderAndRowLimits) {
    // The rows_property text is spliced into the expected rows schema. The closed flag tells the
    // normal result, which forbids additional keys, from the fallback, which has no such key and
    // no row limits.
    struct Case {
        const char *schema;
        const char *rows_property;
        bool closed;
    };
    const char *base_rows = R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})";
    // A limit that Python counts as false (0, null, false) is left out. Any other is copied as it
    // stands, so the text "3", 2.5 and a minimum above the maximum all pass through, and minItems
    // comes first whatever the input order. Headers and title play no part, so odd values there do
    // no harm. Rules that are not a map, or a root that is not one, lead to the fallback, whereas
    // absent or empty rules do not.
    std::vector<Case> cases = {
        {R"({})", "", true},
        {R"({"validation_rules": {}})", "", true},
        {R"({"validation_rules": {"min_rows": 3, "max_rows": 10}})", R"(,"minItems":3,"maxItems":10)", true},
        {R"({"validation_rules": {"max_rows": 10, "min_rows": 3}})", R"(,"minItems":3,"maxItems":10)", true},
        {R"({"validation_rules": {"max_rows": 10}})", R"(,"maxItems":10)", true},
        {R"({"validation_rules": {"min_rows": 5, "max_rows": 3}})", R"(,"minItems":5,"maxItems":3)", true},
        {R"({"validation_rules": {"min_rows": "3"}})", R"(,"minItems":"3")", true},
        {R"({"validation_rules": {"min_rows": 2.5}})", R"(,"minItems":2.5)", true},
        {R"({"validation_rules": {"min_rows": 0, "max_rows": null}})", "", true},
        {R"({"validation_rules": {"min_rows": false}})", "", true},
        {R"({"headers": 5, "title": null})", "", true},
        {R"({"headers": [{"type": "x"}]})", "", true},
        {R"({"validation_rules": null})", "", false},
        {R"({"validation_rules": []})", "", false},
        {R"({"validation_rules": "min"})", "", false},
        {R"({"validation_rules": 7})", "", false},
        {R"([1, 2])", "", false},
    };
    for (const auto &c : cases) {
        LogOnly log;
        Value schema = content::build_json_schema_from_table_schema(J(c.schema), log);
        std::string rows = std::string(base_rows);
        // The base text ends in a brace, so inserting before the last character puts the limits
        // inside the outer object, after items.
        rows.insert(rows.size() - 1, c.rows_property);
        std::string expected = R"({"type":"object","required":["headers","rows"],"properties":{"headers":)"
                               R"({"type":"array","items":{"type":"string"}},"rows":)" +
                               rows + "}" + (c.closed ? R"(,"additionalProperties":false})" : "}");
        EXPECT_EQ(schema.dump(), expected) << c.schema;
        if (c.closed) {
            // The odd limits above are taken without remark; only the fallback writes a line.
            EXPECT_TRUE(log.lines.empty()) << c.schema;
        } else {
            ASSERT_EQ(log.lines.size(), 1u) << c.schema;
            EXPECT_EQ(log.lines[0].first, LogLevel::error);
            EXPECT_TRUE(common::text::starts_with(log.lines[0].second, "JSON 스키마 생성 실패: ")) << c.schema;
        }
    }
}

TEST(TableJsonSchema, CallsReturnIndependentMaps) {
    LogOnly log;
    Value schema = J(R"({"validation_rules": {"min_rows": 2}})");
    Value first = content::build_json_schema_from_table_schema(schema, log);
    // Changes the first result in two places. If the calls shared one map, the second result would
    // show 99 and three required keys.
    first["properties"]["rows"]["minItems"] = 99;
    first["required"].push_back("x");
    Value second = content::build_json_schema_from_table_schema(schema, log);
    EXPECT_EQ(second["properties"]["rows"]["minItems"], 2);
    EXPECT_EQ(second["required"].size(), 2u);
    // The caller's schema must also come through both calls unchanged.
    EXPECT_EQ(schema, J(R"({"validation_rules": {"min_rows": 2}})"));
}

// ---- schema prompt --------------------------------------------------------

const std::string TAIL =
    "\", ...],\n    \"rows\": [\n        [데이터1, 데이터2, ...],\n        [데이터3, 데이터4, ...]\n    ]\n}\n\n"
    "주의사항:\n1. 모든 행은 헤더와 동일한 수의 열을 가져야 합니다\n2. 필수 필드는 반드시 값이 있어야 합니다\n"
    "3. 카테고리 필드는 지정된 선택지에서만 선택해주세요\n4. 빈 셀은 \"-\"로 표시해주세요\n"
    "5. 숫자 필드는 숫자만 입력해주세요 (단위 제외)\n6. 백분율 필드는 0-100 사이의 숫자로 입력해주세요\n";

// Puts the expected prompt together from the parts that vary. The blank lines around each part are
// fixed, so an empty description still leaves four newlines in a row, and the sample JSON shows
// only the first column's name before the tail.
std::string full_prompt(const std::string &title, const std::string &description, const std::string &content,
                        const std::string &columns, const std::string &rules, const std::string &first) {
    return "\n다음 내용을 바탕으로 \"" + title + "\" 표를 생성해주세요.\n\n" + description + "\n\n내용:\n" + content +
           "\n\n표 구조 정의:\n" + columns + "\n\n검증 규칙:\n" + rules +
           "\n\n반드시 다음 JSON 형식으로 응답해주세요:\n{\n    \"headers\": [\"" + first + TAIL;
}

TEST(SchemaPrompt, WholeTextForTheExampleColumn) {
    LogOnly log;
    Value schema = J(R"({"title": "연간 \"실적\"", "description": "설명",
        "headers": [{"name": "매출", "type": "number", "description": "연간 매출", "options": ["A", "B"], "unit": "억원"},
                    {"name": "비고"}],
        "validation_rules": {"min_rows": 3, "max_rows": 10, "required_categories": ["매출", "비용"]}})");
    std::string prompt = content::build_schema_prompt(schema, "본문\n\"둘\"", log);
    // The pieces of a column line keep a fixed order: name, type, required mark, description,
    // options, unit. A column with only a name still gets the mark, because a column counts as
    // required unless the schema says otherwise. Quotes in the title and the content are not
    // escaped.
    EXPECT_EQ(prompt, full_prompt("연간 \"실적\"", "설명", "본문\n\"둘\"",
                                  "- 매출 (number) [필수]: 연간 매출 (선택지: A, B) (단위: 억원)\n- 비고 [필수]",
                                  "- 최소 3개 행 필요\n- 최대 10개 행까지\n- 필수 포함 카테고리: 매출, 비용", "매출"));
    EXPECT_TRUE(log.lines.empty());
    // Holds the length of the fixed closing text in code points, apart from the sample column name
    // that is set between its two pieces.
    EXPECT_EQ(common::text::cp_len(TAIL) + common::text::cp_len("\n\n반드시 다음 JSON 형식으로 응답해주세요:\n{\n    "
                                                                "\"headers\": [\""),
              258u + 46u);
}

TEST(SchemaPrompt, ColumnAndRuleCases) {
    struct Case {
        const char *schema;
        std::string columns, rules, first, title, description;
    };
    const std::string none = "- 특별한 검증 규칙 없음";
    // The required mark goes only when the value is false in Python's sense: false, 0, null or an
    // empty text; "yes" keeps it. Options are walked as Python would, so the text "AB" gives A, B
    // and a map gives its keys. A missing title becomes 테이블, but a null one prints as None. With
    // no columns the sample header is 항목. Limits are printed as they stand, hence 2.0 and many,
    // while 0 and an empty category list give no rule line.
    std::vector<Case> cases = {
        {R"({"title": "T", "headers": [{"name": "A"}]})", "- A [필수]", none, "A", "T", ""},
        {R"({"headers": [{"name": "A", "required": false}, {"name": "B", "required": 0},
             {"name": "C", "required": null}, {"name": "D", "required": ""}, {"name": "E", "required": "yes"}]})",
         "- A\n- B\n- C\n- D\n- E [필수]", none, "A", "테이블", ""},
        {R"({"title": null, "headers": [{"name": "A", "options": "AB", "required": true}]})",
         "- A [필수] (선택지: A, B)", none, "A", "None", ""},
        {R"({"headers": [{"name": 7, "type": 1.5, "unit": true}]})", "- 7 (1.5) [필수] (단위: True)", none, "7",
         "테이블", ""},
        {R"({"headers": [], "validation_rules": {"min_rows": 2.0}})", "", "- 최소 2.0개 행 필요", "항목", "테이블", ""},
        {R"({"validation_rules": {"min_rows": 5, "max_rows": 2}})", "", "- 최소 5개 행 필요\n- 최대 2개 행까지", "항목",
         "테이블", ""},
        {R"({"validation_rules": {"min_rows": 0, "required_categories": []}})", "", none, "항목", "테이블", ""},
        {R"({"validation_rules": {"min_rows": "many"}})", "", "- 최소 many개 행 필요", "항목", "테이블", ""},
        {R"({"headers": "", "description": null})", "", none, "항목", "테이블", "None"},
        {R"({"headers": [{"name": "A", "options": {"x": 1, "y": 2}}]})", "- A [필수] (선택지: x, y)", none, "A",
         "테이블", ""},
    };
    for (const auto &c : cases) {
        LogOnly log;
        EXPECT_EQ(content::build_schema_prompt(J(c.schema), "C", log),
                  full_prompt(c.title, c.description, "C", c.columns, c.rules, c.first))
            << c.schema;
        EXPECT_TRUE(log.lines.empty()) << c.schema;
    }
}

TEST(SchemaPrompt, UnreadableSchemaGivesTheFallbackAndOneLine) {
    // One bad part spoils the whole prompt, even after good columns: a column without a name, or
    // an option or category that is not text. Headers that can't be walked fail, and so do those
    // whose items are texts, which is also what walking a map's keys gives. The empty text in the
    // previous test passes because it has no items. Unlike the JSON Schema, the prompt does depend
    // on the headers.
    const char *bad[] = {
        R"(null)",
        R"([])",
        R"("schema")",
        R"({"headers": [{"name": "A"}, {"type": "number"}]})",
        R"({"headers": [{"name": "A", "options": ["x", 1]}]})",
        R"({"validation_rules": {"required_categories": ["a", 2]}})",
        R"({"headers": null})",
        R"({"headers": 3})",
        R"({"headers": true})",
        R"({"headers": ["매출", "비용"]})",
        R"({"headers": "abc"})",
        R"({"headers": {"name": "A"}})",
        R"({"headers": [{"name": "A"}], "validation_rules": null})",
        R"({"validation_rules": []})",
    };
    for (const char *schema : bad) {
        LogOnly log;
        // The fallback carries the content alone; whatever was already read from the schema, title
        // included, is dropped.
        EXPECT_EQ(content::build_schema_prompt(J(schema), "본문", log), "다음 내용을 표 형식으로 정리해주세요:\n본문")
            << schema;
        ASSERT_EQ(log.lines.size(), 1u) << schema;
        EXPECT_EQ(log.lines[0].first, LogLevel::error);
        EXPECT_TRUE(common::text::starts_with(log.lines[0].second, "스키마 프롬프트 생성 실패: ")) << schema;
    }
    LogOnly log;
    content::build_schema_prompt(J(R"({"headers": [{"type": "number"}]})"), "", log);
    // The line ends with the missing key in quotes, which is how Python words a KeyError.
    EXPECT_EQ(log.lines[0].second, "스키마 프롬프트 생성 실패: 'name'");
}

// ---- the check ------------------------------------------------------------

struct CheckCase {
    const char *table;
    const char *schema;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// An ASSERT returns from this function only, so a failing one skips the remaining cases of the
// call. That form needs a void function.
void run_checks(const std::vector<CheckCase> &cases) {
    for (const auto &c : cases) {
        Value verdict = content::validate_table_against_schema(J(c.table), J(c.schema));
        ASSERT_EQ(verdict.size(), 3u);
        // Holds is_valid as the first of the three keys.
        EXPECT_EQ(verdict.begin().key(), "is_valid");
        // The verdict follows from the errors alone; a table with any number of warnings is still
        // valid.
        EXPECT_EQ(verdict["is_valid"], c.errors.empty()) << c.table << " / " << c.schema;
        std::vector<std::string> errors = verdict["errors"], warnings = verdict["warnings"];
        // A failure's own wording is Python's; the tests hold its prefix.
        if (!c.errors.empty() && c.errors.back() == "검증 중 오류 발생: ") {
            // The last element is read next, which is undefined on an empty list, so the case has
            // to stop here.
            ASSERT_FALSE(errors.empty());
            EXPECT_TRUE(common::text::starts_with(errors.back(), "검증 중 오류 발생: ")) << errors.back();
            // Cuts the last error down to its prefix, so that the whole-list comparison below
            // still checks the errors recorded before it.
            errors.back() = "검증 중 오류 발생: ";
        }
        EXPECT_EQ(errors, c.errors) << c.table << " / " << c.schema;
        EXPECT_EQ(warnings, c.warnings) << c.table << " / " << c.schema;
    }
}

const std::string FORMAT = "테이블 데이터 형식이 올바르지 않습니다";
// Must stay the same text as the literal that run_checks looks for; otherwise the cases ending
// with it would be compared with the full wording.
const std::string FAILED = "검증 중 오류 발생: ";
const char *THREE = R"({"headers": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})";

TEST(TableCheck, Findings) {
    // A missing headers or rows key is a format error, but a key holding null passes that test and
    // fails later. Limits are inclusive, so three rows satisfy a minimum and maximum of 3, and
    // both limits can be broken at once. The header count is compared before the rules are read,
    // which is why its warning survives when "3" or null rules end the check. In the last case row
    // 1 is reported, the null row 3 stops the walk, and rows 4 and 5 and the category are not
    // reached. Row numbers here start at 1.
    run_checks({
        {"null", THREE, {FORMAT}, {}},
        {"{}", THREE, {FORMAT}, {}},
        {R"({"headers": ["a"]})", THREE, {FORMAT}, {}},
        {R"({"headers": null, "rows": []})", THREE, {FAILED}, {}},
        {R"({"headers": ["a","b","c"], "rows": [["1","2","3"]]})", THREE, {}, {}},
        {R"({"headers": ["a","b","c"], "rows": []})", THREE, {}, {}},
        {R"({"headers": ["a","b","c","d"], "rows": [["1","2","3","4"]]})",
         THREE,
         {},
         {"헤더 수가 예상과 다릅니다 (예상: 3, 실제: 4)"}},
        {R"({"headers": ["a"], "rows": [["1"]]})", "{}", {}, {"헤더 수가 예상과 다릅니다 (예상: 0, 실제: 1)"}},
        {R"({"headers": [], "rows": [[],[],[]]})", R"({"validation_rules": {"min_rows": 3, "max_rows": 3}})", {}, {}},
        {R"({"headers": [], "rows": [[],[]]})",
         R"({"validation_rules": {"min_rows": 3}})",
         {"최소 3개 행이 필요합니다"},
         {}},
        {R"({"headers": [], "rows": [[],[]]})",
         R"({"validation_rules": {"min_rows": 3.0}})",
         {"최소 3.0개 행이 필요합니다"},
         {}},
        {R"({"headers": [], "rows": [[],[],[],[],[],[],[],[],[],[],[]]})",
         R"({"validation_rules": {"max_rows": 10}})",
         {"최대 10개 행까지 허용됩니다"},
         {}},
        {R"({"headers": [], "rows": [[],[],[]]})",
         R"({"validation_rules": {"min_rows": 0, "max_rows": null}})",
         {},
         {}},
        {R"({"headers": [], "rows": [[],[],[]]})",
         R"({"validation_rules": {"min_rows": 5, "max_rows": 2}})",
         {"최소 5개 행이 필요합니다", "최대 2개 행까지 허용됩니다"},
         {}},
        {R"({"headers": ["a","b"], "rows": [["1","2"],["1"],["1","2"],["1","2"],["1"]]})",
         "{}",
         {"2번째 행의 열 수가 헤더와 일치하지 않습니다", "5번째 행의 열 수가 헤더와 일치하지 않습니다"},
         {"헤더 수가 예상과 다릅니다 (예상: 0, 실제: 2)"}},
        {R"({"headers": ["a"], "rows": [["1"]]})",
         R"({"validation_rules": {"min_rows": "3", "required_categories": ["x"]}})",
         {FAILED},
         {"헤더 수가 예상과 다릅니다 (예상: 0, 실제: 1)"}},
        {R"({"headers": ["a"], "rows": [["x"]]})",
         R"({"validation_rules": null})",
         {FAILED},
         {"헤더 수가 예상과 다릅니다 (예상: 0, 실제: 1)"}},
        {R"({"headers": ["a","b"], "rows": [["1"],["1","2"],null,["1"],["1"]]})",
         R"({"headers": [{}, {}], "validation_rules": {"required_categories": ["z"]}})",
         {"1번째 행의 열 수가 헤더와 일치하지 않습니다", FAILED},
         {}},
    });
}

TEST(TableCheck, CategoriesAreWholeCellsInAnyColumn) {
    // The two empty maps are enough as headers, because the check uses only their number.
    const char *two = R"({"headers": [{}, {}], "validation_rules": {"required_categories": ["매출"]}})";
    // A category must equal a whole cell: 매출액 doesn't stand for 매출, and case matters. The column
    // is free, but the header texts are not searched. Each listed category is looked up
    // separately, so one listed twice is reported twice. Its absence is only a warning, and the
    // table stays valid; a category list that can't be walked, such as 5, is an error.
    run_checks({
        {R"({"headers": ["a","b"], "rows": [["매출액", "100"]]})",
         two,
         {},
         {"필수 카테고리 '매출'가 포함되지 않았습니다"}},
        {R"({"headers": ["a","b"], "rows": [["100", "매출"]]})", two, {}, {}},
        {R"({"headers": ["매출","b"], "rows": [["1", "2"]]})", two, {}, {"필수 카테고리 '매출'가 포함되지 않았습니다"}},
        {R"({"headers": ["a"], "rows": [["revenue"]]})",
         R"({"headers": [{}], "validation_rules": {"required_categories": ["Revenue", "Revenue"]}})",
         {},
         {"필수 카테고리 'Revenue'가 포함되지 않았습니다", "필수 카테고리 'Revenue'가 포함되지 않았습니다"}},
        // Rows as maps: a row's width is its key count, and only keys count as present.
        {R"({"headers": ["a","b"], "rows": [{"매출": "x", "b": "y"}, {"k": "매출"}]})",
         two,
         {"2번째 행의 열 수가 헤더와 일치하지 않습니다"},
         {}},
        {R"({"headers": ["a"], "rows": [{"k": "매출"}]})",
         R"({"headers": [{}], "validation_rules": {"required_categories": ["매출"]}})",
         {},
         {"필수 카테고리 '매출'가 포함되지 않았습니다"}},
        // Python's ==: 2 equals 2.0 and true equals 1; "2" does not.
        {R"({"headers": ["a"], "rows": [[2.0], [true]]})",
         R"({"headers": [{}], "validation_rules": {"required_categories": [2, 1, "2"]}})",
         {},
         {"필수 카테고리 '2'가 포함되지 않았습니다"}},
        {R"({"headers": ["a"], "rows": [["x"]]})",
         R"({"headers": [{}], "validation_rules": {"required_categories": 5}})",
         {FAILED},
         {}},
    });
}

TEST(TableCheck, PythonLengthsOfTextsAndOddTables) {
    // The format test is Python's "in", whose meaning depends on the table. A list holding both
    // words passes it, and so does a text containing them, but reading by key then fails; a list
    // with only "headers" stops at the format error, and the number 5 can't be searched at all. In
    // the first case 가나 is two code points and matches two headers, where its six bytes would not.
    // A schema that is a list, or has null headers, fails before any header warning is made.
    run_checks({
        // Rows as texts: a text's length is its code points.
        {R"({"headers": ["a","b"], "rows": ["가나", "가"]})",
         "{}",
         {"2번째 행의 열 수가 헤더와 일치하지 않습니다"},
         {"헤더 수가 예상과 다릅니다 (예상: 0, 실제: 2)"}},
        {R"(["headers"])", "{}", {FORMAT}, {}},
        {R"(["headers", "rows"])", "{}", {FAILED}, {}},
        {R"("headers and rows")", "{}", {FAILED}, {}},
        {"5", "{}", {FAILED}, {}},
        {R"({"headers": ["a"], "rows": [["1"]]})", "[1]", {FAILED}, {}},
        {R"({"headers": ["a"], "rows": [["1"]]})", R"({"headers": null})", {FAILED}, {}},
    });
}

}  // namespace
