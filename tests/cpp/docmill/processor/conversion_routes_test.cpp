/*
 * Runs the PDF conversion routes against a scripted converter and an in-memory host, so retries,
 * pauses, removal of the PDF and the hand-off through Redis are checked without LibreOffice, a
 * Redis server or real waiting. A test sets the Context and the converter's steps, calls a route
 * with the one host in both host roles, then compares what the host recorded. An empty outcome
 * means that the route did not take the file. The converter needs its folder set before the first
 * conversion.
 */
#include "plugins/rag/docmill/processor/extract/conversion_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "plugins/rag/docmill/processor/extract/hwp_chain.hpp"
#include "tests/cpp/docmill/processor/extract/fake_host.hpp"

using namespace extract_test;
namespace fs = std::filesystem;

namespace {

// One scripted conversion: what convert_to_pdf answers (writing `bytes` to the
// PDF first when set), or the error it raises.
struct Step {
    // The defaults describe a usable conversion. An empty string in bytes writes a PDF of zero
    // bytes, which is a different case from nullopt.
    bool success = true;
    std::optional<std::string> bytes = "%PDF-1.4";  // nullopt: no file written
    // The error is thrown before the write, so bytes has no effect on a raising step.
    bool raises = false;
    // Answers without a path even when a PDF of this or an earlier step lies in the folder.
    bool no_path = false;
};

class ScriptedConverter : public ConverterHandle {
  public:
    std::vector<Step> steps;
    // Not owned: points at the call list of the ConvHost that made this converter, so the order of
    // calls across host and converter can be read from one list. It is unset until that
    // constructor runs.
    std::vector<std::string> *calls;
    fs::path folder;
    size_t next = 0;

    void kill_existing_processes() override { calls->push_back("kill"); }
    ConversionAnswer convert_to_pdf(const std::string &path, int64_t timeout) override {
        calls->push_back("convert(" + path + ", " + std::to_string(timeout) + ")");
        // Without a script each call succeeds. With one, calls past its end fail and write no
        // file, so a loop that tries too often never reads out of range.
        Step s = steps.empty() ? Step{} : next < steps.size() ? steps[next] : Step{false, std::nullopt};
        // Counted before a possible throw, so next is the number of calls, raising ones included.
        ++next;
        if (s.raises) throw common::RuntimeError("converter broke");
        // The name is the same for each attempt: a later write replaces the earlier PDF, and a
        // step that writes nothing leaves the earlier one in place.
        std::string pdf = (folder / "out.pdf").string();
        if (s.bytes) std::ofstream(pdf) << *s.bytes;
        if (s.no_path) return {s.success, std::nullopt};
        return {s.success, pdf};
    }
};

// One object fills all host parameters of the routes, so log lines, calls, pauses and Redis writes
// land in one place and can be compared after the call.
class ConvHost : public FakeHost, public HwpHost, public ConversionHost {
  public:
    std::shared_ptr<ScriptedConverter> converter = std::make_shared<ScriptedConverter>();
    bool has_converter = true;
    std::vector<int> sleeps;
    std::vector<std::string> redis;  // "key|ttl|value"
    bool redis_down = false;
    std::map<std::string, int> counters;

    ConvHost() { converter->calls = &calls; }

    std::shared_ptr<ConverterHandle> libreoffice_manager(bool force_init) override {
        calls.push_back(force_init ? "get_libreoffice_manager(force_init=True)" : "get_libreoffice_manager()");
        return has_converter ? converter : nullptr;
    }
    // Returns at once; the list keeps the length and the order of the pauses.
    void sleep_seconds(int s) override { sleeps.push_back(s); }
    // A quarter has an exact binary form, so the time prints as 1700000000.25 in the expected
    // record.
    double now() override { return 1700000000.25; }
    void redis_setex(const std::string &key, int seconds, const std::string &value) override {
        // Throws before recording, so redis stays empty when the server is down.
        if (redis_down) throw common::OSError("Error 111 connecting to 127.0.0.1:6379. Connection refused.");
        redis.push_back(key + "|" + std::to_string(seconds) + "|" + value);
    }
    void debug(const std::string &m) override { log.push_back("DEBUG: " + m); }

