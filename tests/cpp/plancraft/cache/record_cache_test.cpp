// _save_to_cache from C++ over fake data and paths: each record written whole
// under its path, chart and table names confined to their folder, and the
// artifact names the writer makes read back by the sequence rule.
#include "services/report/plancraft/cache/record_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "common/errors.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "tests/cpp/plancraft/cache/fake_report.hpp"
#include "tests/cpp/plancraft/test_folder.hpp"

namespace record_cache_test {

using namespace plancraft_test;
namespace cache = plancraft::cache;
namespace fs = std::filesystem;

// The caller's data and paths as records; the sanitizer marks what it saw.
class FakeCache final : public cache::RecordCacheHost {
  public:
    // The keys of data decide what is saved, and paths maps the same keys to a file, or to a
    // folder for charts and tables. A key in paths without data must leave no file.
    Value data = Value::object(), paths = Value::object();
    std::vector<std::string> figures;

    bool has(const char *key) override { return data.contains(key); }
    std::string path_of(const char *key) override { return paths.at(key).get<std::string>(); }
    Value record(const char *key) override { return sanitized(data.at(key)); }
    // Table values reach this through the raw references made by entries(), so the "sanitized"
    // wrapper in a written file proves that the value passed through here.
    Value record_of(const HostRef &value) override { return sanitized(value_of(value)); }
    // Entries come out in the object's own order, with the values still unsanitized.
    std::vector<cache::NamedEntry> entries(const char *key) override {
        std::vector<cache::NamedEntry> out;
        for (const auto &[name, value] : data.at(key).items()) out.push_back({name, host(value)});
        return out;
    }
    // Just the file name is remembered, for the check of the temporary name. The file has to be
    // really written, because the code under test renames it afterwards.
    void save_current_figure(const std::string &path) override {
        figures.push_back(fs::path(path).filename().string());
        write_file(path, "PNG");
    }

  private:
    static Value sanitized(const Value &v) { return Value{{"sanitized", v}}; }
};

// Gives each test a fresh folder in which every record key has its own file, while charts and
// tables share the folder itself. Files of those two kinds then differ by extension alone.
class RecordCache : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = plancraft_test::fresh_test_folder("pc-records");
        for (const char *key : {"business_info", "competitors", "sections"})
            host_.paths[key] = folder + "/" + key + ".json";
        host_.paths["charts"] = folder;
        host_.paths["tables"] = folder;
    }
    void TearDown() override { fs::remove_all(folder); }
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }
    std::string folder;
    FakeCache host_;
};

TEST_F(RecordCache, RecordsChartsAndTablesEachUnderTheirName) {
    // The data has no "competitors", so no file may appear for it although a path is set. An empty
    // list and a null chart value still count as present and are written.
    host_.data = Value::parse(R"({"business_info": {"이름": "가"}, "sections": [],
                                  "charts": {"market": null}, "tables": {"summary": {"rows": [["가", 1]]}}})");
    cache::save_to_cache(host_);
    EXPECT_EQ(files(), (std::set<std::string>{"business_info.json", "sections.json", "market.png", "summary.json"}));
    // The exact bytes matter: two-space indentation, Korean text left unescaped, and no line end
    // after the last brace.
    EXPECT_EQ(read_file(folder + "/business_info.json"), "{\n  \"sanitized\": {\n    \"이름\": \"가\"\n  }\n}");
    EXPECT_EQ(Value::parse(read_file(folder + "/summary.json")),
              Value::parse(R"({"sanitized": {"rows": [["가", 1]]}})"));
    // Drawn under a hidden temporary name beside the chart's, then renamed.
    ASSERT_EQ(host_.figures.size(), 1u);
    EXPECT_TRUE(host_.figures[0].front() == '.' && fs::path(host_.figures[0]).extension() == ".png");
}

TEST_F(RecordCache, ANameThatLeavesItsFolderWritesNothingOfIt) {
    // The four names cover climbing out of the folder, an empty name, a nested path and the parent
    // itself. Each is tried for both kinds, because charts and tables are written by different
    // means.
    for (const char *bad : {"../escape", "", "a/b", ".."}) {
        for (const char *kind : {"charts", "tables"}) {
            host_.data = Value::object();
            // The valid name is listed first and Value keeps insertion order, so "ok" is written
            // before the bad name raises. The folder is not emptied between rounds, so the check
            // after the loops covers all eight.
            host_.data[kind] = Value{{"ok", 1}, {bad, 2}};
            EXPECT_THROW(cache::save_to_cache(host_), common::ValueError) << kind << " " << bad;
        }
    }
    // The names before the bad one were written; nothing outside the folder.
    EXPECT_EQ(files(), (std::set<std::string>{"ok.png", "ok.json"}));
    // This is where "../escape" would land if a table name were joined to the folder unchecked.
    EXPECT_FALSE(fs::exists(fs::path(folder).parent_path() / "escape.json"));
}

TEST(ArtifactNames, TheWritersStemIsReadBackByTheSequenceRule) {
    std::vector<std::string> names = {cache::artifact_stem("01", "02", "개요", "배경", "content", "3") + ".json",
                                      cache::artifact_stem("01", "02", "개요", "배경", "chart", "7") + ".png"};
    // The two files share section and subsection but differ in kind, so each kind counts alone:
    // content 3 gives 4, chart 7 gives 8, and the unused table kind starts at 1.
    EXPECT_EQ(cache::next_sequence(names, "content"), 4);
    EXPECT_EQ(cache::next_sequence(names, "chart"), 8);
    EXPECT_EQ(cache::next_sequence(names, "table"), 1);
    // These patterns join their fields with underscores, unlike the dashes of the stems above.
    // Searching backwards from position 0 succeeds just when the text begins with the prefix.
    for (const auto &[kind, pattern] : cache::file_patterns("01", "02", "개요", "배경"))
        EXPECT_EQ(pattern.rfind("*_01_02_개요_배경_", 0), 0u) << kind;
    // A folder that does not exist counts as an empty one and raises nothing.
    EXPECT_EQ(cache::next_sequence_in("/nonexistent-folder-of-pc", "content"), 1);
}

}  // namespace record_cache_test
