// The writer create_document chooses: the module's own runs in C++ on the
// document's own ports, a replaced one is called through the document.
#include "services/report/plancraft/output/assembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/report/plancraft/output/deck_builder.hpp"
#include "services/report/plancraft/output/pdf_writer.hpp"
#include "services/report/plancraft/output/word_writer.hpp"
#include "tests/cpp/plancraft/cache/fake_report.hpp"
#include "tests/cpp/plancraft/test_folder.hpp"

namespace plancraft::output {
namespace {

using plancraft_test::FakeReport;
using plancraft_test::host;

// Every operation of every writer port, tagged with the port, in one list.
using Ops = std::vector<std::string>;

// Holds a reference to a list owned by someone else, so several writers can share one list and
// their operations stay in the order they happened. The list has to outlive the writer. Header,
// footer, heading and text operations keep their text, but tables and saves are noted by name
// alone.
class RecordingWriter final : public Writer {
  public:
    RecordingWriter(Ops &ops, std::string tag) : ops_(ops), tag_(std::move(tag)) {}
    void set_header(const std::string &text, const char *) override { note("set_header " + text); }
    void set_footer(const std::string &text, const char *) override { note("set_footer " + text); }
    void add_heading(const std::string &text, int level) override {
        note("heading" + std::to_string(level) + " " + text);
    }
    void add_tooltip(const std::string &text) override { note("tooltip " + text); }
    void add_spacing(int amount) override { note("spacing " + std::to_string(amount)); }
    void add_paragraph(const std::string &text) override { note("paragraph " + text); }
    void add_caption(const std::string &text) override { note("caption " + text); }
    void add_image(const std::string &path) override { note("image " + path); }
    void add_table(const std::vector<CsvRecord> &, const CsvRecord &, bool) override { note("table"); }
    void add_page_break() override { note("page_break"); }
    void save(const std::string &, bool) override { note("save"); }

  private:
    void note(const std::string &op) { ops_.push_back(tag_ + ": " + op); }
    Ops &ops_;
    std::string tag_;
};

// The same recording for the Word-style port, which has its own interface. Its cache_dir answers a
// fixed folder whatever paths it is given, so the folder passed in decides where the writer looks
// for section files.
class RecordingWordWriter final : public WordWriter {
  public:
    RecordingWordWriter(Ops &ops, std::string tag, std::string folder)
        : ops_(ops), tag_(std::move(tag)), folder_(std::move(folder)) {}
    void add_heading(const std::string &text, int level) override {
        note("heading" + std::to_string(level) + " " + text);
    }
    void add_paragraph(const std::string &text) override { note("paragraph " + text); }
    void add_caption(const std::string &text) override { note("caption " + text); }
    void add_tooltip(const std::string &text) override { note("tooltip " + text); }
    void add_image(const std::string &path) override { note("image " + path); }
    void add_table(const std::vector<CsvRecord> &, const CsvRecord &, bool) override { note("table"); }
    void add_page_break() override { note("page_break"); }
    CacheDirEntry cache_dir(const HostRef &) override { return {folder_, folder_}; }

  private:
    void note(const std::string &op) { ops_.push_back(tag_ + ": " + op); }
    Ops &ops_;
    std::string tag_;
    std::string folder_;
};

// A document whose writer object is of `kind` and whose writer methods are
// the module's own unless named in `replaced`.
class FakeDocument final : public ReportDocument {
  public:
    // The four writers all bind to this object's own ops, which is declared before them and so
    // outlives them. A copy of the document would still write to the original's list, so each case
    // builds its own.
    FakeDocument(WriterKind kind, std::vector<std::string> replaced, const std::string &folder)
        : kind_(kind),
          replaced_(std::move(replaced)),
          doc_(ops, "doc"),
          secondary_(ops, "secondary"),
          hwpx_(ops, "hwpx", folder),
          docx_(ops, "docx", folder) {}

    Ops ops;

    Writer &writer() override { return doc_; }
    Writer &companion() override { return secondary_; }
    std::string text_of(const HostRef &value) override { return plancraft_test::text_of(value); }
    // From here on the answers are the plainest ones: a title but no business values, overview or
    // metadata path, no companion and no hidden sections. What a test records then comes from the
    // choice of writer and the fixed opening of the document.
    bool has_writer() override { return true; }
    void initialize_document() override {}
    std::optional<std::string> service_title(const HostRef &, const HostRef &) override { return "제목"; }
    std::optional<HostRef> business_value(const HostRef &, const char *) override { return std::nullopt; }
    std::optional<std::string> overview_text(const HostRef &) override { return std::nullopt; }
    std::optional<std::string> metadata_path(const HostRef &) override { return std::nullopt; }
    void set_summary(const HostRef &) override {}
    void set_summary_json(const common::Value *) override {}
    WriterKind writer_kind(std::string &) override { return kind_; }
    // The question itself is recorded, so the tests can see which method was asked about, how
    // often, and that it was asked before anything was written.
    bool method_is_own(const char *method) override {
        ops.push_back(std::string("own? ") + method);
        for (const auto &name : replaced_)
            if (name == method) return false;
        return true;
    }
    // Stands for calling a replaced writer method through the document. It records the call and
    // its title and writes nothing, so an entry from a writer port after it would mean that the
    // module's own writer ran as well.
    void run_writer(const char *method, const std::string &title, const HostRef &, const HostRef &) override {
        ops.push_back(std::string("called ") + method + " " + title);
    }
    WordWriter &hwpx_writer() override { return hwpx_; }
    WordWriter &docx_writer() override { return docx_; }
    // Throws because no case here uses a slide deck writer; reaching it shows that the wrong
    // writer was chosen.
    SlideDeck &slide_deck() override { throw common::RuntimeError("no slide deck here"); }
    std::string absolute_path(const std::string &path) override { return path; }
    void make_folders(const std::string &) override {}
    bool output_format_is(const char *) override { return false; }
    HostRef output_format() override { return host("pdf"); }
    bool has_companion() override { return false; }
    GeneratedDeck generated_deck() override { return {}; }
    void drop_generated_deck() override {}
    void copy_file(const std::string &, const std::string &) override {}
    bool page_breaks_enabled() override { return true; }
    bool template_hides(const HostRef &, const HostRef &) override { return false; }

