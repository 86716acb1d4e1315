// The job's plain rules: progress percents (floating point as the host
// computes them), the cache listing order, the metadata merge and the
// summary's number forms.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "services/report/plancraft/pipeline/business_plan.hpp"

namespace pl = plancraft::pipeline;
using common::Value;

// Groups share the span from 30 to 85, and fractions are cut, not rounded: group 2 of 3 starts at
// 30 + 18.33, so 48, and ends at 30 + 36.67, so 66. Changing the order of the arithmetic can
// change a result by one, which is what the rows with 11 groups are there to catch.
TEST(JobProgress, PercentFormulas) {
    struct Case {
        int g, n, start, end;
    };
    // Group 4 of 11 starts at 30 plus 3/11 of 55, which is 45 on paper. The expected 44 comes from
    // floating point: the product falls just short of 15 and is cut to 14 before the 30 is added.
    // The end of group 3 is the same 44, so neighbouring groups still meet.
    for (const Case &c : std::vector<Case>{{1, 3, 30, 48},
                                           {2, 3, 48, 66},
                                           {3, 3, 66, 85},
                                           {1, 1, 30, 85},
                                           {1, 2, 30, 57},
                                           {2, 2, 57, 85},
                                           {4, 11, 44, 50},
                                           {3, 11, 40, 44}}) {
        EXPECT_EQ(pl::group_start_percent(c.g, c.n), c.start) << c.g << "/" << c.n;
        EXPECT_EQ(pl::group_end_percent(c.g, c.n), c.end) << c.g << "/" << c.n;
    }
    // Row 11 adds 30 before taking the integer part.
    EXPECT_EQ(pl::sequential_percent(3, 11), 45);
    // Half points are cut as well: 3 of 10 gives 30 + 16.5, so 46, and 9 of 10 gives 30 + 49.5, so
    // 79. The last index therefore stays below 85.
    EXPECT_EQ(pl::sequential_percent(3, 10), 46);
    EXPECT_EQ(pl::sequential_percent(0, 10), 30);
    EXPECT_EQ(pl::sequential_percent(9, 10), 79);
    // A count of zero must raise the error that Python's division would, not yield an infinite or
    // undefined percent.
    EXPECT_THROW(pl::sequential_percent(0, 0), common::ZeroDivisionError);
    // Group 2 of 2 runs from 57 to 85, and its three runs start at thirds of those 28 points: 57,
    // 66.33 and 75.67, each cut to a whole percent.
    EXPECT_EQ(pl::parallel_percent(2, 2, 0, 3), 57);
    EXPECT_EQ(pl::parallel_percent(2, 2, 1, 3), 66);
    EXPECT_EQ(pl::parallel_percent(2, 2, 2, 3), 75);
    // The i-th of `count` runs of group g of n.
    struct Run {
        int g, n, count;
        std::vector<int> percents;
    };
    // The row for group 1 of 2 shows that the group's already cut bounds are used. From 30 to 57
    // the third of five runs is at 30 + 27 * 2/5 = 40.8, so 40; with the uncut end of 57.5 it
    // would be 41. A single run, as in group 4 of 11, stays at the group's start.
    for (const Run &r : std::vector<Run>{{2, 3, 4, {48, 52, 57, 61}},
                                         {1, 1, 5, {30, 41, 52, 63, 74}},
                                         {4, 11, 1, {44}},
                                         {1, 2, 5, {30, 35, 40, 46, 51}}}) {
        std::vector<int> got;
        for (int i = 0; i < r.count; ++i) got.push_back(pl::parallel_percent(r.g, r.n, i, r.count));
        EXPECT_EQ(got, r.percents) << r.g << "/" << r.n;
    }
}

