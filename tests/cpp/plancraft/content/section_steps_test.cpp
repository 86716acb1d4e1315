// The data side of the subsection steps, without Python: the market briefing,
// the competitor prompt, the chart and table checks, and the cache file reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/errors.hpp"
#include "services/report/plancraft/content/competitor_step.hpp"
#include "services/report/plancraft/content/market_step.hpp"
#include "services/report/plancraft/content/section_values.hpp"
#include "services/report/plancraft/content/visual_steps.hpp"
#include "tests/cpp/plancraft/content/unused_section_host.hpp"

namespace {

using common::Value;
using plancraft::LogLevel;
using plancraft::content::HostRef;

// A generator that only logs: the checks under test touch nothing else.
class LogOnlyHost final : public plancraft_json::UnusedSectionCalls {
  public:
    // Each logged line without its level, which the tests compare by count or by text.
    std::vector<std::string> lines;
    void log(LogLevel, const std::string &line) override { lines.push_back(line); }
    void print_trace(const std::exception_ptr &) override {}
    bool truthy(const HostRef &) override { return unused(); }
    bool is_none(const HostRef &) override { return unused(); }
    bool is_map(const HostRef &) override { return unused(); }
    bool is_text(const HostRef &) override { return unused(); }
    bool is_list(const HostRef &) override { return unused(); }
    std::string text_of(const HostRef &) override { return unused(); }
    std::string kind_of(const HostRef &) override { return unused(); }
    bool contains(const HostRef &, const char *) override { return unused(); }
    HostRef item(const HostRef &, const char *) override { return unused(); }
    HostRef get(const HostRef &, const char *) override { return unused(); }
    std::optional<HostRef> find(const HostRef &, const char *) override { return unused(); }
    HostRef head(const HostRef &, size_t) override { return unused(); }
    size_t length(const HostRef &) override { return unused(); }
    std::vector<std::pair<HostRef, HostRef>> items(const HostRef &) override { return unused(); }
    std::vector<HostRef> elements(const HostRef &) override { return unused(); }
    Value value_of(const HostRef &) override { return unused(); }
    void set_item(const HostRef &, const HostRef &, const HostRef &) override { unused(); }
    HostRef none() override { return unused(); }
    HostRef text(const std::string &) override { return unused(); }
    HostRef integer(int64_t) override { return unused(); }
    HostRef flag(bool) override { return unused(); }
    HostRef real(double) override { return unused(); }
    HostRef new_list(const std::vector<HostRef> &) override { return unused(); }
    HostRef record(const plancraft::Entries &) override { return unused(); }
    HostRef copy_map(const HostRef &) override { return unused(); }
    HostRef from_value(const Value &) override { return unused(); }

  private:
    // Converts to whatever type the calling method returns, and throws while doing so. One body
    // thus serves bool, HostRef, string and container results, and a check that starts to read
    // host values fails its test at once.
    struct Any {
        template <class T>
        operator T() const {  // NOLINT: stands for any answer of an unused method
            throw std::logic_error("not used by these checks");
        }
    };
    // Making the Any does nothing; the throw comes when a return statement converts it.
    static Any unused() { return {}; }
};

TEST(MarketBriefing, TypeDefaultIsExact) {
    // The whole text is compared, so headings, blank lines and the closing instruction are all
    // pinned, as is the order: characteristics, region, size.
    EXPECT_EQ(
        plancraft::content::market_briefing(plancraft::content::market_default(false), false, "본문"),
        "# 목표 시장 분석 정보\n\n## 시장 특성\n정보 분석 오류\n\n## 진출 지역\n국내\n\n## 시장 규모\n분석 필요\n\n"
        "위 시장 분석 정보를 바탕으로 다음 내용을 작성해주세요:\n\n본문");
}

TEST(MarketBriefing, PlainFormsAndFailures) {
    // Empty values are not treated alike: the empty characteristics text keeps its heading over an
    // empty body, while the growth rate of 0 and the empty region list leave no heading. Entry
    // barriers given as text come out in quotes. The output order is fixed: barriers precede size
    // although the record has them the other way round.
    Value record = Value::parse(R"({"market_characteristics": "", "growth_rate": 0, "market_size": 7,
                                    "region": [], "entry_barriers": "규제"})");
    EXPECT_EQ(plancraft::content::market_briefing(record, true, "x"),
              "# 목표 시장 분석 정보\n\n## 시장 특성\n\n\n## 진입 장벽\n\"규제\"\n\n## 시장 규모\n7\n\n"
              "위 시장 분석 정보를 바탕으로 다음 내용을 작성해주세요:\n\nx");
    // Wrong shapes raise instead of being skipped: a list in place of the record, a number among
    // the regions, and plain text where a list of segments belongs.
    EXPECT_THROW(plancraft::content::market_briefing(Value::array({1}), false, "x"), common::TypeError);
    EXPECT_THROW(plancraft::content::market_briefing(Value::parse(R"({"region": ["a", 1]})"), false, "x"),
                 common::TypeError);
    EXPECT_THROW(plancraft::content::market_briefing(Value::parse(R"({"customer_segments": "text"})"), true, "x"),
                 common::TypeError);
    // The fallback is recognised by its values. The default record is not taken for one, although
    // its briefing above shows the same texts for characteristics, region and size, so those three
    // alone must not decide it.
    EXPECT_TRUE(plancraft::content::is_analysis_fallback(Value::parse(
        R"({"market_characteristics": "정보 분석 오류", "market_size": "분석 필요", "customer_segments": ["일반 고객"], "region": "국내"})")));
    EXPECT_FALSE(plancraft::content::is_analysis_fallback(plancraft::content::market_default(false)));
}

