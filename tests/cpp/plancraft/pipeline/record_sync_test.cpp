// The records a later job relies on after a power cut: the project folder's
// 000_metadata.json and the cache's records (the analyses' included) are
// each synced under their temporary name before they take their own, and
// their folder after. The
// calls below stand in for libc's in this program and note, while armed,
// which file each sync and rename was of.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "services/report/plancraft/cache/record_cache.hpp"
#include "services/report/plancraft/cache/section_save.hpp"
#include "services/report/plancraft/content/market_step.hpp"
#include "services/report/plancraft/pipeline/job_stages.hpp"
#include "services/report/plancraft/pipeline/progress.hpp"
#include "tests/cpp/plancraft/cache/fake_report.hpp"
#include "tests/cpp/plancraft/content/unused_section_host.hpp"
#include "tests/cpp/plancraft/pipeline/fake_job_host.hpp"
#include "tests/cpp/plancraft/test_folder.hpp"

namespace record_sync_test {

// Files are told apart by inode because a sync is given a descriptor, not a name, and a rename
// changes the name but not the inode. That is what ties the sync of a temporary file to the record
// it later becomes.
struct Call {
    enum Kind { file_synced, folder_synced, renamed } kind;
    ino_t inode;     // the file synced or renamed (the folder synced)
    std::string to;  // a rename's new name
};

// Read by the replaced calls on whatever thread makes them, hence atomic. While it is false they
// pass straight through to libc and note nothing.
std::atomic<bool> g_armed{false};
// Guards `g_calls`, whose order is the evidence the checks rest on.
std::mutex g_mu;
std::vector<Call> g_calls;

void note(Call call) {
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(std::move(call));
}

}  // namespace record_sync_test

// Defined in the program itself, this is found before libc's own `fsync`; RTLD_NEXT then looks up
// the next definition, so the real sync still happens. The lookup is done once, on the first call.
extern "C" int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    // The call is noted before it is carried out, so an entry says that a sync was asked for, not
    // that it succeeded. A descriptor that cannot be examined is not noted, but it still goes to
    // the real call, whose result the caller gets.
    if (record_sync_test::g_armed && ::fstat(fd, &st) == 0)
        record_sync_test::note(
            {S_ISDIR(st.st_mode) ? record_sync_test::Call::folder_synced : record_sync_test::Call::file_synced,
             st.st_ino,
             {}});
    return real(fd);
}

// Works like `fsync` above, for the C library's `rename`, which `std::filesystem::rename` also
// ends in on this platform.
extern "C" int rename(const char *from, const char *to) {
    static auto real = reinterpret_cast<int (*)(const char *, const char *)>(::dlsym(RTLD_NEXT, "rename"));
    struct stat st {};
    // The inode has to be read before the real call, since the old name is gone afterwards.
    // `lstat` is used because a rename moves a link itself and not the file it points to.
    if (record_sync_test::g_armed && ::lstat(from, &st) == 0)
        record_sync_test::note({record_sync_test::Call::renamed, st.st_ino, to});
    return real(from, to);
}

