// The chart and table requests from C++ over a generator double: the fixed
// prompts, the answers each request keeps or refuses, its log lines, and the
// schema-bound request's ladder down to the free-form one.
#include "services/report/plancraft/content/table_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "services/report/plancraft/content/chart_data.hpp"
#include "tests/cpp/plancraft/content/fake_chart_table_host.hpp"

namespace {

using namespace plancraft_test;
using common::text::cp_len;
using common::text::ends_with;
using common::text::starts_with;
using Lines = std::vector<std::pair<LogLevel, std::string>>;

// Moves on by one character after each hit rather than by the needle's length, so overlapping hits
// count too: "aa" is found twice in "aaa".
size_t occurrences(const std::string &s, const std::string &needle) {
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
}

// ---- prompts --------------------------------------------------------------

TEST(FixedPrompts, ChartPromptPieces) {
    // With both arguments empty only the fixed text remains, so its length can be checked as the
    // sum of its pieces.
    std::string prompt = content::chart_prompt("", "");
    // Lengths are in code points, not bytes, since a Hangul syllable takes three bytes in UTF-8.
    // The first 12 are the opening up to the section name: a newline, nine syllables and two
    // spaces.
    EXPECT_EQ(cp_len(prompt), 12u + 53u + 666u);
    EXPECT_TRUE(starts_with(prompt, "\n다음은 사업계획서의 "));
    EXPECT_TRUE(ends_with(prompt, std::string(12, ' ') + "\n" + std::string(12, ' ')));
    // Quotes, braces and a newline in the arguments show that both are inserted as they are,
    // neither escaped for JSON nor read as a placeholder.
    std::string named = content::chart_prompt("시장 \"분석\"", "{#}\n내용");
    EXPECT_EQ(named.substr(0, named.find(" 섹션 내용입니다.")), "\n다음은 사업계획서의 시장 \"분석\"");
    EXPECT_NE(named.find("생성해주세요:\n\n{#}\n내용\n\n다음과 같은 형식의 JSON으로 응답해주세요:\n{\n"),
              std::string::npos);
    // The sample in the prompt carries a # remark after the type. It is part of the fixed text
    // sent to the model, not something to be parsed here.
    EXPECT_NE(named.find("\"type\": \"bar\",  # bar, line, pie, radar 중 하나\n"), std::string::npos);
}

TEST(FixedPrompts, FreeFormPromptPieces) {
    // An empty section name leaves the space before 의 in place; with a name the particle follows
    // it directly, as in 재무 계획의 below.
    const std::string head =
        "\n다음 의 내용을 표 형식으로 변환해서 JSON으로 응답해주세요.\n반드시 모든 행은 헤더와 동일한 수의 열을 가져야 "
        "합니다.\n\n";
    std::string prompt = content::table_prompt("", "");
    // Stops the test on a mismatch, because the next line cuts the prompt at the length of this
    // head.
    ASSERT_TRUE(starts_with(prompt, head));
    std::string block = prompt.substr(head.size());
    EXPECT_EQ(cp_len(block), 2727u);
    EXPECT_TRUE(starts_with(block, "\n\n표 작성 규칙:\n1. 모든 행은"));
    EXPECT_TRUE(ends_with(block, "\n10. 사업추진 체계 경우 사업추진 체계 표 형식을 작성하세요.\n"));
    EXPECT_EQ(occurrences(block, "6. 종합 산출내역서 경우 종합 산출내역서 경우 표 형식을 작성하세요\n"), 2u);
    EXPECT_EQ(occurrences(block, "],\n    ]\n}"), 6u);
    EXPECT_EQ(occurrences(block, "[\"데이터5\", \"데이터6\", \"데이터7\", \"데이터8\"]\n    ]\n}"), 1u);
    std::string named = content::table_prompt("재무 계획", "본문");
    EXPECT_TRUE(starts_with(named, "\n다음 재무 계획의 내용을"));
    // The content stands between the blank line that ends the head and the one that opens the
    // rules, so it needs no line breaks of its own.
    EXPECT_NE(named.find("합니다.\n\n본문\n\n표 작성 규칙:"), std::string::npos);
}

TEST(FixedSchemas, ChartAndTableSchemasInKeyOrder) {
    // Comparing the dumped text holds the order of the keys, not just their values. yAxisLabel is
    // described under properties but left out of required, so an answer may omit it, while title
    // has to be there.
    EXPECT_EQ(content::chart_json_schema().dump(),
              R"({"type":"object","required":["chart"],"properties":{"chart":{"type":"object","required":["type",)"
              R"("data","options"],"properties":{"type":{"type":"string","enum":["line","bar","pie","radar"]},)"
              R"("data":{"type":"object","required":["labels","datasets"],"properties":{"labels":{"type":"array",)"
              R"("items":{"type":"string"}},"datasets":{"type":"array","items":{"type":"object","required":)"
              R"(["label","data"],"properties":{"label":{"type":"string"},"data":{"type":"array","items":)"
              R"({"type":"number"}}}}}}},"options":{"type":"object","required":["title"],"properties":{"title":)"
              R"({"type":"string"},"yAxisLabel":{"type":"string"}}}}}}})");
}

// ---- chart request --------------------------------------------------------

TEST(ChartRequest, AnswersAndLines) {
    struct Case {
        const char *answer;  // nullptr: the gateway answers nothing
        bool kept;
    };
    // What decides is whether the chart key is present, not what it holds: null and a plain text
    // are both kept. A chart sent without the wrapping key is refused, even with type, data and
    // options in place.
    std::vector<Case> cases = {
        {R"({"chart": {"type": "bar"}, "note": "x"})", true},
        {R"({"chart": null})", true},
        {R"({"chart": "text"})", true},
        {R"({})", false},
        {nullptr, false},
        {R"({"type": "bar", "data": {}, "options": {}})", false},
    };
    for (const auto &c : cases) {
        FakeChartTableHost host;
        if (c.answer)
            host.reply(c.answer);
        else
            host.replies.push_back({std::nullopt, "", true, false});
        auto result = content::get_chart_data(host, text_arg("섹션"), text_arg("내용"));
        ASSERT_EQ(host.requests.size(), 1u);
        // The name and the content reach the prompt unchanged, and the request carries the fixed
        // chart schema next to it.
        EXPECT_EQ(host.requests[0].first, content::chart_prompt("섹션", "내용"));
        EXPECT_EQ(host.requests[0].second, content::chart_json_schema());
        if (c.kept) {
            // The whole answer comes back, not just the part under chart, so the extra note in the
            // first case survives.
            EXPECT_EQ(value_of(result), Value::parse(c.answer));
            EXPECT_TRUE(host.lines.empty());
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(host.lines, (Lines{{LogLevel::warning, "차트 데이터 없음"}}));
        }
        // A refused answer is only a warning and leaves no trace, unlike the gateway failures in
        // the next test.
        EXPECT_EQ(host.traces, 0);
    }
}

TEST(ChartRequest, GatewayFailures) {
    // The message is appended to the prefix untouched. The first one has colons of its own, and
    // the empty one leaves the line ending in the prefix's colon and space.
    for (std::string message : {"JSON 응답 처리 실패: 필수 필드가 누락되었습니다: chart", ""}) {
        FakeChartTableHost host;
        host.fail(message);
        auto result = content::get_chart_data(host, text_arg(""), text_arg(""));
        EXPECT_FALSE(result);
        ASSERT_EQ(host.lines.size(), 1u);
        EXPECT_EQ(host.lines[0].first, LogLevel::error);
        EXPECT_EQ(host.traces, 1);
        EXPECT_EQ(host.lines[0].second, "차트 데이터 생성 실패: " + message);
    }
}

// ---- free-form request ----------------------------------------------------

TEST(FreeFormRequest, AnswersKeptAndRefused) {
    struct Case {
        const char *answer;
        const char *result;  // nullptr: nothing
        Lines lines;
    };
    // An accepted table comes back as it was sent: numbers and booleans stay unconverted and the
    // extra list x is kept. Rows may be empty, but the rows key must exist. The width check stops
    // at the first bad row and counts from 0, so the fourth case reports row 2 with 2 cells and
    // says nothing of row 3.
    std::vector<Case> cases = {
        {R"({"headers": ["a","b","c"], "rows": [["1","2","3"], [1, 2.5, true]], "x": [1]})",
         R"({"headers": ["a","b","c"], "rows": [["1","2","3"], [1, 2.5, true]], "x": [1]})",
         {}},
        {R"({"headers": ["a"], "rows": []})", R"({"headers": ["a"], "rows": []})", {}},
        {R"({})", nullptr, {{LogLevel::warning, "AI 응답 없음"}}},
        {R"({"headers": ["a","b","c"], "rows": [["1","2","3"], ["1","2","3"], ["1","2"], ["1"]]})",
         nullptr,
         {{LogLevel::error, "행 길이 불일치 - 헤더: 3, 행 2: 2"}}},
        {R"({"headers": ["a"]})", nullptr, {{LogLevel::error, "응답에 'headers'와 'rows' 키가 없습니다."}}},
    };
    for (const auto &c : cases) {
        FakeChartTableHost host;
        host.reply(c.answer);
        auto result = content::get_table_data(host, text_arg("섹션"), text_arg("내용"));
        // Uses at(), so a run that sent no request throws here instead of reading past the end of
        // the list.
        EXPECT_EQ(host.requests.at(0).first, content::table_prompt("섹션", "내용"));
        EXPECT_EQ(host.requests.at(0).second, content::table_answer_schema());
        if (c.result)
            EXPECT_EQ(value_of(result), Value::parse(c.result)) << c.answer;
        else
            EXPECT_FALSE(result) << c.answer;
        EXPECT_EQ(host.lines, c.lines) << c.answer;
    }
}

TEST(FreeFormRequest, NestedAnswerIsDumpedAndConverted) {
    FakeChartTableHost host;
    // The headers and rows are valid by themselves, yet one top-level value that is a map sends
    // the whole answer to the conversion.
    host.reply(R"({"headers": ["h"], "rows": [["r"]], "재무": {"매출": {"a": 1, "b": 2}, "목록": [1, 2, 3],
                   "t": "x", "n": 1, "f": 1.5, "b": false, "z": null}, "빈": {}})");
    auto result = content::get_table_data(host, text_arg("섹션"), text_arg("내용"));
    // The structure listing goes two levels deep. Below a nested top-level key it gives a map's
    // key count, a list's item count, and the Python type name for anything else, so null reads
    // NoneType. An empty map such as 빈 is listed as nested too, with no keys under it.
    std::vector<std::string> expected = {
        "중첩 구조 감지: 최상위 키 '재무'가 중첩된 딕셔너리를 포함",
        "'재무' 내부 키: ['매출', '목록', 't', 'n', 'f', 'b', 'z']",
        "중첩 구조 감지: 최상위 키 '빈'가 중첩된 딕셔너리를 포함",
        "'빈' 내부 키: []",
        "=== 중첩 구조 감지됨 ===",
        "중첩된 최상위 키: ['재무', '빈']",
        "응답 구조:",
        "  재무:",
        "    매출: {2 개의 키}",
        "    목록: [3 개의 항목]",
        "    t: str",
        "    n: int",
        "    f: float",
        "    b: bool",
        "    z: NoneType",
        "  빈:",
        "=== 중첩 구조 분석 완료 ===",
        "예상 형식: {'headers': [...], 'rows': [...]}",
        "실제 응답에는 'headers'와 'rows' 키가 없거나 중첩되어 있습니다.",
        "중첩 구조를 테이블 형식으로 변환 시도...",
        "중첩 구조 일반 변환 시작",
        "변환된 테이블: 12개 행 생성됨",
        "헤더: ['카테고리', '항목', '값']",
        "첫 번째 행 예시: ['headers', 'headers 1', 'h']",
        "중첩 구조 변환 성공!",
    };
    // The full sequence is compared, so a line that is added, dropped or moved fails here; the
    // levels are not looked at.
    EXPECT_EQ(host.texts(), expected);
    const Value &table = value_of(result);
    EXPECT_EQ(table["headers"], Value::parse(R"(["카테고리", "항목", "값"])"));
    // Twelve rows: one each from headers and rows, two from 매출, three from 목록 and five from the
    // single values t, n, f, b and z. The empty map 빈 adds none.
    EXPECT_EQ(table["rows"].size(), 12u);
    // The answer's own headers and rows are treated as ordinary categories. The inner list ["r"]
    // has a single item, so it gets the position label rows 1 instead of being read as label and
    // value.
    EXPECT_EQ(table["rows"][1], Value::parse(R"(["rows", "rows 1", "r"])"));
}