  private:
    WriterKind kind_;
    std::vector<std::string> replaced_;
    RecordingWriter doc_;
    RecordingWriter secondary_;
    RecordingWordWriter hwpx_;
    RecordingWordWriter docx_;
};

// One row of the dispatch table. The expected list is compared with the whole of ops, so it starts
// with the "own?" entry, and a missing, extra or misplaced operation fails the case.
struct DispatchCase {
    WriterKind kind;
    std::vector<std::string> replaced;
    Ops expected;  // after the assembly's own "own?" question
};

// Each writer kind is run once with its own method and once with that method replaced. The own
// writer leaves entries tagged with its port, the replaced one a single "called" entry. The last
// case also names the PDF method as replaced, yet only the HWP method is asked about.
TEST(ReportAssembly, OwnWriterRunsInCppAndReplacedOneIsCalled) {
    const DispatchCase cases[] = {
        {WriterKind::pdf,
         {},
         {"own? _create_pdf_document", "doc: set_header 제목", "doc: set_footer " + std::string(FOOTER_NOTICE),
          "doc: heading1 제목", "doc: tooltip 이 문서는 MORVO 으로 작성된 문서입니다.", "doc: spacing 10"}},
        {WriterKind::pdf, {"_create_pdf_document"}, {"own? _create_pdf_document", "called _create_pdf_document 제목"}},
        {WriterKind::docx, {}, {"own? _create_docx_document", "docx: heading0 제목"}},
        {WriterKind::docx,
         {"_create_docx_document"},
         {"own? _create_docx_document", "called _create_docx_document 제목"}},
        {WriterKind::hwp,
         {},
         {"own? _create_hwp_document", "hwpx: heading1 제목", "hwpx: paragraph ", "hwpx: paragraph ",
          "hwpx: tooltip 이 문서는 MORVO 으로 작성된 문서입니다.", "hwpx: paragraph "}},
        // Replacing another writer does not replace this one.
        {WriterKind::hwp,
         {"_create_pdf_document", "_create_hwp_document"},
         {"own? _create_hwp_document", "called _create_hwp_document 제목"}},
    };
    std::string folder = plancraft_test::fresh_test_folder("plancraft-assembly");
    // An empty metadata map is enough for the own writers to run and gives them no section to
    // place, so the expected lists hold only the opening of each document. Without the file the
    // HWPX writer fails, as the next test shows.
    plancraft_test::write_file(common::paths::join(folder, "000_metadata.json"), "{}");
    for (const auto &c : cases) {
        FakeReport report;
        FakeDocument doc(c.kind, c.replaced, folder);
        common::Value paths = common::Value::object();
        // The same folder is given twice, in the paths value and through the document's
        // constructor, so both ways of finding the cache folder agree.
        paths["cache_dir"] = folder;
        create_document(report, doc, {host(nullptr), host(nullptr), host(paths)});
        EXPECT_EQ(doc.ops, c.expected) << c.expected.front();
        // A trace is printed for a failure, so zero shows that no writer failed and was passed
        // over.
        EXPECT_EQ(report.traces, 0);
    }
}

// The failure passes through two handlers, the writer's and then the assembly's. Each logs one
// error line and prints one trace before the error goes on to the caller, where it is still a
// NotFoundError.
TEST(ReportAssembly, OwnWriterFailureIsLoggedByBothAndRaised) {
    FakeReport report;
    // No 000_metadata.json: the own HWPX writer stops before placing anything.
    std::string folder = plancraft_test::fresh_test_folder("plancraft-assembly");
    // The folder has the same name as in the test above, so this test relies on fresh_test_folder
    // to leave none of that test's files behind.
    FakeDocument doc(WriterKind::hwp, {}, folder);
    common::Value paths = common::Value::object();
    paths["cache_dir"] = folder;
    EXPECT_THROW(create_document(report, doc, {host(nullptr), host(nullptr), host(paths)}), common::NotFoundError);
    std::vector<std::string> errors;
    // Only the part before the first colon is compared, as the rest of the line carries the
    // error's own text. The order matters: the writer's line comes before the assembly's, which
    // starts with a line feed.
    for (const auto &[level, line] : report.lines)
        if (level == LogLevel::error) errors.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(errors, (std::vector<std::string>{"HWP 문서 생성 실패", "\n[ERROR] 문서 생성 실패"}));
    EXPECT_EQ(report.traces, 2);
    // Only the question was recorded, so the writer stopped before its title heading and left no
    // half-made document behind.
    EXPECT_EQ(doc.ops, Ops{"own? _create_hwp_document"});
}

}  // namespace
}  // namespace plancraft::output