    // HwpHost: only the counters matter here.
    std::string utils_file() override { return "/host/utils.py"; }
    std::string python_path_head() override { return "[]"; }
    std::optional<Value> venv_path_setting() override { return std::nullopt; }
    std::string clean_hwp_text(const std::string &t) override { return t; }
    HwpFunctionText extract_from_hwp_hwp2txt(const std::string &) override { return {}; }
    std::optional<std::string> extract_from_hwp_hwp2html(const std::string &) override { return std::nullopt; }
    void count(const std::string &c) override { counters[c]++; }
    Value hwp_stats() override { return Value::object(); }
};

class ConversionRoutesTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in the buffer, so templ must be a writable string.
        // plan.docx below is only a name and is not created.
        std::string templ = (fs::temp_directory_path() / "routes-test-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
        host.converter->folder = dir;
        ctx.file_path = (dir / "plan.docx").string();
        ctx.normalized_path = ctx.file_path;
        ctx.ext = ".docx";
        ctx.file_size = 1000;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    ConvHost host;
    Context ctx;
};

TEST(ConversionTimeout, FloorAndRate) {
    // The rate is 15 seconds per MiB, cut to whole seconds, with a floor of 120: 8.5 MiB give
    // 127.5 and so 127. The third row sits just under a step: 69905 bytes over 8 MiB fall short of
    // one more second, and one byte more would give 121 at that rate.
    const std::pair<int64_t, int64_t> table[] = {{0, 120},        {8388608, 120},   {8388608 + 69905, 120},
                                                 {8912896, 127},  {9437184, 135},   {10485760, 150},
                                                 {20971520, 300}, {104857600, 1500}};
    for (auto [size, timeout] : table) EXPECT_EQ(conversion_timeout(size), timeout) << size;
}

TEST(HandoffRecord, JsonAsPythonWritesIt) {
    // The comparison is on text, so the member order, the blank after each colon and comma, the
    // escaped Korean letters and the 1.0 of a whole time are all fixed.
    EXPECT_EQ(handoff_record("보고서.hwp", "docs/보고서.hwp", "intelligence", 1700000000.25),
              R"({"original_filename": "\ubcf4\uace0\uc11c.hwp", "source_file": "docs/\ubcf4\uace0\uc11c.hwp", )"
              R"("rag_mode": "intelligence", "timestamp": 1700000000.25})");
    EXPECT_EQ(handoff_record("a", "b", "ocr", 1.0),
              R"({"original_filename": "a", "source_file": "b", "rag_mode": "ocr", "timestamp": 1.0})");
}

TEST_F(ConversionRoutesTest, ForcedConversionReadsPagesAndRemovesPdf) {
    // Replaces the page reader, so the fake PDF needs no readable content. The four pages returned
    // here appear as the count in the log line.
    host.pdf_documents = [](const std::string &, const std::string &, bool) {
        return PdfPages{host_value(Value::array({1, 2, 3, 4})), 4};
    };
    ctx.file_size = 8912896;  // 8.5 MiB
    RouteOutcome r = forced_pdf_conversion_route(ctx, host, host);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<PageDocumentsResult>(*r));
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_EQ(host.log, (std::vector<std::string>{
                            "INFO: FORCE_PDF_CONVERSION 설정이 활성화됨 - .docx 파일을 PDF로 변환을 시도합니다.",
                            "INFO: PDF 변환 시도 1/3 - timeout: 127s", "INFO: Using PDF backend: pymupdf",
                            "INFO: PDF 변환 성공 - 4개 페이지 문서 추출됨",
                            "INFO: 임시 PDF 파일 삭제됨: " + (dir / "out.pdf").string()}));
    EXPECT_TRUE(host.sleeps.empty());
}

TEST_F(ConversionRoutesTest, ForcedConversionSkipsTextTypes) {
    ctx.ext = ".md";
    EXPECT_FALSE(forced_pdf_conversion_route(ctx, host, host));
    EXPECT_EQ(host.log, std::vector<std::string>{
                            "INFO: force_pdf_conversion이 활성화되었지만 .md 파일은 PDF 변환에서 제외됩니다."});
    // Not even the manager was asked for: the extension is tested before a converter is obtained.
    EXPECT_TRUE(host.calls.empty());
}