TEST(CompetitorPrompt, DetailDefaultsOnlyForMissingKeys) {
    // A default replaces a missing key, not an empty value: revenue stays null and strengths stays
    // an empty list, while weaknesses and market_share get the default text. The missing
    // main_products is filled from description. Comparing dumps also pins the key order.
    Value d = plancraft::content::competitor_detail(
        Value::parse(R"({"company": "가", "description": "설명", "source": "s", "revenue": null, "strengths": []})"));
    EXPECT_EQ(d.dump(), Value::parse(R"({"company": "가", "main_products": "설명", "strengths": [],
        "weaknesses": ["정보 없음"], "market_share": "정보 없음", "revenue": null, "source": "s"})")
                            .dump());
    // An entry that is a record but lacks a needed key raises KeyError; an entry that is itself a
    // list raises TypeError.
    EXPECT_THROW(plancraft::content::competitor_prompt(Value::parse(R"([{"name": "x"}])"), true, "t"),
                 common::KeyError);
    EXPECT_THROW(plancraft::content::competitor_prompt(Value::parse(R"([["x"]])"), true, "t"), common::TypeError);
    // With no competitors the prompt is still built, and only its end is compared.
    std::string short_prompt = plancraft::content::competitor_prompt(Value::array(), true, "현재");
    const std::string tail = "하세요.\n\n현재\n\n\n현재";  // the current text twice
    EXPECT_EQ(short_prompt.substr(short_prompt.size() - tail.size()), tail);
}

TEST(ChartCheck, RadarBoundsAndKinds) {
    struct Case {
        const char *chart;
        // Tells apart a rejection that the check reports itself (1) from an error that arises
        // while it reads a malformed value (0). The exception type is left open below, so this
        // count is what separates the two.
        size_t lines;  // the check's own lines before it throws
        bool passes;
    };
    // Radar values may lie from 0 to 1 with both ends included, and true counts as a number. The
    // 1.01 sits in the second dataset, so checking the first alone would miss it. NaN is rejected
    // with a line like an out-of-range number, whereas the text "x" raises without one. A pie with
    // two datasets, a dataset field that is not a list and a chart without a type are each
    // reported.
    const Case cases[] = {
        {R"({"type": "radar", "data": {"labels": ["a"], "datasets": [{"data": [0, 1, true]}]}, "options": {}})", 0,
         true},
        {R"({"type": "radar", "data": {"labels": ["a"], "datasets": [{"data": [0.5]}, {"data": [1.01]}]}, "options": {}})",
         1, false},
        {R"({"type": "radar", "data": {"labels": ["a"], "datasets": [{"data": [NaN]}]}, "options": {}})", 1, false},
        {R"({"type": "radar", "data": {"labels": ["a"], "datasets": [{"data": ["x"]}]}, "options": {}})", 0, false},
        {R"({"type": "pie", "data": {"labels": ["a"], "datasets": [{}, {}]}, "options": {}})", 1, false},
        {R"({"type": "line", "data": {"labels": ["a"], "datasets": 0}, "options": {}})", 1, false},
        {R"({"type": "bar", "data": [], "options": {}})", 0, false},
        {R"({"data": {}})", 1, false},
    };
    for (const Case &c : cases) {
        // A new host for each case, so that the line count starts at zero.
        LogOnlyHost host;
        // Read with common::loads because one case holds a bare NaN, which standard JSON has no
        // token for.
        Value chart = common::loads(c.chart);
        if (c.passes) {
            EXPECT_NO_THROW(plancraft::content::check_chart(host, chart)) << c.chart;
        } else {
            EXPECT_ANY_THROW(plancraft::content::check_chart(host, chart)) << c.chart;
        }
        EXPECT_EQ(host.lines.size(), c.lines) << c.chart;
    }
}

