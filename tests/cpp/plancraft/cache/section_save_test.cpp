// The artifact writer from C++, over a fake report object: the block table,
// renderers that make nothing or fail, and the write-then-rename underneath.
#include "services/report/plancraft/cache/section_save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "tests/cpp/plancraft/cache/fake_report.hpp"
#include "tests/cpp/plancraft/test_folder.hpp"

namespace {

using namespace plancraft_test;
namespace cache = plancraft::cache;
namespace fs = std::filesystem;

// Prepares a report with one section and one subsection, and arguments that name them twice, as
// host values and as plain texts. A test that changes the title has to change the outline and both
// forms together.
class SectionSave : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = plancraft_test::fresh_test_folder("pc-save");
        report.sections = {{"사업 개요", "01"}};
        report.subsections = {{"사업 개요", {{"개요", "01"}}}};
        args.section = host("사업 개요");
        args.subsection = host("개요");
        args.cache_paths = host(Value{{"cache_dir", folder}});
        args.section_text = "사업 개요";
        args.subsection_text = "개요";
    }
    void TearDown() override { fs::remove_all(folder); }
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }
    // A record with a block for each kind the writer knows, so one save passes through its whole
    // table. Tests choose the outcome through the fake renderers and not through this data.
    static FakeRecord every_block() {
        FakeRecord data;
        data.fields = Value::parse(R"({
            "content": "본문", "chart_data": {"type": "bar"}, "table": {"headers": ["a"], "rows": [["1"]]},
            "diagram_data": {"nodes": []}, "sequence_data": {"mermaid_code": "s"},
            "flowchart_data": {"mermaid_code": "f"}, "gantt_data": {"mermaid_code": "g"},
            "visualization_paths": []})");
        return data;
    }

    std::string folder;
    FakeReport report;
    cache::SaveArgs args;
};

TEST_F(SectionSave, EachBlockKindIsWrittenOnceInTableOrder) {
    FakeRecord data = every_block();
    EXPECT_TRUE(cache::save_section_data(report, data, args));
    std::vector<std::string> kinds;
    // The kind is the part of the sequence key after its last underscore. The keys were recorded
    // as the writer asked for numbers, so their order is the order of the blocks.
    for (const auto &key : report.sequence_keys) kinds.push_back(key.substr(key.rfind('_') + 1));
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"content", "chart", "table", "diagram", "sequence", "flowchart", "gantt"}));
    const std::string p = "01-01-사업_개요-개요-";
    // Thirteen files: one for the content, and an image or csv plus a metadata file for each of
    // the six other kinds. The chart's image alone has an underscore before ".png", which its
    // renderer adds.
    EXPECT_EQ(files(), (std::set<std::string>{p + "content-1.json", p + "chart-1_.png", p + "chartdata-1.json",
                                              p + "table-1.csv", p + "tabledata-1.json", p + "diagram-1.png",
                                              p + "diagramdata-1.json", p + "sequence-1.png", p + "sequencedata-1.json",
                                              p + "flowchart-1.png", p + "flowchartdata-1.json", p + "gantt-1.png",
                                              p + "ganttdata-1.json"}));
    Value content = Value::parse(read_file(folder + "/" + p + "content-1.json"));
    EXPECT_EQ(content["content"], "본문");
    EXPECT_EQ(content["section_name"], "사업 개요");
    // The csv starts with the UTF-8 byte order mark and ends its rows with CRLF, so reading it in
    // binary is needed to see both.
    EXPECT_EQ(read_file(folder + "/" + p + "table-1.csv"),
              "\xEF\xBB\xBF"
              "a\r\n1\r\n");
    Value gantt = Value::parse(read_file(folder + "/" + p + "ganttdata-1.json"));
    // The record keeps two locations for one image: the real path in the cache folder, and a path
    // under the report's document folder, here "docs". No mermaid source file is made, so "mmd" is
    // null.
    EXPECT_EQ(gantt["cache_paths"], Value({{"png", folder + "/" + p + "gantt-1.png"}, {"mmd", nullptr}}));
    EXPECT_EQ(gantt["doc_paths"]["png"], "docs/" + p + "gantt-1.png");
}