TEST(FreeFormRequest, ConversionGivesNothingOrFails) {
    FakeChartTableHost host;
    // The empty map counts as nested, so this takes the conversion path and ends with its error;
    // an answer of {} is turned away earlier with a warning.
    host.reply(R"({"a": {}})");
    EXPECT_FALSE(content::get_table_data(host, text_arg("s"), text_arg("c")));
    EXPECT_EQ(host.lines.back(),
              (std::pair<LogLevel, std::string>{LogLevel::error, "중첩 구조를 테이블 형식으로 변환할 수 없습니다."}));

    FakeChartTableHost failing;
    failing.reply(R"({"a": {"b": 1}})");
    // Replaces the host's conversion with one that throws, to show that a failure in that step is
    // caught, logged and traced by the request rather than passed on to the caller.
    failing.converter = [](const content::HostRef &) -> content::HostRef { throw common::ValueError("바꿀 수 없음"); };
    EXPECT_FALSE(content::get_table_data(failing, text_arg("s"), text_arg("c")));
    EXPECT_EQ(failing.lines.back(),
              (std::pair<LogLevel, std::string>{LogLevel::error, "표 데이터 생성 실패: 바꿀 수 없음"}));
    EXPECT_EQ(failing.traces, 1);

    FakeChartTableHost gateway;
    // The failure comes before there is an answer to inspect, so its error is the only line.
    gateway.fail("연결 실패");
    EXPECT_FALSE(content::get_table_data(gateway, text_arg("s"), text_arg("c")));
    EXPECT_EQ(gateway.lines, (Lines{{LogLevel::error, "표 데이터 생성 실패: 연결 실패"}}));
    EXPECT_EQ(gateway.traces, 1);

    FakeChartTableHost null_row;
    // The first row has the right width, so the check gets as far as the null row, which has no
    // length. That ends in the general failure and not in a width mismatch; only the prefix of the
    // line is held.
    null_row.reply(R"({"headers": ["a"], "rows": [["1"], null]})");
    EXPECT_FALSE(content::get_table_data(null_row, text_arg("s"), text_arg("c")));
    EXPECT_TRUE(starts_with(null_row.lines.back().second, "표 데이터 생성 실패: "));
}

