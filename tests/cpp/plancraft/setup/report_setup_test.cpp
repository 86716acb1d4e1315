// The report object's setup stages from C++: the section outline over a fake
// object, the template loader over a folder of sets, the reader choice, the
// job and log rules and the output formats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/errors.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/setup/job_identity.hpp"
#include "services/report/plancraft/setup/output_formats.hpp"
#include "services/report/plancraft/setup/run_log.hpp"
#include "services/report/plancraft/setup/section_outline.hpp"
#include "services/report/plancraft/setup/template_files.hpp"
#include "tests/cpp/plancraft/test_folder.hpp"

namespace report_setup_test {

namespace fs = std::filesystem;
namespace setup = plancraft::setup;
using plancraft::HostRef;
using plancraft::LogLevel;

// Stands in for the host's opaque values, with a text by which the log can tell them apart.
struct Name final : plancraft::HostValue {
    explicit Name(std::string t) : text(std::move(t)) {}
    std::string text;
};
HostRef name(std::string t) { return std::make_shared<Name>(std::move(t)); }
// The cast is unchecked and holds because the references this test passes in are all made by
// `name`.
std::string name_of(const HostRef &ref) { return static_cast<const Name &>(*ref).text; }

// The object's outline as the stage leaves it, every call in one log.
class FakeOutline final : public setup::OutlineHost {
  public:
    // No value means that no templates could be loaded, which is a different error from a set
    // without usable sections.
    std::optional<std::vector<setup::TemplateEntry>> loaded;
    std::vector<std::string> calls;