// Names whose first piece before a dash is no number come first, in name order;
// `000_metadata.json` is one of them, since it has no dash and the whole name is no number.
// Numbered names follow by value, not by text: `1_0` reads as 10 and so comes after 3.
TEST(CacheListing, OrderOfTheExampleAndStrayFiles) {
    std::vector<std::string> names = {
        "02-01-a-b-content-1.json", "report-final.txt",  "000_metadata.json",     "logs",
        "01-02-a-c-content-1.json", "meeting-notes.txt", "01-02-a-c-chart-1.png", "000_business_info.json"};
    std::vector<std::string> expected = {"000_business_info.json",   "000_metadata.json",       "logs",
                                         "meeting-notes.txt",        "report-final.txt",        "01-02-a-c-chart-1.png",
                                         "01-02-a-c-content-1.json", "02-01-a-b-content-1.json"};
    // Within the same numbers 01-02 the rest of the name decides, so the chart comes before the
    // content.
    EXPECT_EQ(pl::sorted_cache_entries(names), expected);
    // Python int() pieces: signs, blanks and underscores are numbers.
    EXPECT_EQ(pl::sorted_cache_entries({"1_0-1-x", " 2-1-x", "3-x"}),
              (std::vector<std::string>{" 2-1-x", "3-x", "1_0-1-x"}));
}

TEST(ProjectMetadata, LastUpdatedForms) {
    struct Case {
        Value in;
        std::string out;
    };
    // The text is only reshaped, never moved to another time zone: the form with +09:00 keeps
    // 14:25:30 and loses the offset. Fractions of a second are dropped, a bare date becomes
    // midnight, and text that is no date, the empty one included, comes back unchanged.
    for (const Case &c : std::vector<Case>{{"2025-01-31T14:25:30.123456", "2025-01-31 14:25:30"},
                                           {"2025-01-31T14:25:30", "2025-01-31 14:25:30"},
                                           {"2025-01-31", "2025-01-31 00:00:00"},
                                           {"2025-01-31T14:25:30+09:00", "2025-01-31 14:25:30"},
                                           {"어제", "어제"},
                                           {"", ""}})
        EXPECT_EQ(pl::last_updated_text(c.in), c.out) << c.in.dump();
    // Only strings have the fallback of coming back unchanged; a number or a null raises instead.
    EXPECT_THROW(pl::last_updated_text(Value(3)), common::TypeError);
    EXPECT_THROW(pl::last_updated_text(Value()), common::TypeError);
}

TEST(ProjectMetadata, MergeKeepsPositionsAndAppendsNewKeys) {
    pl::MetadataUpdate update{"h_t", "h", "t", "요약", "2025-01-01T00:00:00", std::nullopt};
    // Starting from an empty object shows the order in which new keys are appended. `outputs` is
    // created as an empty list, and without a user id in the update no `user_id` key appears.
    Value fresh = pl::updated_metadata(Value::object(), update);
    EXPECT_EQ(fresh.dump(), R"({"job_id":"h_t","project_hash":"h","timestamp":"t","executive_summary":"요약",)"
                            R"("last_updated":"2025-01-01T00:00:00","outputs":[]})");
    // The loaded record has an `outputs` that is no list and a timestamp in the middle. The first
    // is left as it is, the second gets its new value in its old position, and the missing keys go
    // to the end. The old `user_id` stays because the update brings none.
    Value loaded = Value::parse(R"({"note":1,"outputs":"text","timestamp":"old","user_id":"u1"})");
    Value merged = pl::updated_metadata(loaded, update);
    EXPECT_EQ(merged.dump(),
              R"({"note":1,"outputs":"text","timestamp":"t","user_id":"u1","job_id":"h_t","project_hash":"h",)"
              R"("executive_summary":"요약","last_updated":"2025-01-01T00:00:00"})");
    // Once the update carries a user id, it replaces the loaded one.
    update.user_id = Value("u2");
    EXPECT_EQ(pl::updated_metadata(loaded, update)["user_id"], "u2");
    EXPECT_EQ(pl::json_file_text(Value::parse(R"({"a":["가"]})")), "{\n  \"a\": [\n    \"가\"\n  ]\n}");
}