TEST(TableCheck, FirstMismatchingRowIsNamed) {
    LogOnlyHost host;
    try {
        // Rows are counted from 1. The second row is a record and passes because its three keys
        // match the three headers. Row 3 has two cells and stops the check, so row 4, which is
        // short as well, is never reported and the log holds a single line.
        plancraft::content::check_table_rows(host, Value::parse(R"(["a", "b", "c"])"),
                                             Value::parse(R"([[1, 2, 3], {"a": 1, "b": 2, "c": 3}, [1, 2], [1]])"));
        FAIL() << "row 3 has two cells";
    } catch (const common::ValueError &e) {
        EXPECT_STREQ(e.what(), "테이블 행 3의 열 개수가 헤더와 일치하지 않습니다");
    }
    EXPECT_EQ(host.lines, std::vector<std::string>{"테이블 행 3의 열 개수가 헤더와 일치하지 않습니다"});
    // A number has no length, so a row of 5 is a type error and not a column mismatch.
    EXPECT_THROW(plancraft::content::check_table_rows(host, Value::array(), Value::array({5})), common::TypeError);
}

TEST(CacheJson, ReadsAsJsonLoadDoes) {
    auto dir = std::filesystem::temp_directory_path() / "plancraft_content_test";
    std::filesystem::create_directories(dir);
    // Each call overwrites the same file. The stream is a temporary, closed at the end of its
    // statement, so the bytes are on disk before the path is returned. Binary mode keeps them
    // exactly as given.
    auto write = [&](const std::string &bytes) {
        std::ofstream((dir / "f.json").string(), std::ios::binary) << bytes;
        return (dir / "f.json").string();
    };
    // The first key is "b", so members keep their file order and are not sorted.
    EXPECT_EQ(plancraft::content::read_json_file(write(R"({"b": 1, "a": 2})")).begin().key(), "b");
    // A byte order mark before valid JSON is refused, and so is an empty file below. A byte that
    // is not UTF-8 has its own error type, raised even though it stands inside a string.
    EXPECT_THROW(plancraft::content::read_json_file(write("\xEF\xBB\xBF{}")), common::ValueError);
    EXPECT_THROW(plancraft::content::read_json_file(write("{\"a\": \"\xFF\"}")), common::UnicodeDecodeError);
    EXPECT_THROW(plancraft::content::read_json_file(write("")), common::ValueError);
    // A path that does not exist and a path that is a directory both give OSError, not a parse
    // error.
    EXPECT_THROW(plancraft::content::read_json_file((dir / "absent.json").string()), common::OSError);
    EXPECT_THROW(plancraft::content::read_json_file(dir.string()), common::OSError);
    std::filesystem::remove_all(dir);
}

TEST(PythonReadings, LenAndIteration) {
    // Length counts code points, not bytes: three Hangul syllables take nine bytes in UTF-8 and
    // give 3. Iterating over text likewise yields one element for each code point. A record's
    // length is its number of keys, and a number has none.
    EXPECT_EQ(plancraft::content::py_len(Value("가나다")), 3u);
    EXPECT_EQ(plancraft::content::py_len(Value::parse(R"({"a": 1})")), 1u);
    EXPECT_THROW(plancraft::content::py_len(Value(3)), common::TypeError);
    EXPECT_EQ(plancraft::content::py_iter(Value("가a")).size(), 2u);
    EXPECT_THROW(plancraft::content::py_iter(Value(nullptr)), common::TypeError);
    // Kinds and plain forms follow Python's spelling, so null prints as None.
    EXPECT_EQ(plancraft::content::kind_name(Value(true)), "bool");
    EXPECT_EQ(plancraft::content::plain(Value(2.5)), "2.5");
    EXPECT_EQ(plancraft::content::plain(Value(nullptr)), "None");
}

}  // namespace
