/*
 * Checks the removal of PDFs converted from office or HWP sources, and the naming of images taken
 * from an OCR result. Cleanup decides by the source name whether the PDF may go, deletes the file,
 * then passes a Redis key to a remover callback; a stop at one step leaves the later ones undone.
 * The cleanup tests work on real files in a scratch folder and read the outcome from the disk, the
 * recorded keys and the captured log.
 */
#include "plugins/rag/docmill/processor/ocr/converted_pdf_cleanup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/ocr/ocr_marker.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

using docmill::ocr::CleanupPlace;
using docmill_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Owns a folder for the length of one test and removes it with its contents, also when a failed
// ASSERT leaves the test early.
struct Scratch {
    fs::path dir;
    Scratch() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
        char tmpl[] = "/tmp/cleanup-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string pdf(const std::string &name) {
        const fs::path p = dir / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed out.
        std::ofstream(p) << "%PDF-1.4";
        return p.string();
    }
};

}  // namespace

TEST(ConvertedPdfCleanup, OnlyOfficeAndHwpSourcesLetThePdfGo) {
    struct Case {
        const char *name;
        bool removable;
    };
    // The last extension decides, in upper or lower case. own.pdf is refused since the PDF is then
    // the source itself, and .docx since a leading dot makes it a name without an extension.
    const std::vector<Case> cases = {{"a.docx", true},      {"REPORT.DOCX", true}, {"report.tar.docx", true},
                                     {"plan.hwpx", true},   {"x.xls", true},       {"own.pdf", false},
                                     {"report.odt", false}, {".docx", false},      {"noext", false}};
    for (const auto &c : cases) EXPECT_EQ(docmill::ocr::removable_source(c.name), c.removable) << c.name;
}

TEST(ConvertedPdfCleanup, KeysAndLinesPerPlace) {
    Scratch s;
    std::vector<std::string> keys;
    auto remover = [&](const std::string &key) { keys.push_back(key); };
    const std::string vision = s.pdf("a.pdf");
    const std::string ocr = s.pdf("b.pdf");
    LogCapture log;
    docmill::ocr::cleanup_converted_pdf(vision, "a.docx", CleanupPlace::VISION_SUCCESS, remover);
    docmill::ocr::cleanup_converted_pdf(ocr, "b.HWP", CleanupPlace::OCR_FAILURE, remover);
    EXPECT_FALSE(fs::exists(vision));
    EXPECT_FALSE(fs::exists(ocr));
    // The vision key holds the bare file name, the OCR key the whole path.
    EXPECT_EQ(keys, (std::vector<std::string>{"temp_pdf_processing:a.pdf", "paddleocr_processing:" + ocr}));
    // The word WARNING is part of the message, while the level of these lines is info.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "INFO: 🗑️ [마커] Intelligence 모드 PDF 변환 파일 삭제: " + vision,
                  "INFO: 🗑️ [마커] Redis 임시 PDF 키 제거됨: temp_pdf_processing:a.pdf",
                  "INFO: WARNING: 🗑️ [마커] PaddleOCR 실패로 인한 PDF 변환 파일 정리: " + ocr,
                  "INFO: 🗑️ [마커] Redis PaddleOCR 마커 제거됨: paddleocr_processing:" + ocr}));
}

