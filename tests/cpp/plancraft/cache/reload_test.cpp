// The cache reload from C++, over a fake report object: which files of a
// project folder are read back, and what a damaged or stale file costs.
#include "services/report/plancraft/cache/reload.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "tests/cpp/plancraft/cache/fake_report.hpp"
#include "tests/cpp/plancraft/test_folder.hpp"

namespace {

using namespace plancraft_test;
namespace cache = plancraft::cache;
namespace fs = std::filesystem;

// Each test gets a fresh folder and an outline whose sections are listed against their order
// numbers, so a result in the right order shows that the orders were used. Files are put there
// under sanitized names, while lookups use the plain ones.
class CacheReload : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = plancraft_test::fresh_test_folder("pc-reload");
        report.sections = {{"시장 분석", "02"}, {"사업 개요", "01"}};
        report.subsections = {{"사업 개요", {{"개요", "01"}}}, {"시장 분석", {{"규모", "01"}, {"경쟁", "02"}}}};
    }
    void TearDown() override {
        // The clock is held process-wide by the validation test. Letting go here, even after a
        // failed assertion, keeps the fixed time from reaching the next test.
        common::clock::hold(std::nullopt);
        fs::remove_all(folder);
    }
    void put(const std::string &name, const std::string &text) { write_file(folder + "/" + name, text); }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto &[level, line] : report.lines)
            if (level == LogLevel::error) out.push_back(line);
        return out;
    }
    // The pointer leads into the given data, which must outlive it. Null means that the subsection
    // was not kept, and this is how the tests recognise a dropped one.
    const Value *entry(const cache::CachedData &data, const std::string &section, const std::string &subsection) {
        for (const auto &s : data.sections)
            if (text_of(s.section) == section)
                for (const auto &sub : s.subsections)
                    if (text_of(sub.subsection) == subsection) return &sub.entry;
        return nullptr;
    }

    std::string folder;
    FakeReport report;
};

TEST_F(CacheReload, NewestSequenceWinsForContentAndMetadata) {
    // Numbers 9 and 10, and below 2 and 10, differ in order as text and as numbers: a text
    // comparison would choose "old" and "second".
    put("01-01-사업_개요-개요-content-9.json", R"({"content": "old"})");
    put("01-01-사업_개요-개요-content-10.json", R"({"content": "new"})");
    // The chart image has number 1 while the metadata files have 2 and 10, so on reload the newest
    // metadata is taken without sharing the image's number.
    put("01-01-사업_개요-개요-chart-1.png", "png");
    put("01-01-사업_개요-개요-chartdata-2.json", R"({"chart_data": "second"})");
    put("01-01-사업_개요-개요-chartdata-10.json", R"({"chart_data": "tenth"})");
    cache::CachedData data = cache::load_cached_data(report, folder);
    // The second section is present although none of its files exist.
    ASSERT_EQ(data.sections.size(), 2u);
    EXPECT_EQ(text_of(data.sections[0].section), "사업 개요");  // by order, not by listing
    const Value *e = entry(data, "사업 개요", "개요");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, Value::parse(R"({"content": "new", "chart_data": "tenth"})"));
    EXPECT_TRUE(errors().empty());
}

TEST_F(CacheReload, DamagedArtifactDropsOnlyItsSubsection) {
    put("02-01-시장_분석-규모-content-1.json", R"({"content": "규모"})");
    put("02-01-시장_분석-규모-table-1.csv", "a\r\n");
    // The JSON stops in the middle of the object. The subsection's content file is intact, yet the
    // whole subsection is dropped, while its sibling in the same section survives.
    put("02-01-시장_분석-규모-tabledata-1.json", R"({"table": )");
    put("02-02-시장_분석-경쟁-content-1.json", R"({"content": "경쟁"})");
    cache::CachedData data = cache::load_cached_data(report, folder);
    EXPECT_EQ(entry(data, "시장 분석", "규모"), nullptr);
    ASSERT_TRUE(entry(data, "시장 분석", "경쟁"));
    ASSERT_EQ(errors().size(), 1u);
    // The message is checked by its opening words, since the rest is the parser's own text.
    EXPECT_EQ(errors()[0].rfind("섹션 파일 처리 중 오류: ", 0), 0u) << errors()[0];
}