TEST_F(SectionSave, RendererThatMakesNothingIsSkippedAndOneThatFailsEndsTheSave) {
    FakeRecord data = every_block();
    // Without an image there is nothing for metadata to describe, so chartdata is not written. The
    // later kinds go on, and the save still reports success.
    report.renderer["chart"] = "none";
    EXPECT_TRUE(cache::save_section_data(report, data, args));
    EXPECT_EQ(files().count("01-01-사업_개요-개요-chartdata-1.json"), 0u);
    EXPECT_EQ(files().count("01-01-사업_개요-개요-ganttdata-1.json"), 1u);
    EXPECT_EQ(report.lines.size(), 1u);  // the renderer's own line

    // Files of the first save would hide what the second one wrote, so the folder is made anew and
    // the call list emptied.
    fs::remove_all(folder);
    fs::create_directories(folder);
    report.renderer_calls.clear();
    report.renderer["chart"] = "raise";
    EXPECT_THROW(cache::save_section_data(report, data, args), common::RuntimeError);
    // The exception leaves the save at the chart, the second block. The content written before it
    // stays on disk, and no later renderer is called.
    EXPECT_EQ(report.renderer_calls, std::vector<std::string>{"chart"});
    EXPECT_EQ(files(), std::set<std::string>{"01-01-사업_개요-개요-content-1.json"});
}

TEST_F(SectionSave, LongestNameTheFileSystemTakesIsWritten) {
    // "01-01-사업_개요-" + title + "-content-1.json": 35 bytes around the title.
    std::string title;
    while (35 + title.size() + 3 <= 255) title += "가";
    // One syllable takes 3 bytes in UTF-8, so the loop above stops at 73 of them: 35 + 219 = 254
    // bytes, where another would make 257. A temporary name built by adding a suffix to the whole
    // final name would pass the 255-byte limit, so this save needs a shorter one.
    report.subsections = {{"사업 개요", {{title, "01"}}}};
    args.subsection = host(title);
    args.subsection_text = title;
    FakeRecord data;
    data.fields = Value{{"content", "본문"}};
    EXPECT_TRUE(cache::save_section_data(report, data, args));
    std::string name = "01-01-사업_개요-" + title + "-content-1.json";
    ASSERT_LE(name.size(), 255u);
    EXPECT_GE(name.size(), 244u);
    // The final name is the only file left, so the temporary one has been renamed and not copied.
    EXPECT_EQ(files(), std::set<std::string>{name});
}

TEST_F(SectionSave, NextWriteRemovesALeftoverButNotALiveWritersFile) {
    std::string target = folder + "/01-01-a-b-content-1.json";
    std::string prefix = common::atomic_file::temporary_prefix(target);
    std::string stale = folder + "/" + prefix + "Zz09aB";
    std::string live = folder + "/" + prefix + "Yy18bC";
    // Belongs to a different target, so its prefix differs. Writing one artifact must not sweep up
    // another's temporary file, even an unlocked one.
    std::string other = folder + "/" + common::atomic_file::temporary_prefix(folder + "/x.json") + "Xx27cD";
    write_file(stale, "{\"half");
    write_file(live, "{\"busy");
    write_file(other, "{");
    // A held lock is what marks a temporary file as belonging to a live writer. The descriptor has
    // to stay open until the write is done, because closing it releases the lock and the file
    // would then look like a leftover.
    int fd = ::open(live.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(common::file_lock::try_lock(fd), 0);
    common::atomic_file::write(target, "{}");
    ::close(fd);
    // The stale and the live file differ in nothing but the lock and their random ending, so the
    // lock must have decided which one was removed.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(read_file(target), "{}");
}

}  // namespace
