// The repair of nested answers from C++: the flattening's rows (the worked
// example, numbers in their text form, positions, root lists), the
// alternative pass, and the failure paths, a runaway depth included.
#include "services/report/plancraft/content/table_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/plancraft/content/log_double.hpp"

namespace {

using namespace plancraft_test;
using Rows = std::vector<content::TableRow>;

// Starts the walk with an empty second argument and an empty list that the walk fills in place, so
// a root text or number, which has nothing to walk, comes back as no rows.
Rows flatten(const char *json) {
    Rows rows;
    content::flatten_nested_structure(Value::parse(json), {}, rows);
    return rows;
}

TEST(Flattening, RowsOfEachShape) {
    struct Case {
        const char *answer;
        Rows rows;
    };
    // The first column is the top-level key, or 기본 for a value that has none. A map inside a list
    // is labelled by its position, 항목1.n, and a plain item by its key and position, b 2. An inner
    // list of two or more items is read as label and value, so ["x", "y", "z"] gives x and y and
    // drops z; a single item keeps the position label, and an empty inner list becomes "-".
    std::vector<Case> cases = {
        {R"({"a": {"x": 100, "y": 50.5}, "b": [{"n": "A"}, "B"], "c": [["L", 7], []], "d": "D"})",
         {{"a", "x", "100"},
          {"a", "y", "50.5"},
          {"b", "항목1.n", "A"},
          {"b", "b 2", "B"},
          {"c", "L", "7"},
          {"c", "c 2", "-"},
          {"기본", "d", "D"}}},
        {R"({"n": [1500, 15.0, 1e3, 0.00001, true, null, 1e16, 1.5e-7]})",
         {{"n", "n 1", "1500"},
          {"n", "n 2", "15.0"},
          {"n", "n 3", "1000.0"},
          {"n", "n 4", "1e-05"},
          {"n", "n 5", "True"},
          {"n", "n 6", "None"},
          {"n", "n 7", "1e+16"},
          {"n", "n 8", "1.5e-07"}}},
        {R"({"a": {"b": {"c": true}}})", {{"a", "b.c", "True"}}},
        {R"({"x.y": 1, "x": {"y": 2}})", {{"기본", "x.y", "1"}, {"x", "y", "2"}}},
        {R"({"e": {}, "f": []})", {}},
        {R"([{"k": 1}, {"k": 2}])", {{"항목1", "k", "1"}, {"항목2", "k", "2"}}},
        {R"(["p", "q"])", {{"기본", "항목 1", "p"}, {"기본", "항목 2", "q"}}},
        {R"({"k": [{"m": "v"}, "t"]})", {{"k", "항목1.m", "v"}, {"k", "k 2", "t"}}},
        {R"({"k": [["x", "y", "z"], ["x"], [], [{}], [["in"], 3]]})",
         {{"k", "x", "y"}, {"k", "k 2", "x"}, {"k", "k 3", "-"}, {"k", "k 4", "{}"}, {"k", "['in']", "3"}}},
        {R"({"k": [{"name": "a"}, {"name": "b"}]})", {{"k", "항목1.name", "a"}, {"k", "항목2.name", "b"}}},
        {R"({"s": ["it's", "a\"b'c", "줄\n바꿈"], "l": [[["it's"], {"k": "v"}]]})",
         {{"s", "s 1", "it's"}, {"s", "s 2", "a\"b'c"}, {"s", "s 3", "줄\n바꿈"}, {"l", "[\"it's\"]", "{'k': 'v'}"}}},
        {R"("text")", {}},
        {R"(12)", {}},
    };
    // Rows are compared as a sequence, so their order is held as well as their text.
    for (const auto &c : cases) EXPECT_EQ(flatten(c.answer), c.rows) << c.answer;
}

TEST(Flattening, TheAnswerIsUnchangedAndTwoWalksAgree) {
    Value answer = Value::parse(R"({"a": [{"b": [1, [2, 3]]}], "c": 4})");
    // Taken before the walks, so a walk that wrote into its input would show up as a difference at
    // the end.
    Value copy = answer;
    Rows first, second;
    content::flatten_nested_structure(answer, {}, first);
    content::flatten_nested_structure(answer, {}, second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(answer, copy);
}

// Keeps the texts of every line above debug, in logging order and without their levels, so the
// failure tests needn't list the progress lines.
std::vector<std::string> debug_free(const LogOnly &log) {
    std::vector<std::string> out;
    for (const auto &l : log.lines)
        if (l.first != LogLevel::debug) out.push_back(l.second);
    return out;
}

TEST(NestedConversion, AlternativePassAndItsLogLines) {
    struct Case {
        const char *answer;
        const char *rows;
    };
    // Each answer ends in empty containers, from which the first pass makes no row. The
    // alternative pass writes them as Python text instead, and stops descending at some point: in
    // the last case 기간.x is the label and the map below it stays whole as {'기간': []}.
    std::vector<Case> cases = {
        {R"({"재무": {"연도별": [{}, {}]}})", R"([["재무", "연도별 1", "{}"], ["재무", "연도별 2", "{}"]])"},
        {R"({"a": {"b": {"c": []}}})", R"([["a", "b.c", "[]"]])"},
        {R"({"a": [{"k": {}}]})", R"([["a", "k", "{}"]])"},
        {R"({"a": {"기간": {"x": {"기간": []}}}})", R"([["a", "기간.x", "{'기간': []}"]])"},
    };
    for (const auto &c : cases) {
        LogOnly log;
        auto table = content::convert_nested_to_table(Value::parse(c.answer), log);
        ASSERT_TRUE(table) << c.answer;
        EXPECT_EQ(
            table->dump(),
            Value::parse(std::string(R"({"headers": ["카테고리", "항목", "값"], "rows": )") + c.rows + "}").dump());
        std::vector<std::string> lines = log.texts();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "중첩 구조 일반 변환 시작");
        EXPECT_EQ(lines[1], "첫 번째 변환 방식으로 행이 생성되지 않음, 대체 방식 시도");
        EXPECT_EQ(lines[3], "헤더: ['카테고리', '항목', '값']");
        EXPECT_EQ(log.traces, 0);
    }
    LogOnly log;
    auto table = content::convert_nested_to_table(Value::parse(R"({"a": {"x": 1, "y": 2}})"), log);
    ASSERT_TRUE(table);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"중첩 구조 일반 변환 시작", "변환된 테이블: 2개 행 생성됨",
                                        "헤더: ['카테고리', '항목', '값']", "첫 번째 행 예시: ['a', 'x', '1']"}));
}