    void log(LogLevel, const std::string &line) override { calls.push_back("log " + line); }
    std::optional<std::vector<setup::TemplateEntry>> load_templates() override { return loaded; }
    void start_outline() override { calls.push_back("start"); }
    // The order is logged as the text it arrives in, so the expected lines also check the
    // two-digit form, 01 and not 1.
    void order_section(const HostRef &s, const std::string &order) override {
        calls.push_back("order " + name_of(s) + " " + order);
    }
    void open_section(const HostRef &s) override { calls.push_back("open " + name_of(s)); }
    void add_subsection(const HostRef &s, const HostRef &sub, const HostRef &data, const std::string &order) override {
        calls.push_back("sub " + name_of(s) + "/" + name_of(sub) + " " + order + " " + name_of(data));
    }
    // A recognisable value, so the test can tell that the stage returns what the host hands it at
    // the end.
    HostRef outline() override { return name("outline"); }
};

setup::TemplateEntry section(std::string key, std::vector<std::string> subsections) {
    // The optional is filled with an empty list at once, since the loop reaches through it; left
    // without a value it would mean a section that is no map, as in `not_a_map`. The flag before
    // it marks descriptive entries.
    setup::TemplateEntry e{name(key), key, false, std::vector<std::pair<HostRef, HostRef>>()};
    for (auto &s : subsections) e.subsections->emplace_back(name(s), name("data of " + s));
    return e;
}

setup::TemplateEntry not_a_map(std::string key) { return {name(key), key, false, std::nullopt}; }
setup::TemplateEntry descriptive(std::string key) { return {name(key), key, true, std::nullopt}; }

TEST(SectionOutline, NumbersSectionsAndSubsectionsInTheSetsOrder) {
    FakeOutline host;
    // Descriptive entries stand before and between the sections to show that they use up no
    // number: 시장 is third although it is the fifth entry.
    host.loaded =
        std::vector<setup::TemplateEntry>{descriptive("name"), section("개요", {"배경", "목표"}), not_a_map("잘못"),
                                          descriptive("_metadata"), section("시장", {"규모"})};
    EXPECT_EQ(name_of(setup::load_section_templates(host)), "outline");
    // A section whose value is no map keeps its number (and the next one counts on).
    EXPECT_EQ(host.calls, (std::vector<std::string>{"start", "order 개요 01", "open 개요",
                                                    "sub 개요/배경 01 data of 배경", "sub 개요/목표 02 data of 목표",
                                                    "order 잘못 02", "log 잘못된 하위 섹션 형식: 잘못", "order 시장 03",
                                                    "open 시장", "sub 시장/규모 01 data of 규모"}));
}

TEST(SectionOutline, NothingLoadedOrNoUsableSectionIsAnError) {
    struct Case {
        std::optional<std::vector<setup::TemplateEntry>> loaded;
        const char *message;
    };
    // The last case has an entry that gets a number in the test above but no subsections. Alone it
    // does not make an outline, so it ends in the same error as a set with only descriptive
    // entries.
    const std::vector<Case> cases = {
        {std::nullopt, "템플릿을 로드할 수 없습니다."},
        {std::vector<setup::TemplateEntry>{descriptive("name")}, "섹션 순서 정보가 설정되지 않았습니다."},
        {std::vector<setup::TemplateEntry>{not_a_map("a")}, "섹션 순서 정보가 설정되지 않았습니다."},
    };
    for (const auto &c : cases) {
        FakeOutline host;
        host.loaded = c.loaded;
        try {
            setup::load_section_templates(host);
            // Reached only when nothing was thrown; without it such a case would pass unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const common::ValueError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// A new folder for each test, removed afterwards. The aliases below give each group of tests its
// own suite name over this one fixture.
class Folder : public ::testing::Test {
  protected:
    void SetUp() override { folder = plancraft_test::fresh_test_folder("pc-setup"); }
    void TearDown() override { fs::remove_all(folder); }
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the next line reads it. It creates no folders: those in `file` must be there already.
    void write(const std::string &file, const std::string &text) const {
        std::ofstream(fs::path(folder) / file, std::ios::binary) << text;
    }
    std::string folder;
};

using TemplateLoader = Folder;

TEST_F(TemplateLoader, NamedSetThenDefaultFallbackWithTheirLines) {
    // `name` comes before the only real section and `category` after it, so the checks on the
    // first key and on the count fail if either is left in.
    write("simple_templates.json", R"({"name": "기본", "개요": {"배경": "p"}, "category": "c"})");
    write("pro_templates.json", R"({"description": "d", "시장": {}, "재무": {}})");
    struct Case {
        std::optional<std::string> requested;
        std::string first_key;
        std::vector<LogLevel> levels;
    };
    // A set that is found takes five debug lines. A fallback takes eight: three for the attempt, a
    // warning, an info line, then three for the default set.
    const std::vector<Case> cases = {
        {std::nullopt, "개요", {LogLevel::debug, LogLevel::debug, LogLevel::debug, LogLevel::debug, LogLevel::debug}},
        {"pro", "시장", {LogLevel::debug, LogLevel::debug, LogLevel::debug, LogLevel::debug, LogLevel::debug}},
        // Missing, or no plain file name: the default set, said so.
        {"없음",
         "개요",
         {LogLevel::debug, LogLevel::debug, LogLevel::debug, LogLevel::warning, LogLevel::info, LogLevel::debug,
          LogLevel::debug, LogLevel::debug}},
        {"../simple",
         "개요",
         {LogLevel::debug, LogLevel::debug, LogLevel::debug, LogLevel::warning, LogLevel::info, LogLevel::debug,
          LogLevel::debug, LogLevel::debug}},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<LogLevel, std::string>> lines;
        common::Value set = setup::load_prompt_templates(
            folder, c.requested, [&](LogLevel level, const std::string &line) { lines.emplace_back(level, line); });
        ASSERT_TRUE(set.is_object());
        // Sections keep the order of the file, so the first key tells which of the two sets was
        // loaded.
        EXPECT_EQ(set.begin().key(), c.first_key);
        EXPECT_FALSE(set.contains("name") || set.contains("description") || set.contains("category"));
        std::vector<LogLevel> levels;
        for (const auto &l : lines) levels.push_back(l.first);
        EXPECT_EQ(levels, c.levels) << (c.requested ? *c.requested : "None");
        // The number is taken after the descriptive keys are gone: 1 for the simple set, 2 for the
        // other.
        EXPECT_EQ(lines.back().second, "메타데이터 제외 후 섹션 수: " + std::to_string(set.size()));
    }
}

TEST_F(TemplateLoader, MissingDefaultSetAndDamagedFileFail) {
    auto quiet = [](LogLevel, const std::string &) {};
    // The folder is still empty, so the fallback finds nothing either, and that is an error
    // instead of an empty set.
    EXPECT_THROW(setup::load_prompt_templates(folder, std::string("pro"), quiet), common::ValueError);
    // Cut off in the middle of an object. A default set that is there but cannot be parsed must
    // fail as well, not count as a set without sections.
    write("simple_templates.json", "{\"a\": ");
    EXPECT_THROW(setup::load_prompt_templates(folder, std::nullopt, quiet), common::Error);
}

using ReaderChoice = Folder;

TEST_F(ReaderChoice, ByTheLastExtensionLowerCased) {
    // Only the last extension counts, so `g.txt.gz` has no reader, and `.txt` is a name without an
    // extension. Both .doc and .docx go to the same reader.
    const std::vector<std::pair<std::string, std::optional<plancraft::DocumentReader>>> cases = {
        {"a.pdf", plancraft::DocumentReader::pdf},
        {"b.PDF", plancraft::DocumentReader::pdf},
        {"c.hwp", plancraft::DocumentReader::hwp},
        {"d.doc", plancraft::DocumentReader::docx},
        {"e.Docx", plancraft::DocumentReader::docx},
        {"f.txt", plancraft::DocumentReader::text},
        {"g.txt.gz", std::nullopt},
        {".txt", std::nullopt},
    };
    for (const auto &[file, reader] : cases) {
        // The file has to exist, even for the refused names: a missing one raises a different
        // error, as the last check shows.
        write(file, "x");
        std::string path = folder + "/" + file;
        if (reader) {
            EXPECT_EQ(plancraft::choose_document_reader(path), *reader) << file;
        } else {
            EXPECT_THROW(plancraft::choose_document_reader(path), common::ValueError) << file;
        }
    }
    // The extension is a known one here, so the error can come only from the missing file.
    EXPECT_THROW(plancraft::choose_document_reader(folder + "/missing.pdf"), common::NotFoundError);
}

TEST(JobIdentity, GivenHashOrTheSummarysDigest) {
    setup::JobIdentity given = setup::job_identity("요약", std::string("proj1"));
    EXPECT_EQ(given.project_hash, "proj1");
    // Fifteen characters is the length of a form such as 20250101_120000; the job id is the hash,
    // an underscore and this text.
    EXPECT_EQ(given.timestamp.size(), 15u);
    EXPECT_EQ(given.job_id, "proj1_" + given.timestamp);
    // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
    EXPECT_EQ(setup::job_identity("abc", std::string("")).project_hash, "90015098");
    // An empty hash counts as none given. In both cases the first eight hex digits of the
    // summary's md5 are taken, so the same summary leads to the same project.
    EXPECT_EQ(setup::job_identity("abc", std::nullopt).project_hash, "90015098");
    // A given hash that holds a separator or names a folder by dots is refused, as it could lead
    // out of the folder it is joined to.
    for (const char *bad : {"a/b", "..", ".", "a\\b"})
        EXPECT_THROW(setup::job_identity("abc", std::string(bad)), common::ValueError) << bad;
    // An empty user name is no error and gives no folder, while one that leads elsewhere raises.
    EXPECT_EQ(setup::user_cache_folder(""), std::nullopt);
    EXPECT_EQ(setup::user_cache_folder("kim"), setup::report_cache_root() + "/kim");
    EXPECT_THROW(setup::user_cache_folder("../kim"), common::ValueError);
}

TEST(RunLog, IdsLevelsAndConsoleLines) {
    // The hash goes before the job id, an empty hash is passed over, and with neither the id is
    // the word "unknown". The check on path characters applies as long as the id has to name the
    // file; the third argument lifts it.
    EXPECT_EQ(setup::log_id(std::string("job"), std::string("hash"), false), "hash");
    EXPECT_EQ(setup::log_id(std::string("job"), std::string(""), false), "job");
    EXPECT_EQ(setup::log_id(std::nullopt, std::nullopt, false), "unknown");
    EXPECT_THROW(setup::log_id(std::string("a/b"), std::nullopt, false), common::ValueError);
    EXPECT_EQ(setup::log_id(std::string("../x"), std::nullopt, true), "../x");  // the given file names the log

    const char *saved = std::getenv("LOG_LEVEL");
    // Copied to a string because the pointer from `getenv` need not outlive the `setenv` calls
    // below.
    std::string saved_value = saved ? saved : "";
    // Case does not matter, but blanks do: " debug" is not trimmed and falls back to 20, as does
    // an unknown word.
    for (const auto &[value, level] : std::vector<std::pair<const char *, int>>{
             {"debug", 10}, {"Warning", 30}, {"CRITICAL", 50}, {" debug", 20}, {"verbose", 20}}) {
        ::setenv("LOG_LEVEL", value, 1);
        EXPECT_EQ(setup::log_level_from_env(), level) << value;
    }
    // A variable that was not set before is removed, not set to an empty text, so later tests see
    // the environment as it was.
    if (saved)
        ::setenv("LOG_LEVEL", saved_value.c_str(), 1);
    else
        ::unsetenv("LOG_LEVEL");

    EXPECT_STREQ(setup::level_prefix(30), "[WARNING]");
    // Prefixes belong to exact levels: 25 lies between two of them and gets none, not that of the
    // nearest.
    EXPECT_STREQ(setup::level_prefix(25), "");
    EXPECT_EQ(setup::console_message("시작", "[INFO]", std::string("j1")), "[JobID: j1] [INFO] 시작");
    EXPECT_EQ(setup::console_message("시작", "[INFO]", std::nullopt), "[INFO] 시작");
    // No value comes back when the message already starts with its prefix, which keeps it from
    // being added twice, and when there is no prefix to add.
    EXPECT_EQ(setup::console_message("[INFO] 이미", "[INFO]", std::string("j1")), std::nullopt);
    EXPECT_EQ(setup::console_message("시작", "", std::string("j1")), std::nullopt);
}

using LogFolder = Folder;

TEST_F(LogFolder, FirstUserFolderHoldingTheProjectElseTheDefault) {
    // The log and cache folders are found through HOME, so it points into the test's folder until
    // the end, where the old value is put back.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", folder.c_str(), 1);
    std::string base = folder + "/.morvo/cache/report";
    // With no cache folder at all the search must end in the default, not in an error from listing
    // a folder that is not there.
    EXPECT_EQ(setup::default_log_dir(std::string("h1")), folder + "/.morvo/logs");  // no cache yet
    // Must come before the two writes below, which need these folders to exist.
    fs::create_directories(base + "/u1/h1");
    fs::create_directories(base + "/u2");
    write(".morvo/cache/report/u2/h2", "");  // a plain file counts as the project's entry
    write(".morvo/cache/report/h1", "");     // a plain file in the cache is no user folder
    // `h1` is there twice, as a plain file directly in the cache and as a folder under `u1`; only
    // the one under a user counts.
    EXPECT_EQ(setup::default_log_dir(std::string("h1")), base + "/u1/h1/logs");
    EXPECT_EQ(setup::default_log_dir(std::string("h2")), base + "/u2/h2/logs");
    // A project found under no user and a missing hash both lead to the default folder.
    EXPECT_EQ(setup::default_log_dir(std::string("h3")), folder + "/.morvo/logs");
    EXPECT_EQ(setup::default_log_dir(std::nullopt), folder + "/.morvo/logs");
    ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(OutputFormats, NamesAndTheCompanion) {
    EXPECT_EQ(setup::output_format_of(std::string("hwpx"), "hwpx"), setup::OutputFormat::hwpx);
    EXPECT_EQ(setup::output_format_of(std::string("pptx"), "pptx"), setup::OutputFormat::pptx);
    EXPECT_TRUE(setup::takes_companion_pdf(setup::OutputFormat::hwpx));
    // The companion is a PDF beside the main document, so it makes no sense when the document is a
    // PDF already.
    EXPECT_FALSE(setup::takes_companion_pdf(setup::OutputFormat::pdf));
    // Unlike file extensions, format names are matched with their case, so "PDF" is refused. The
    // second argument is used for the message alone: it lets a missing name be shown as None, the
    // way Python prints it.
    for (const auto &[name, shown] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::string("PDF"), "PDF"}, {std::string(""), ""}, {std::nullopt, "None"}}) {
        try {
            setup::output_format_of(name, shown);
            ADD_FAILURE() << shown;
        } catch (const common::ValueError &e) {
            EXPECT_EQ(std::string(e.what()), "지원하지 않는 출력 형식입니다: " + shown);
        }
    }
}

}  // namespace report_setup_test