namespace record_sync_test {

using namespace plancraft_test;
namespace fs = std::filesystem;

// Whether the file under `path` took that name by a rename after it was
// synced, and its folder was synced after the rename.
::testing::AssertionResult synced_then_named(const std::string &path) {
    struct stat file {
    }, folder{};
    // The final file and its folder are looked up after the write is over; their inodes are what
    // the noted calls are compared with.
    if (::stat(path.c_str(), &file) != 0 || ::stat(fs::path(path).parent_path().c_str(), &folder) != 0)
        return ::testing::AssertionFailure() << path << " is not there";
    std::lock_guard<std::mutex> g(g_mu);
    // The list's size stands for "no rename found", as no valid index can equal it.
    size_t named = g_calls.size();
    // The loop does not stop at the first match, so the last rename of this very file to this name
    // counts. Comparing the inode rules out an earlier file that had the same name and was
    // replaced since.
    for (size_t i = 0; i < g_calls.size(); ++i)
        if (g_calls[i].kind == Call::renamed && g_calls[i].to == path && g_calls[i].inode == file.st_ino) named = i;
    if (named == g_calls.size()) return ::testing::AssertionFailure() << path << " was not renamed into place";
    bool synced = false, folder_synced = false;
    // Position in the list is what matters: with the file's sync at 0, the rename at 1 and the
    // folder's sync at 2, `named` is 1 and both flags are set. A file synced only after its
    // rename, or a folder synced only before it, does not count.
    for (size_t i = 0; i < g_calls.size(); ++i) {
        if (i < named && g_calls[i].kind == Call::file_synced && g_calls[i].inode == file.st_ino) synced = true;
        if (i > named && g_calls[i].kind == Call::folder_synced && g_calls[i].inode == folder.st_ino)
            folder_synced = true;
    }
    if (!synced) return ::testing::AssertionFailure() << path << " was not synced before its rename";
    if (!folder_synced) return ::testing::AssertionFailure() << "the folder of " << path << " was not synced after";
    return ::testing::AssertionSuccess();
}

// A cache whose data holds a project record and one table.
class OneRecordCache final : public plancraft::cache::RecordCacheHost {
  public:
    explicit OneRecordCache(std::string folder) : folder_(std::move(folder)) {}
    bool has(const char *key) override { return std::string(key) == "business_info" || std::string(key) == "tables"; }
    // For tables the path is the folder itself, and the file is named after the entry: `summary`
    // ends up as `summary.json`.
    std::string path_of(const char *key) override {
        return std::string(key) == "tables" ? folder_ : folder_ + "/business_info.json";
    }
    Value record(const char *) override { return Value{{"이름", "가"}}; }
    Value record_of(const HostRef &value) override { return value_of(value); }
    std::vector<plancraft::cache::NamedEntry> entries(const char *) override {
        return {{"summary", host(Value{{"rows", {{"가", 1}}}})}};
    }
    void save_current_figure(const std::string &) override {}

  private:
    std::string folder_;
};

// The two "01" numbers and the names make up the file names the test expects, such as
// `01-01-사업_개요-개요-content-1.json`, with the blank in the section's name turned into an underscore.
void save_section(const std::string &folder) {
    FakeReport report;
    report.sections = {{"사업 개요", "01"}};
    report.subsections = {{"사업 개요", {{"개요", "01"}}}};
    plancraft::cache::SaveArgs args;
    args.section = host("사업 개요");
    args.subsection = host("개요");
    args.cache_paths = host(Value{{"cache_dir", folder}});
    args.section_text = "사업 개요";
    args.subsection_text = "개요";
    FakeRecord data;
    // The table in the record is what brings about two more files, the table data as JSON and the
    // same table as CSV.
    data.fields = Value::parse(R"({"content": "본문", "table": {"headers": ["a"], "rows": [["1"]]}})");
    plancraft::cache::save_section_data(report, data, args);
}

// The job's business and competitor analyses, each answered and stored.
void run_analyses(const std::string &folder) {
    namespace pl = plancraft::pipeline;
    plancraft_json::FakeJobHost host;
    // These are the answers the fake gives when the stage asks for the two analyses.
    host.business_info = Value::parse(R"({"product_name": "스마트팜"})");
    host.competitors = Value::parse(R"({"competitors": [{"company": "가나다"}]})");
    pl::JobArgs args;
    args.executive_summary_value = plancraft_json::make("요약");
    pl::Progress progress(host, host.none());
    pl::JobState state;
    // An empty cache makes the stage run both analyses; with results already in it there could be
    // nothing to write, and so nothing to check.
    state.cached_data = plancraft_json::make(Value::object());
    // The stage takes the target files from these paths, so their names must match the records
    // listed for this case in the test.
    state.cache_paths = plancraft_json::make(Value{{"business_info", folder + "/000_business_info.json"},
                                                   {"competitors", folder + "/000_competitors.json"}});
    pl::run_analysis_stage(host, args, progress, state);
}

// A market subsection of a project whose target market is not analysed yet.
class MarketHost final : public plancraft_json::JsonHostValues, public plancraft_json::UnusedSectionCalls {
  public:
    explicit MarketHost(std::string folder) : folder_(std::move(folder)) {}
    void log(plancraft::LogLevel, const std::string &) override {}
    void print_trace(const std::exception_ptr &) override {}
    // Answers at once with a finished analysis; storing it under the cache folder is the write the
    // test is after.
    HostRef analyze_target_market(const HostRef &) override {
        return plancraft_json::make(Value::parse(R"({"market_size": "3조 원", "region": "국내"})"));
    }
    HostRef get_section_content(const std::string &, const HostRef &) override {
        return plancraft_json::make("다시 쓴 본문");
    }
    // Places the target market file in the test's folder, where the check looks for it.
    std::string cache_folder(const HostRef &) override { return folder_; }
    std::string llm_provider() override { return "openai"; }