// ---- schema-bound request -------------------------------------------------

const char *SCHEMA = R"({"title": "매출표", "headers": [{"name": "연도"}, {"name": "매출"}],
                         "validation_rules": {"min_rows": 2}})";
// The cell text appears in no other reply, so getting this table back proves that the free-form
// request supplied the result.
const char *FREE = R"({"headers": ["x"], "rows": [["free"]]})";

TEST(SchemaRequest, CaseTable) {
    // No schema, or an empty one: the free-form request alone, no line.
    for (const char *schema : {"null", "{}"}) {
        FakeChartTableHost host;
        host.reply(FREE);
        auto result =
            content::get_table_data_with_schema(host, text_arg("s"), text_arg("c"), held(Value::parse(schema)));
        EXPECT_EQ(value_of(result), Value::parse(FREE));
        // This counts the free-form requests made through the host, which tells the fallback apart
        // from the schema-bound request in the blocks below.
        EXPECT_EQ(host.table_requests, 1);
        EXPECT_TRUE(host.lines.empty());
        EXPECT_EQ(host.requests.at(0).first, content::table_prompt("s", "c"));
    }
    const std::string start = "스키마 기반 테이블 생성 시작: 매출표";
    {  // a valid answer with one verdict warning: the very answer, extra keys kept
        FakeChartTableHost host;
        // Three columns against the two in the schema give only a warning, and two rows just meet
        // min_rows, so the answer stands.
        host.reply(R"({"headers": ["연도", "매출", "비고"], "rows": [["1", "2", "3"], ["4", "5", "6"]], "extra": 1})");
        auto result =
            content::get_table_data_with_schema(host, text_arg("s"), text_arg("c"), held(Value::parse(SCHEMA)));
        EXPECT_EQ(value_of(result)["extra"], 1);
        // The schema-bound answer was accepted, so the free-form request was never made.
        EXPECT_EQ(host.table_requests, 0);
        EXPECT_EQ(host.lines,
                  (Lines{{LogLevel::debug, start},
                         {LogLevel::warning, "테이블 검증 경고: 헤더 수가 예상과 다릅니다 (예상: 2, 실제: 3)"},
                         {LogLevel::debug, "스키마 기반 테이블 생성 완료: 3개 열, 2개 행"}}));
        // A log of its own, so that building the expected prompt adds nothing to the host's lines.
        LogOnly log;
        EXPECT_EQ(host.requests.at(0).first, content::build_schema_prompt(Value::parse(SCHEMA), "c", log));
        // The row minimum is sent to the model with the schema, and the answer is checked against
        // it again afterwards.
        EXPECT_EQ(host.requests.at(0).second["properties"]["rows"]["minItems"], 2);
    }
    {  // an empty answer
        FakeChartTableHost host;
        // Replies are used in the order they are queued: this one answers the schema-bound
        // request, the next one the free-form request that follows.
        host.reply("{}");
        host.reply(FREE);
        auto result =
            content::get_table_data_with_schema(host, text_arg("s"), text_arg("c"), held(Value::parse(SCHEMA)));
        EXPECT_EQ(value_of(result), Value::parse(FREE));
        EXPECT_EQ(host.lines, (Lines{{LogLevel::debug, start},
                                     {LogLevel::warning, "스키마 기반 테이블 생성 실패, 기본 방식으로 폴백"}}));
    }
    {  // too few rows: the errors logged, the warnings not
        FakeChartTableHost host;
        // One row against a minimum of two is an error, so the answer is dropped. Its single
        // column would also earn a header-count warning, which is left out of the log once the
        // check has failed.
        host.reply(R"({"headers": ["a"], "rows": [["1"]]})");
        host.reply(FREE);
        auto result =
            content::get_table_data_with_schema(host, text_arg("s"), text_arg("c"), held(Value::parse(SCHEMA)));
        EXPECT_EQ(value_of(result), Value::parse(FREE));
        EXPECT_EQ(host.lines, (Lines{{LogLevel::debug, start},
                                     {LogLevel::warning, "테이블 스키마 검증 실패: ['최소 2개 행이 필요합니다']"},
                                     {LogLevel::info, "기본 테이블 생성 방식으로 폴백합니다"}}));
    }
    {  // a gateway failure
        FakeChartTableHost host;
        // The failure is queued first and meets the schema-bound request; the reply after it is
        // left for the fallback. The error line stands alone here, without a further line
        // announcing the fallback.
        host.fail("모델 오류");
        host.reply(FREE);
        auto result =
            content::get_table_data_with_schema(host, text_arg("s"), text_arg("c"), held(Value::parse(SCHEMA)));
        EXPECT_EQ(value_of(result), Value::parse(FREE));
        EXPECT_EQ(host.lines,
                  (Lines{{LogLevel::debug, start}, {LogLevel::error, "스키마 기반 테이블 생성 오류: 모델 오류"}}));
        EXPECT_EQ(host.traces, 1);
    }
    {  // a schema without a title; a non-map schema fails before the model is asked
        FakeChartTableHost host;
        // One reply is enough: the schema names no headers and sets no rules, so an empty table
        // passes and no fallback is needed.
        host.reply(R"({"headers": [], "rows": []})");
        content::get_table_data_with_schema(host, text_arg("s"), text_arg("c"), held(Value::parse(R"({"a": 1})")));
        EXPECT_EQ(host.lines.at(0).second, "스키마 기반 테이블 생성 시작: 테이블");
        FakeChartTableHost listed;
        // Only one reply is queued, because the single request that reaches the model is the
        // free-form one.
        listed.reply(FREE);
        auto result =
            content::get_table_data_with_schema(listed, text_arg("s"), text_arg("c"), held(Value::parse("[1]")));
        EXPECT_EQ(value_of(result), Value::parse(FREE));
        EXPECT_EQ(listed.requests.size(), 1u);
        // Both builders answer their fallbacks; reading the title is what fails.
        ASSERT_EQ(listed.lines.size(), 3u);
        EXPECT_TRUE(starts_with(listed.lines[0].second, "스키마 프롬프트 생성 실패: "));
        EXPECT_TRUE(starts_with(listed.lines[1].second, "JSON 스키마 생성 실패: "));
        EXPECT_EQ(listed.lines[2].second, "스키마 기반 테이블 생성 오류: 'list' object has no attribute 'get'");
    }
}