TEST_F(CacheReload, NamesMatchingNoPatternAreSkipped) {
    put("01-01-사업_개요-개요-content-1.json", R"({"content": "본문"})");
    put("notes.txt", "x");
    put("\xff\xfe-broken.json", "{");                     // not UTF-8
    put("01-01-사업_개요-개요-content-1.json\xff", "{");  // not UTF-8, past the pattern
    // The leftover carries number 2, so if it were taken for a content file it would replace
    // number 1 or fail to parse. The six extra characters stand where a writer's temporary suffix
    // goes.
    put(common::atomic_file::temporary_prefix(folder + "/01-01-사업_개요-개요-content-2.json") + "Ab12Cd",
        R"({"content": "half)");  // a killed writer's leftover
    cache::CachedData data = cache::load_cached_data(report, folder);
    ASSERT_TRUE(entry(data, "사업 개요", "개요"));
    EXPECT_EQ((*entry(data, "사업 개요", "개요"))["content"], "본문");
    EXPECT_TRUE(errors().empty());

    // Validation reads the same folder by its own route and has to pass over the same odd names.
    // On success it also fills the record with the content.
    FakeRecord record;
    HostRef paths = host(Value{{"cache_dir", folder}});
    EXPECT_TRUE(
        cache::validate_section_files(report, record, paths, host("사업 개요"), host("개요"), "사업 개요/개요"));
    EXPECT_EQ(record.fields["content"], "본문");
}

TEST_F(CacheReload, BadSequenceNumberFailsTheWholeReload) {
    put("000_metadata.json", R"({"project_hash": "abcd"})");
    // The name fits the content pattern, but what stands where the number belongs is "2.bak".
    // Unlike a damaged file, this costs everything: even the readable metadata record is absent
    // from the result.
    put("01-01-사업_개요-개요-content-2.bak.json", R"({"content": "x"})");
    cache::CachedData data = cache::load_cached_data(report, folder);
    EXPECT_TRUE(data.records.empty());
    EXPECT_TRUE(data.sections.empty());
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].rfind("캐시 데이터 로드 실패: ", 0), 0u);
}

TEST_F(CacheReload, ValidationJudgesAgeAndMetadataKinds) {
    const std::string content = folder + "/01-01-사업_개요-개요-content-1.json";
    put("01-01-사업_개요-개요-content-1.json", R"({"content": "본문"})");
    put("01-01-사업_개요-개요-chart-1.png", "png");
    // Valid JSON of the wrong type, so reading succeeds and the check for an object is what
    // rejects it.
    put("01-01-사업_개요-개요-chartdata-1.json", R"([1])");  // not an object
    put("01-01-사업_개요-개요-tabledata-1.json", R"({"table": 1})");
    HostRef paths = host(Value{{"cache_dir", folder}});
    // Chart and table are switched on and diagram is off, which decides which stale fields may be
    // touched.
    report.switches = {true, true, false};

    // The modification time is pinned to second 1000000, and together with the held clock it makes
    // the age exact instead of dependent on when the test runs.
    struct timeval times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimes(content.c_str(), times), 0);
    struct Case {
        double now;
        bool verdict;
    } cases[] = {{1000000 + cache::CACHE_MAX_AGE_SECONDS, true}, {1000000 + cache::CACHE_MAX_AGE_SECONDS + 0.5, false}};
    for (const auto &c : cases) {
        common::clock::hold(c.now);
        // The report is shared by both rounds, so its lines are cleared to keep the first round's
        // error out of the second's checks.
        report.lines.clear();
        FakeRecord record;
        record.fields = Value{{"chart_data", "stale"}, {"table", "stale"}, {"diagram_data", "kept"}};
        bool verdict = cache::validate_section_files(report, record, paths, host("사업 개요"), host("개요"), "l");
        EXPECT_EQ(verdict, c.verdict);
        if (!c.verdict) {
            EXPECT_EQ(report.lines.back().second, "캐시 만료: " + content);
            // Expiry is decided before the record is changed: neither the content nor the removal
            // of stale fields has taken effect.
            EXPECT_EQ(record.fields, Value({{"chart_data", "stale"}, {"table", "stale"}, {"diagram_data", "kept"}}));
            continue;
        }
        // The chart metadata is unreadable, the table has no csv: both fields go,
        // the diagram kind is off and keeps its field.
        EXPECT_EQ(record.fields, Value({{"diagram_data", "kept"}, {"content", "본문"}}));
        // The table that lacks its csv loses its field without an error line, so the one error
        // belongs to the chart.
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(errors()[0].rfind("차트 메타데이터 로드 실패: ", 0), 0u);
    }
}

TEST_F(CacheReload, ValidationErrorsAreLoggedWithTheirTrace) {
    // A content file whose number is not a number raises inside validation. The caller sees false,
    // not an exception, and the cause remains in one error line and one printed trace.
    put("01-01-사업_개요-개요-content-x.json", R"({"content": "본문"})");
    FakeRecord record;
    HostRef paths = host(Value{{"cache_dir", folder}});
    EXPECT_FALSE(cache::validate_section_files(report, record, paths, host("사업 개요"), host("개요"), "l"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].rfind("섹션 파일 검증 중 오류 발생: ", 0), 0u);
    EXPECT_EQ(report.traces, 1);
}

}  // namespace