  private:
    std::string folder_;
};

void run_market_subsection(const std::string &folder) {
    MarketHost host(folder);
    // The second value holds the business information and no target market, which is why the step
    // has to ask the host for the analysis.
    const plancraft::content::FrameArgs args{
        plancraft_json::make(nullptr), plancraft_json::make(Value{{"business_info", {{"product_name", "스마트팜"}}}}),
        plancraft_json::make(nullptr)};
    const plancraft::content::TemplateFields fields;
    plancraft::content::StepState step{host, args, fields, plancraft_json::make("본문"), {}};
    plancraft::content::run_market_step(step);
    // Shows that the step went all the way: the original text has been replaced by the one the
    // host wrote with the analysis at hand.
    ASSERT_EQ(plancraft_json::of(*step.result.find("content")), "다시 쓴 본문");
}

TEST(Records, AreSyncedBeforeTheyTakeTheirNamesAndTheirFolderAfter) {
    namespace pl = plancraft::pipeline;
    const Value output{{"file_path", "/r/plan.pdf"}};
    // `write` does one kind of save into the folder it is given, and `records` names the files in
    // that folder which must then have been synced, renamed and followed by a sync of the folder.
    // A new way of saving records is covered by adding a row.
    struct Case {
        const char *what;
        std::function<void(const std::string &folder)> write;
        std::vector<std::string> records;
    };
    const std::string metadata = "000_metadata.json";
    for (const Case &c : std::vector<Case>{
             {"a saved document recorded",
              [&](const std::string &folder) {
                  pl::save_with_output(folder + "/" + metadata, Value{{"outputs", {output}}}, output);
              },
              {metadata}},
             {"a recorded document's entry replaced",
              [&](const std::string &folder) {
                  pl::save_with_updated_output(folder + "/" + metadata, Value::object(), output,
                                               Value{{"file_path", "/r/plan_2.pdf"}});
              },
              {metadata}},
             {"the job's record written back",
              [&](const std::string &folder) {
                  pl::save_keeping_outputs(folder + "/" + metadata, Value{{"project_name", "가"}});
              },
              {metadata}},
             {"a missing output recorded",
              [&](const std::string &folder) { pl::record_missing_output(folder + "/" + metadata, output, true); },
              {metadata}},
             {"the cache's project records and tables",
              [](const std::string &folder) {
                  OneRecordCache cache(folder);
                  plancraft::cache::save_to_cache(cache);
              },
              {"business_info.json", "summary.json"}},
             {"a subsection's records and its table",
              [](const std::string &folder) { save_section(folder); },
              {"01-01-사업_개요-개요-content-1.json", "01-01-사업_개요-개요-tabledata-1.json",
               "01-01-사업_개요-개요-table-1.csv"}},
             {"the job's analyses", run_analyses, {"000_business_info.json", "000_competitors.json"}},
             {"the project's target market, analysed for a subsection",
              run_market_subsection,
              {plancraft::content::TARGET_MARKET_FILE}},
         }) {
        // Each case starts in a new folder, so a record left by the case before cannot satisfy the
        // check.
        const std::string folder = fresh_test_folder("pc-record-sync");
        {
            // Emptied before arming, since positions in the list are compared and calls of an
            // earlier case would mix with these; inodes can also be reused once files are deleted.
            std::lock_guard<std::mutex> g(g_mu);
            g_calls.clear();
        }
        // Armed for the write alone, so that syncs and renames made while preparing or removing
        // the folder stay out of the list.
        g_armed = true;
        c.write(folder);
        g_armed = false;
        // Checked before the folder is removed, because the check reads the inodes of the files in
        // place. `c.what` names the kind of save that failed.
        for (const std::string &record : c.records) EXPECT_TRUE(synced_then_named(folder + "/" + record)) << c.what;
        fs::remove_all(folder);
    }
}

}  // namespace record_sync_test