TEST(SchemaRequest, FailingFreeFormRequestIsMadeOnceMore) {
    FakeChartTableHost host;
    host.reply("{}");
    int calls = 0;
    host.table_data = [&](const content::HostRef &, const content::HostRef &) -> content::HostRef {
        // Throws on the first free-form request only, so that the second can succeed.
        if (++calls == 1) throw common::RuntimeError("첫 요청 실패");
        return held(Value::parse(FREE));
    };
    auto result = content::get_table_data_with_schema(host, text_arg("s"), text_arg("c"), held(Value::parse(SCHEMA)));
    EXPECT_EQ(value_of(result), Value::parse(FREE));
    // The empty answer leads to the first free-form request. When that throws, its error is logged
    // like any other failure of the schema-bound path, and the handling of that failure asks for
    // the free-form table again.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(host.lines.back().second, "스키마 기반 테이블 생성 오류: 첫 요청 실패");

    FakeChartTableHost twice;
    // Without a schema the free-form request comes straight away, and its failure is handled in
    // the same way: a second request is made, and when that throws as well the exception reaches
    // the caller.
    twice.table_data = [&](const content::HostRef &, const content::HostRef &) -> content::HostRef {
        throw common::RuntimeError("또 실패");
    };
    EXPECT_THROW(content::get_table_data_with_schema(twice, text_arg("s"), text_arg("c"), nullptr),
                 common::RuntimeError);
    EXPECT_EQ(twice.table_requests, 2);
}

TEST(SchemaRequest, CancellationPassesThroughUnlogged) {
    // Throws from the model call itself, the step that all three requests go through.
    struct Cancelling : FakeChartTableHost {
        content::HostRef call_ai_api(const content::HostRef &, const content::HostRef &) override {
            throw common::CancelledError("cancelled");
        }
    };
    Cancelling host;
    EXPECT_THROW(content::get_table_data_with_schema(host, text_arg("s"), text_arg("c"), held(Value::parse(SCHEMA))),
                 common::CancelledError);
    EXPECT_EQ(host.lines.size(), 1u);  // the start line only
    // A cancelled request must not fall back, as that would start new work after the caller asked
    // to stop.
    EXPECT_EQ(host.table_requests, 0);
    EXPECT_THROW(content::get_chart_data(host, text_arg("s"), text_arg("c")), common::CancelledError);
    EXPECT_THROW(content::get_table_data(host, text_arg("s"), text_arg("c")), common::CancelledError);
    // Still the one line from the schema-bound request: the chart and free-form requests let the
    // cancellation pass without logging it as a failure.
    EXPECT_EQ(host.lines.size(), 1u);
}

}  // namespace