TEST(ConvertedPdfCleanup, OwnPdfKeptAndFailuresOnlyLogged) {
    Scratch s;
    std::vector<std::string> keys;
    auto remover = [&](const std::string &key) {
        // Recorded before the throw, so a call that fails still shows in keys.
        keys.push_back(key);
        throw common::Error("Connection refused");
    };
    const std::string own = s.pdf("own.pdf");
    const std::string converted = s.pdf("c.pdf");
    LogCapture log;
    // No place may delete a PDF that is its own source. These five calls log nothing either, as
    // the count of three lines further down shows.
    for (auto place : {CleanupPlace::VISION_SUCCESS, CleanupPlace::VISION_FAILURE, CleanupPlace::OCR_SUCCESS,
                       CleanupPlace::OCR_FAILURE, CleanupPlace::OCR_ERROR})
        docmill::ocr::cleanup_converted_pdf(own, "own.pdf", place, remover);
    EXPECT_TRUE(fs::exists(own));
    // The error place removes the PDF and touches no key; a missing file is no error.
    docmill::ocr::cleanup_converted_pdf(converted, "c.pptx", CleanupPlace::OCR_ERROR, remover);
    docmill::ocr::cleanup_converted_pdf(converted, "c.pptx", CleanupPlace::OCR_SUCCESS, remover);
    docmill::ocr::cleanup_converted_pdf("", "c.pptx", CleanupPlace::OCR_SUCCESS, remover);
    EXPECT_FALSE(fs::exists(converted));
    EXPECT_TRUE(keys.empty());
    // A key that cannot be removed is logged at info; the PDF is gone already.
    const std::string last = s.pdf("d.pdf");
    docmill::ocr::cleanup_converted_pdf(last, "d.xlsx", CleanupPlace::OCR_SUCCESS, remover);
    EXPECT_FALSE(fs::exists(last));
    const auto lines = log.lines();
    // One line comes from the error place and two from d.pdf. ASSERT stops the test before the
    // indexing below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "INFO: WARNING: 🗑️ [마커] PaddleOCR 오류로 인한 PDF 변환 파일 정리: " + converted);
    EXPECT_EQ(lines[2], "INFO: [마커] Redis PaddleOCR 마커 제거 실패: Connection refused");
}

TEST(ConvertedPdfCleanup, RemovalFailureIsAWarning) {
    Scratch s;
    const fs::path folder = s.dir / "e.pdf";
    fs::create_directory(folder);  // a folder cannot be unlinked
    LogCapture log;
    // The key must stay while the PDF does, so the remover fails the test if it is reached.
    docmill::ocr::cleanup_converted_pdf(folder.string(), "e.doc", CleanupPlace::OCR_SUCCESS,
                                        [](const std::string &) { FAIL() << "no key after a failed removal"; });
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests only the start of the line. 21 is the Linux error number for a
    // directory.
    EXPECT_EQ(lines[1].rfind("INFO: WARNING: ⚠️ [마커] PDF 변환 파일 정리 중 오류: [Errno 21] ", 0), 0u)
        << lines[1];
}

TEST(OcrMarkerImages, NamesAndRejectedNames) {
    using docmill::ocr::marker_image_name;
    // The piece after the last underscore names the image, so the box path gives 40.jpg; without
    // an underscore the whole file name is used. The added extension follows the start of the
    // data: /9j/ gives jpeg, the other starts tried here give png.
    EXPECT_EQ(marker_image_name("report", 3, "imgs/img_in_image_box_10_20_30_40.jpg", "/9j/AAAA"),
              "report_page_3_40.jpg.jpeg");
    EXPECT_EQ(marker_image_name("report", "12", "chart.png", "iVBORw0KGgo"), "report_page_12_chart.png.png");
    // The backslash lies before the last underscore and is dropped with that part, which leaves
    // two dots.
    EXPECT_EQ(marker_image_name("r", 1, "a\\b_..", "R0lG"), "r_page_1_...png");
    // The page becomes part of a file name, so a fraction, a path, an empty or null value and a
    // digit outside ASCII are refused.
    for (const common::Value &page : {common::Value(2.5), common::Value("3/../../y"), common::Value(""),
                                      common::Value(nullptr), common::Value("٣")})
        EXPECT_THROW(marker_image_name("r", page, "imgs/x_1.png", "AAAA"), common::ValueError) << page.dump();
    EXPECT_THROW(marker_image_name("r", 1, "imgs/x_a\\b.png", "AAAA"), common::ValueError);
    const std::vector<std::pair<std::string, std::string>> mapping = {{"imgs/p_1.jpg", "r_page_1_1.jpg.jpeg"}};
    // The whole src value must match, in either kind of quotes, so other/p_1.jpg stays although it
    // ends the same.
    EXPECT_EQ(docmill::ocr::rewrite_marker_references(
                  "<img src=\"imgs/p_1.jpg\"><img src='imgs/p_1.jpg'><img src=\"other/p_1.jpg\">", mapping),
              "<img src=\"r_page_1_1.jpg.jpeg\"><img src='r_page_1_1.jpg.jpeg'><img src=\"other/p_1.jpg\">");
}
