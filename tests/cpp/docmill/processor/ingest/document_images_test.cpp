#include "plugins/rag/docmill/processor/ingest/document_images.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using common::Value;
namespace ig = docmill::ingest;
using docmill_test::has_line;
using docmill_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Makes missing parent folders first, so nested names work, and replaces the content of a file
// that already exists.
void write_file(const fs::path &p, const std::string &body = "img") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
}

TEST(DocumentImages, PageNumberFromImageName) {
    struct Case {
        const char *name;
        int64_t page;
        bool matched;
    };
    // The number after img is not a page, so report_img_4.jpg matches but yields page 1. That
    // differs from cover.png, which also yields 1 but counts as unmatched. The long number in the
    // last row does not fit int64_t.
    const std::vector<Case> cases = {
        {"report_page_12_3.png", 12, true},
        {"report_img_4.jpg", 1, true},
        {"image_7_2.jpeg", 7, true},
        {"x_page_5_a.gif", 5, true},
        {"scan_p9_a.bmp", 9, true},
        {"figure42_a.gif", 42, true},
        {"cover.png", 1, false},
        {"report_page_2_1.PNG", 2, true},
        {"report_page_3_1.jpg_7_", 3, true},
        {"a_img_2.png_page_6_x", 1, true},
        {"doc_page_99999999999999999999_1.jpg", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // the check.
        bool matched = !c.matched;
        int64_t page = 0;
        try {
            page = ig::page_from_image_name(c.name, &matched);
        } catch (const common::ValueError &) {
            // A ValueError counts as page 1 without a match, the result the table expects for a
            // page number out of range.
            page = 1;
            matched = false;
        }
        EXPECT_EQ(page, c.page);
        EXPECT_EQ(matched, c.matched);
    }
}

// The extractor stand-in writes named files into the folder it is given.
struct Host : ig::ImageHost {
    std::vector<std::string> names;             // files to write, in order
    std::optional<size_t> fail_after;           // raise after writing this many
    std::vector<std::optional<Value>> records;  // per image; missing: no record
    std::vector<std::pair<int64_t, std::string>> current;
    std::vector<std::string> extractor_calls;

    // Writes the scripted names into the given folder and returns their full paths in the same
    // order. With fail_after set to k below the number of names, files 0 to k-1 exist on disk when
    // the error is thrown, and the caller gets no list of them.
    std::vector<std::string> extract_images(const std::string &extractor, const std::string &,
                                            const std::string &dir) override {
        extractor_calls.push_back(extractor);
        std::vector<std::string> out;
        for (size_t k = 0; k < names.size(); ++k) {
            if (fail_after && k == *fail_after) throw common::RuntimeError("broken image stream");
            write_file(fs::path(dir) / names[k]);
            out.push_back((fs::path(dir) / names[k]).string());
        }
        // The loop never reaches an index equal to the number of names, so a failure after the
        // last file has to be raised here.
        if (fail_after && *fail_after >= names.size()) throw common::RuntimeError("broken image stream");
        return out;
    }
    // Counts calls over the life of the host, so a second run on the same host continues in
    // records instead of starting again.
    size_t seen = 0;
    // Answers by call order and ignores the path, which means records must be listed in the order
    // the images are processed. A string record is thrown as an error with that text, and calls
    // past the end return no record.
    std::optional<Value> process_image(const std::string &, const Value &) override {
        const size_t k = seen++;
        if (k < records.size()) {
            if (records[k] && records[k]->is_string()) throw common::RuntimeError(records[k]->get<std::string>());
            return records[k];
        }
        return std::nullopt;
    }
    void add_current_image_file(int64_t page, const std::string &path) override { current.emplace_back(page, path); }
};

struct DocumentImageStep : testing::Test {
    fs::path root;
    Value settings = Value::object();
    ig::ExtractResult extracted;
    std::vector<Value> chunks;
    Value metadata = Value::object({{"page_number", 1}});
    // The process id and test name keep tests that run at the same time apart. Clearing the folder
    // first matters because a crashed run with the same id could have left files that the
    // existence checks would see.
    void SetUp() override {
        root = fs::temp_directory_path() / ("docimg-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    // Switches on both embeddings and descriptions; tests change single fields from there. The
    // result points at the fixture's settings and extracted text, so changes to those members
    // before the run are seen by the step.
    ig::ImageStepInput input(const std::string &path) {
        ig::ImageStepInput in;
        in.file_path = path;
        in.owner = "u1";
        in.rag_mode = "normal";
        in.enable_images = true;
        in.generate_image_embeddings = true;
        in.text_only_value = false;
        in.settings = &settings;
        in.text_content = &extracted;
        return in;
    }
    // Points the state at the fixture's chunks and metadata, which keep their content between runs
    // in one test. The log capture must exist before the step runs, or its lines would be missed.
    // The caller owns the state and can read the results afterwards.
    std::vector<std::string> run(Host &host, const ig::ImageStepInput &in, ig::ImageStepState &state) {
        state.chunks = &chunks;
        state.metadata = &metadata;
        ig::DocumentImageStep step(host);
        LogCapture log;
        step.run(in, state);
        return log.lines();
    }
};

Value record(const char *description, const char *text = "") {
    return Value::object({{"description", description}, {"text_content", text}});
}

TEST_F(DocumentImageStep, DescriptionsPerPageWithFigureNumbers) {
    Host host;
    host.names = {"a_page_1_1.jpg", "a_page_1_2.jpg", "a_page_2_1.png", "a_page_2_2.png"};
    // One record per image in order: a description, no record, text without a description, and a
    // record with both blank.
    host.records = {record("차트"), std::nullopt, record("", "표 텍스트"), record("", "")};
    chunks = {Value("text")};
    ig::ImageStepState state;
    auto lines = run(host, input((root / "a.pdf").string()), state);
    ASSERT_EQ(state.page_image_descriptions.size(), 2u);
    EXPECT_EQ(state.page_image_descriptions[0].first, 1);
    // The second image of page 1 had no record and adds nothing, so a single entry remains.
    EXPECT_EQ(state.page_image_descriptions[0].second, (std::vector<std::string>{"\n\n**그림 1**\n 차트"}));
    // A blank record, unlike a missing one, still adds an empty entry. Text without a description
    // gets its own heading and no figure label.
    EXPECT_EQ(state.page_image_descriptions[1].second, (std::vector<std::string>{"\n이미지의 텍스트:\n표 텍스트", ""}));
    EXPECT_EQ(host.current.size(), 4u);
    EXPECT_EQ(host.extractor_calls, (std::vector<std::string>{"extract_images_from_pdf"}));
    EXPECT_TRUE(has_line(lines, "이미지 임베딩 + AI설명 모두 처리 (RAG 모드: normal)"));
    EXPECT_TRUE(has_line(lines, "이미지 추출 완료: 4개 ("));
    EXPECT_TRUE(has_line(lines, "  페이지 2: 2개 이미지"));
    // The document already had a text chunk, so no fallback chunks are added.
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(fs::exists(root / ".extracts" / "a" / "a_page_1_1.jpg"));
}

TEST_F(DocumentImageStep, ModeLinesAndConditions) {
    struct Case {
        const char *name;
        const char *path;
        bool embeddings, text_only, enable, skip;
        const char *line;
        bool extracted;
    };
    // Extraction needs images enabled, no skip flag, a known lower-case ending and at least one
    // use for the images. Text-only mode drops the descriptions, so together with embeddings off
    // nothing is left to do, as in the "neither" row.
    const std::vector<Case> cases = {
        {"both", "d.docx", true, false, true, false, "이미지 임베딩 + AI설명 모두 처리", true},
        {"embeddings only", "d.pptx", true, true, true, false, "이미지 임베딩만 처리 (process_text_only=True)", true},
        {"descriptions only", "d.xlsx", false, false, true, false,
         "이미지 AI설명만 처리 (generate_image_embeddings=False)", true},
        {"neither", "d.pdf", false, true, true, false, "이미지 처리 조건 미충족 또는 비활성화", false},
        {"images off", "d.hwp", true, false, false, false, "이미지 처리 조건 미충족 또는 비활성화", false},
        {"skipped", "d.hwpx", true, false, true, true, "이미지 처리 조건 미충족 또는 비활성화", false},
        {"upper-case ending", "d.PDF", true, false, true, false, "이미지 처리 조건 미충족 또는 비활성화", false},
        {"other kind", "d.txt", true, false, true, false, "이미지 처리 조건 미충족 또는 비활성화", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.names = {"d_page_1_1.jpg"};
        auto in = input((root / c.path).string());
        in.generate_image_embeddings = c.embeddings;
        in.text_only = c.text_only;
        in.enable_images = c.enable;
        in.skip_image_processing = c.skip;
        chunks = {Value("t")};
        ig::ImageStepState state;
        auto lines = run(host, in, state);
        EXPECT_TRUE(has_line(lines, c.line));
        EXPECT_EQ(host.extractor_calls.size(), c.extracted ? 1u : 0u);
        EXPECT_EQ(fs::exists(root / ".extracts"), c.extracted);
        // All cases share one root, so a folder left by this case would spoil the existence check
        // of the next.
        fs::remove_all(root / ".extracts");
    }
}

TEST_F(DocumentImageStep, ImageOnlyPdfGetsFallbackChunks) {
    Host host;
    // Page 5 comes first on purpose: records follow extraction order, so 다섯 belongs to page 5 and
    // 둘 to page 2, while the chunks are expected in page order.
    host.names = {"s_page_5_1.jpg", "s_page_2_1.jpg", "s_page_2_2.jpg"};
    host.records = {record("다섯"), record("둘"), record("", "")};
    ig::ImageStepState state;
    run(host, input((root / "s.pdf").string()), state);
    ASSERT_FALSE(state.early_result);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]["page"], 2);
    // The blank record of the second image on page 2 leaves no trace, and the line breaks that
    // lead a description are gone.
    EXPECT_EQ(chunks[0]["text"], "**그림 2**\n 둘");
    // The total is the highest page number seen, 5, not the three images or the two pages that
    // have them.
    EXPECT_EQ(chunks[0]["total_pages"], 5);
    EXPECT_EQ(chunks[1]["page"], 5);
    EXPECT_EQ(chunks[1]["metadata"],
              Value::object({{"extraction_method", "image_only_pdf"}, {"has_images", true}, {"image_only", true}}));
    EXPECT_EQ(metadata, Value::object({{"page_number", 1}, {"total_pages", 5}}));
}

// With no text chunks and only blank descriptions there is nothing to build a fallback chunk from,
// so the step sets an early error result for the caller to return.
TEST_F(DocumentImageStep, BlankDescriptionsEndWithSplittingFailure) {
    Host host;
    host.names = {"s_page_1_1.jpg"};
    host.records = {record("", "")};
    // Replaces the extracted text with an empty chunk set, the case the log line about non-string
    // content reports.
    extracted = docmill::extract::ChunkSetResult{};
    ig::ImageStepState state;
    auto lines = run(host, input((root / "s.pdf").string()), state);
    ASSERT_TRUE(state.early_result);
    EXPECT_EQ(*state.early_result, Value::object({{"status", "error"},
                                                  {"message", "Text splitting failed"},
                                                  {"file_path", (root / "s.pdf").string()},
                                                  {"user_id", "u1"}}));
    EXPECT_TRUE(has_line(lines, "non-string content"));
}

// A failed extraction takes back only what it wrote: the images of a sibling
// document sharing the folder and files that were there before stay.
TEST_F(DocumentImageStep, FailedExtractionRemovesOnlyItsOwnFiles) {
    const fs::path shared = root / ".extracts" / "a";
    write_file(shared / "a_img_1.png", "docx image");
    write_file(shared / "graph.json", "artifact");
    write_file(shared / "a_page_1_1.jpg", "older");
    fs::create_directories(root / "outside");
    write_file(root / "outside" / "keep.txt");
    Host host;
    host.names = {"a_page_1_1.jpg", "a_page_2_1.jpg", "nested/deep_page_3_1.jpg"};
    // Equal to the number of names, so all three files, the nested one included, are written
    // before the error.
    host.fail_after = 3;
    ig::ImageStepState state;
    chunks = {Value("t")};
    // The extraction error does not escape the step: it is logged, and run() returns normally.
    auto lines = run(host, input((root / "a.pdf").string()), state);
    EXPECT_TRUE(has_line(lines, "이미지 추출 실패: broken image stream"));
    EXPECT_TRUE(fs::exists(shared / "a_img_1.png"));
    EXPECT_TRUE(fs::exists(shared / "graph.json"));
    EXPECT_FALSE(fs::exists(shared / "a_page_1_1.jpg"));  // rewritten by this run
    EXPECT_FALSE(fs::exists(shared / "a_page_2_1.jpg"));
    // The subfolder existed only because this run wrote into it, so it goes along with its file.
    EXPECT_FALSE(fs::exists(shared / "nested"));
    EXPECT_TRUE(state.page_image_descriptions.empty());

    // A link written by the run is removed, not followed.
    fs::remove_all(root / ".extracts");
    struct LinkHost : Host {
        fs::path target;
        std::vector<std::string> extract_images(const std::string &, const std::string &,
                                                const std::string &dir) override {
            fs::create_directory_symlink(target, fs::path(dir) / "link");
            throw common::RuntimeError("fail");
        }
    } link_host;
    link_host.target = root / "outside";
    run(link_host, input((root / "a.pdf").string()), state);
    EXPECT_TRUE(fs::exists(root / "outside" / "keep.txt"));
    // Here the whole folder was made by the run, so it is removed too, unlike the shared one
    // above.
    EXPECT_FALSE(fs::exists(root / ".extracts" / "a"));
}

// Nothing extracted: the folders this run made are not left behind empty;
// folders that were there stay.
TEST_F(DocumentImageStep, NoImagesLeavesNoNewEmptyFolder) {
    Host host;
    ig::ImageStepState state;
    chunks = {Value("t")};
    run(host, input((root / "plain.docx").string()), state);
    EXPECT_FALSE(fs::exists(root / ".extracts"));
    fs::create_directories(root / ".extracts" / "other");
    run(host, input((root / "plain.docx").string()), state);
    EXPECT_TRUE(fs::exists(root / ".extracts" / "other"));
    EXPECT_FALSE(fs::exists(root / ".extracts" / "plain"));
    fs::create_directories(root / ".extracts" / "plain");
    run(host, input((root / "plain.docx").string()), state);
    EXPECT_TRUE(fs::exists(root / ".extracts" / "plain"));
}

// Both .extracts and the document's folder are new here, so after the failure neither may remain
// once the one written image is removed.
TEST_F(DocumentImageStep, FailedExtractionRemovesAFolderItMadeAlone) {
    Host host;
    host.names = {"b_page_1_1.jpg"};
    host.fail_after = 1;
    ig::ImageStepState state;
    chunks = {Value("t")};
    run(host, input((root / "b.docx").string()), state);
    EXPECT_FALSE(fs::exists(root / ".extracts"));
}

}  // namespace