// The pauses of the two attempt loops, by what the attempts do.
TEST_F(ConversionRoutesTest, RetryPausesThroughTheSleepSeam) {
    struct Case {
        const char *name;
        bool hwp;
        std::vector<Step> steps;
        std::vector<int> sleeps;
        int kills;
    };
    const Step fails{false, std::nullopt};
    const Step raises{true, std::nullopt, true};
    // Each retry kills the running processes once and pauses, 2 seconds in the forced loop and 3
    // in the HWP loop. An error adds a pause before that, except on the last attempt: 3 then 6
    // seconds, or 5 then 10. Three forced errors thus give 3, 2, 6, 2. The added pause grows with
    // the errors so far and not with the attempt number: when attempt 1 only fails, the error in
    // attempt 2 still waits 3.
    const Case cases[] = {
        {"forced, three failures", false, {fails, fails, fails}, {2, 2}, 2},
        {"forced, three errors", false, {raises, raises, raises}, {3, 2, 6, 2}, 2},
        {"forced, failure then error", false, {fails, raises, fails}, {2, 3, 2}, 2},
        {"hwp, three failures", true, {fails, fails, fails}, {3, 3}, 2},
        {"hwp, three errors", true, {raises, raises, raises}, {5, 3, 10, 3}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new host per case, as pauses, calls and the converter's position in its script would
        // otherwise carry over.
        ConvHost h;
        h.converter->folder = dir;
        h.converter->steps = c.steps;
        RouteOutcome r = c.hwp ? hwp_pdf_fallback(ctx, h, h) : forced_pdf_conversion_route(ctx, h, h);
        EXPECT_FALSE(r);
        EXPECT_EQ(h.sleeps, c.sleeps);
        EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "kill"), c.kills);
        const std::string last = c.hwp ? "INFO: All 3 PDF conversion attempts failed"
                                       : "INFO: 모든 PDF 변환 시도 실패 - 원본 방식으로 처리를 계속합니다.";
        EXPECT_EQ(h.log.back(), last);
    }
}

TEST_F(ConversionRoutesTest, EmptyPdfRemovedNonEmptyFailedPdfKept) {
    // Attempt 1 leaves a PDF of 0 bytes, which is deleted. Attempt 2 reports failure but leaves 12
    // bytes, and that file is kept. Attempt 3 gives no path, so no size line follows although the
    // PDF of attempt 2 is still there.
    host.converter->steps = {Step{true, ""}, Step{false, "%PDF partial"}, Step{false, std::nullopt, false, true}};
    EXPECT_FALSE(hwp_pdf_fallback(ctx, host, host));
    std::vector<std::string> expected = {"INFO: PDF conversion attempt 1/3 - timeout: 120s",
                                         "INFO: PDF conversion attempt 1 failed or produced invalid output",
                                         "INFO: Generated PDF size: 0 bytes",
                                         "INFO: Removed empty PDF file",
                                         "INFO: PDF conversion attempt 2/3 - timeout: 120s",
                                         "INFO: Cleaning up LibreOffice processes before retry...",
                                         "INFO: PDF conversion attempt 2 failed or produced invalid output",
                                         "INFO: Generated PDF size: 12 bytes",
                                         "INFO: PDF conversion attempt 3/3 - timeout: 120s",
                                         "INFO: Cleaning up LibreOffice processes before retry...",
                                         "INFO: PDF conversion attempt 3 failed or produced invalid output",
                                         "INFO: All 3 PDF conversion attempts failed"};
    EXPECT_EQ(host.log, expected);
    EXPECT_TRUE(fs::exists(dir / "out.pdf")) << "a PDF outside the converter's folders is left as the caller had it";
}

TEST_F(ConversionRoutesTest, HwpFallbackCountsSuccessAndShortTextEndsTheLoop) {
    // Blanks at the ends do not count: this text has 10 characters after trimming and is refused,
    // while the 11 of the second host are accepted. Accepted text comes back untrimmed, hence the
    // logged length of 13.
    host.pdf_text = [](const std::string &, const std::string &) {
        return HostText{std::string("  0123456789  "), nullptr};
    };
    EXPECT_FALSE(hwp_pdf_fallback(ctx, host, host));
    EXPECT_EQ(host.log.back(), "INFO: Temporary PDF file removed: " + (dir / "out.pdf").string());
    EXPECT_EQ(host.converter->next, 1u) << "a usable conversion is never retried";
    // A converted PDF whose text is too short does not count as a success.
    EXPECT_EQ(host.counters["pdf_conversion_success"], 0);

    ConvHost h2;
    h2.converter->folder = dir;
    h2.pdf_text = [](const std::string &, const std::string &) {
        return HostText{std::string(" 01234567890 "), nullptr};
    };
    RouteOutcome r = hwp_pdf_fallback(ctx, h2, h2);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), " 01234567890 ");
    EXPECT_EQ(h2.counters["pdf_conversion_success"], 1);
    EXPECT_TRUE(std::find(h2.log.begin(), h2.log.end(),
                          "INFO: Successfully extracted text from PDF conversion (length: 13)") != h2.log.end());
}