TEST(NestedConversion, NoRowsAndFailures) {
    // Neither pass finds a row in these maps, which is an ordinary outcome: one line and no trace.
    for (const char *empty : {R"({})", R"({"a": {}})"}) {
        LogOnly log;
        EXPECT_FALSE(content::convert_nested_to_table(Value::parse(empty), log));
        EXPECT_EQ(debug_free(log), (std::vector<std::string>{"중첩 구조에서 테이블 행을 생성할 수 없습니다"}));
        EXPECT_EQ(log.traces, 0);
    }
    // These roots are not maps and yield no row, so the conversion ends in a traced failure. Being
    // a list is not enough to fail: ["a"] below gives a row in the first pass and converts.
    for (const char *not_map : {R"([])", R"([{}])", R"("")", "null", "3"}) {
        LogOnly log;
        EXPECT_FALSE(content::convert_nested_to_table(Value::parse(not_map), log));
        ASSERT_EQ(debug_free(log).size(), 1u) << not_map;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the line begins with the prefix.
        EXPECT_EQ(debug_free(log)[0].rfind("중첩 구조 변환 실패: ", 0), 0u) << not_map;
        EXPECT_EQ(log.traces, 1);
    }
    LogOnly log;
    auto listed = content::convert_nested_to_table(Value::parse(R"(["a"])"), log);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["rows"], Value::parse(R"([["기본", "항목 1", "a"]])"));
}

TEST(NestedConversion, RunawayDepthFailsInsteadOfExhaustingTheStack) {
    Value deep = Value::object();
    Value *at = &deep;
    // Built with a loop, so that making the value needs no deep recursion of its own. The
    // assignment returns the stored element, and the pointer moves down to it for the next level.
    for (int i = 0; i < 100000; ++i) at = &((*at)["k"] = Value::object());
    (*at)["leaf"] = 1;
    LogOnly log;
    EXPECT_FALSE(content::convert_nested_to_table(deep, log));
    ASSERT_EQ(debug_free(log).size(), 1u);
    EXPECT_EQ(debug_free(log)[0], "중첩 구조 변환 실패: maximum recursion depth exceeded");
    EXPECT_EQ(log.traces, 1);

    // Within the limit the walk finishes.
    Value fine = Value::object();
    at = &fine;
    // The root and the loop's maps make NESTING_DEPTH_MAX - 1 nested maps, and the leaf sits one
    // level below the last of them.
    for (int i = 0; i < common::NESTING_DEPTH_MAX - 2; ++i) at = &((*at)["k"] = Value::object());
    (*at)["leaf"] = 1;
    Rows rows;
    content::flatten_nested_structure(fine, {}, rows);
    ASSERT_EQ(rows.size(), 1u);
    // Index 2 is the value column; the very long label in column 1 isn't compared.
    EXPECT_EQ(rows[0][2], "1");
}

}  // namespace