TEST(ProjectMetadata, AGrownEntryReplacesTheOneWrittenAndKeepsTheOthers) {
    // `written` is the entry as it was first recorded and serves to find it again; `updated` is
    // the same entry with its preview images, which takes its place.
    const Value written = Value::parse(R"({"file_path":"a.docx","file_size":3})");
    const Value updated = Value::parse(R"({"file_path":"a.docx","file_size":3,"preview_images":["p.png"]})");
    const Value record = Value::parse(R"({"job_id":"j","outputs":[{"file_path":"a.docx","file_size":3}]})");
    struct Case {
        const char *on_disk;  // nullptr: the file holds no outputs
        const char *outputs;
    };
    // When several entries equal the written one, the last is replaced, as the second case shows.
    // When none does, the updated entry is appended.
    const std::vector<Case> cases{
        // Another job's entries around it stay where they are.
        {R"([{"o":1},{"file_path":"a.docx","file_size":3},{"o":2}])",
         R"([{"o":1},{"file_path":"a.docx","file_size":3,"preview_images":["p.png"]},{"o":2}])"},
        // An earlier job's equal entry is not the one this job wrote.
        {R"([{"file_path":"a.docx","file_size":3},{"file_path":"a.docx","file_size":3}])",
         R"([{"file_path":"a.docx","file_size":3},{"file_path":"a.docx","file_size":3,"preview_images":["p.png"]}])"},
        // Gone from the file meanwhile: recorded again, since the document stays.
        {R"([{"o":1}])", R"([{"o":1},{"file_path":"a.docx","file_size":3,"preview_images":["p.png"]}])"},
        {nullptr, R"([{"file_path":"a.docx","file_size":3,"preview_images":["p.png"]}])"}};
    for (const Case &c : cases) {
        std::optional<Value> on_disk;
        // Left empty for a null pointer, which makes the record's own outputs the list to work on;
        // there the written entry is found and replaced, so the result has one entry and not two.
        if (c.on_disk) on_disk = Value::parse(c.on_disk);
        Value rewritten = pl::with_updated_output(record, on_disk, written, updated);
        // Only the outputs come from the disk; the other fields are those of the record passed in.
        EXPECT_EQ(rewritten["job_id"], "j");
        EXPECT_EQ(rewritten["outputs"].dump(), Value::parse(c.outputs).dump()) << (c.on_disk ? c.on_disk : "none");
    }
}

TEST(JobSummary, NumberForms) {
    // The values are, in order, calls, total, prompt and response tokens, then the cost in dollars
    // and in won. Only the tokens and the costs get thousands separators: 1000 calls stay 1000.
    pl::UsageFigures usage{Value(1000), Value(1234567), Value(1234), Value(0), Value(1.5), Value(1950.4)};
    auto lines = pl::summary_lines(75.26, usage);
    ASSERT_EQ(lines.size(), 9u);
    // The rule carries its own line break and is used again as the last line, so a log shows a
    // blank line after each.
    EXPECT_EQ(lines[0], "==============================\n");
    EXPECT_EQ(lines[1], "총 소요 시간: 75.3초");
    EXPECT_EQ(lines[2], "AI 호출 횟수: 1000회");
    EXPECT_EQ(lines[3], "총 토큰 사용량: 1,234,567개");
    EXPECT_EQ(lines[4], "- 프롬프트 토큰: 1,234개");
    EXPECT_EQ(lines[5], "- 응답 토큰: 0개");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "총 비용: USD $1.50 (KRW ₩ 1,950 원)");
    EXPECT_EQ(lines[8], lines[0]);
    pl::UsageFigures zeros{Value(0), Value(0), Value(0), Value(0), Value(0.0), Value(0.0)};
    EXPECT_EQ(pl::summary_lines(0, zeros)[7], "총 비용: USD $0.00 (KRW ₩ 0 원)");
    // A half won is rounded, not cut: 1234567.5 becomes 1,234,568. Rounding half up and half to
    // even agree here, since 1234567 is odd.
    usage.total_cost_krw = Value(1234567.5);
    EXPECT_EQ(pl::summary_lines(0, usage)[7], "총 비용: USD $1.50 (KRW ₩ 1,234,568 원)");
}

TEST(JobEntry, PathSeparatorsRefused) {
    // The length is given for the third name because a string built from the bare literal would
    // end at the NUL and be just "a", which is no path.
    for (const std::string &bad : std::vector<std::string>{"a/b", "a\\b", std::string("a\0b", 3)})
        EXPECT_TRUE(pl::names_a_path(bad));
    // The forms a job really uses, a timestamp with an underscore and a format name, must not be
    // refused.
    EXPECT_FALSE(pl::names_a_path("20250101_120000"));
    EXPECT_FALSE(pl::names_a_path("pdf"));
}