TEST_F(ConversionRoutesTest, OfficeHandoffInIntelligenceMode) {
    // Only the last extension is replaced, whatever its case: the first two keys below hold Q3
    // Plan.final.pdf.
    ctx.file_path = (dir / "Q3 Plan.final.PPTX").string();
    ctx.ext = ".pptx";
    ctx.file_size = 10485760;
    ctx.settings.given = true;
    ctx.settings.rag_mode = Value("intelligence");
    RouteOutcome r = office_handoff_route(ctx, host, host);
    ASSERT_TRUE(r);
    auto *m = std::get_if<HandoffMarker>(&*r);
    ASSERT_TRUE(m);
    const std::string pdf = (dir / "out.pdf").string();
    EXPECT_EQ(m->processor, HandoffMarker::Processor::DURIVOV);
    EXPECT_EQ(m->file_path, pdf);
    EXPECT_EQ(m->original_filename, "Q3 Plan.final.PPTX");
    // The first two keys carry the PDF name derived from the source and the matching LibreOffice
    // lock name, for 300 seconds. The third carries the full path of the converted PDF and holds
    // the record for 600 seconds.
    EXPECT_EQ(host.redis, (std::vector<std::string>{
                              "temp_pdf_processing:Q3 Plan.final.pdf|300|intelligence_mode",
                              "temp_pdf_processing:.~lock.Q3 Plan.final.pdf#|300|intelligence_mode",
                              "durivov_processing:" + pdf + "|600|" +
                                  handoff_record("Q3 Plan.final.PPTX", ctx.file_path, "intelligence", 1700000000.25)}));
    EXPECT_TRUE(std::find(host.calls.begin(), host.calls.end(), "convert(" + ctx.file_path + ", 150)") !=
                host.calls.end());
    EXPECT_TRUE(fs::exists(pdf)) << "the handed-off PDF stays for the page processor";
}

TEST_F(ConversionRoutesTest, HandoffWithRedisDownStillReturnsTheMarker) {
    ctx.settings.given = true;
    ctx.settings.rag_mode = Value("ocr");
    ctx.ext = ".hwp";
    // The marker is the route's result and the Redis keys only go beside it, so a refused
    // connection becomes a warning with the error's text.
    host.redis_down = true;
    RouteOutcome r = hwp_handoff(ctx, host, host);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<HandoffMarker>(*r).processor, HandoffMarker::Processor::PADDLEOCR);
    EXPECT_TRUE(
        std::find(host.log.begin(), host.log.end(),
                  "WARNING: PaddleOCR 마커 설정 실패: Error 111 connecting to 127.0.0.1:6379. Connection refused.") !=
        host.log.end());
}

TEST_F(ConversionRoutesTest, HandoffFallsBackWithoutConverterOrOutput) {
    struct Case {
        const char *mode;
        bool converter;
        Step step;
        std::string warning;
    };
    const Case cases[] = {
        {"intelligence", false, Step{},
         "WARNING: LibreOfficeManager 초기화 실패 - intelligence 모드에서 HWP를 Durivov로 처리할 수 없음"},
        {"ocr", true, Step{true, ""}, "WARNING: HWP→PDF 변환 실패, 일반 텍스트 추출로 폴백"},
        {"Intelligence", true, Step{}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ConvHost h;
        h.converter->folder = dir;
        h.has_converter = c.converter;
        // Only the first attempt is scripted; a second one would fail without a file.
        h.converter->steps = {c.step};
        // A copy, so the mode and extension of one case do not reach the fixture or the next case.
        Context k = ctx;
        k.ext = ".hwpx";
        k.settings.given = true;
        k.settings.rag_mode = Value(c.mode);
        EXPECT_FALSE(hwp_handoff(k, h, h));
        if (c.warning.empty()) {
            EXPECT_TRUE(h.log.empty());
        } else {
            EXPECT_EQ(h.log.back(), c.warning);
        }
        EXPECT_TRUE(h.redis.empty());
    }
}

}  // namespace
