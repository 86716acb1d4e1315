/*
 * Runs the HWP extraction route against a host whose external steps are scripted, then compares
 * what the route did with what was expected. The fake host notes the extraction steps in one
 * shared call list and answers from replaceable fields, so a test sets the outcome of a step
 * first, calls the route, and then reads back the order of steps, the counters, the log and the
 * result. A table fixes the order of tool, function, converter and HTML; later tests fix log
 * wording and result shapes, and start a real shell script as the tool.
 */
#include "plugins/rag/docmill/processor/extract/hwp_chain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "fake_host.hpp"
#include "test_files.hpp"

using namespace extract_test;
namespace process = common::process;

namespace {

// Serves as both the general extraction host and the HWP host, so the route can be handed one
// object for both roles. Calls, log and counters therefore end up in the same place, and a test
// needs a new instance to start from empty records.
class FakeHwpHost : public FakeHost, public HwpHost {
  public:
    std::optional<Value> venv = Value("/venv");
    std::function<process::Result(const std::vector<std::string> &)> tool = [](const std::vector<std::string> &) {
        return process::Result{0, "tool text\n", ""};
    };
    // Sends run_hwp5txt to HwpHost's own implementation, which starts a process, instead of to the
    // scripted function above.
    bool use_real_tool = false;
    // A default-constructed result stands for a function that returned None; the route logs it as
    // "NoneType, length: 0".
    std::function<HwpFunctionText(const std::string &)> hwp2txt = [](const std::string &) { return HwpFunctionText{}; };
    std::optional<std::string> html;
    // The counters must be present from the start, because count() uses at(), which throws
    // std::out_of_range for a name that is not in the map.
    std::map<std::string, int64_t> stats = {{"total_processed", 0},
                                            {"hwp2txt_success", 0},
                                            {"pdf_conversion_success", 0},
                                            {"hwp2html_success", 0},
                                            {"failed", 0}};
    std::vector<std::string> tool_argv;

    std::string utils_file() override { return "/host/utils.py"; }
    std::string python_path_head() override { return "['a', 'b', 'c']"; }
    std::optional<Value> venv_path_setting() override { return venv; }
    std::string clean_hwp_text(const std::string &text) override {
        calls.push_back("clean");
        return std::string(common::text::strip(text));
    }
    HwpFunctionText extract_from_hwp_hwp2txt(const std::string &path) override {
        calls.push_back("hwp2txt");
        return hwp2txt(path);
    }
    std::optional<std::string> extract_from_hwp_hwp2html(const std::string &) override {
        calls.push_back("hwp2html");
        return html;
    }
    void count(const std::string &counter) override { ++stats.at(counter); }
    Value hwp_stats() override {
        Value v = Value::object();
        for (const char *k :
             {"total_processed", "hwp2txt_success", "pdf_conversion_success", "hwp2html_success", "failed"})
            v[k] = stats[k];
        return v;
    }
    // The name and arguments are recorded before the tool runs, so a tool that throws still leaves
    // its trace for the order and argument checks.
    process::Result run_hwp5txt(const std::vector<std::string> &argv) override {
        calls.push_back("hwp5txt");
        tool_argv = argv;
        return use_real_tool ? HwpHost::run_hwp5txt(argv) : tool(argv);
    }
    // Short enough for the sleeping script below to hit the limit quickly; the scripted tools do
    // not depend on it.
    std::chrono::milliseconds hwp5txt_timeout() override { return std::chrono::milliseconds(500); }

    // The route as module load installs it, behind the Host's seam.
    FakeHwpHost() {
        // The lambda holds this, so a copied host would still send its route calls to the original
        // object. Use instances in place rather than copying them.
        hwp_route = [this](const Context &ctx) { return docmill::extract::hwp_route()(ctx, *this); };
    }
};

Context hwp_context(const std::string &path, const std::string &ext = ".hwp") {
    Context ctx;
    ctx.file_path = path;
    ctx.ext = ext;
    return ctx;
}

// Picks the named steps out of the host's calls and keeps their order and repeats. A recorded call
// matches by its exact name or by the name followed by an opening parenthesis, so "split" would
// also find "split(.doc, page)" but not "splitter".
std::vector<std::string> calls_of(const FakeHwpHost &h, std::initializer_list<const char *> names) {
    std::vector<std::string> out;
    for (const auto &c : h.calls)
        for (const char *n : names)
            if (c == n || common::text::starts_with(c, std::string(n) + "(")) out.push_back(c);
    return out;
}

const std::string kStatsPrefix = "INFO: HWP Processing Stats - Total: ";

}  // namespace

TEST(HwpChain, OrderOfExtractors) {
    using Tool = std::function<process::Result(const std::vector<std::string> &)>;
    // The status and output are captured by value, so the returned function can outlive this call.
    // The "noise" on the error stream must not turn up in the expected text.
    auto exits = [](int status, std::string out) {
        return Tool([=](const std::vector<std::string> &) { return process::Result{status, out, "noise"}; });
    };
    // A generic parameter keeps the concrete exception type, so the route's handlers see a
    // NotFoundError or TimeoutError and not a sliced base class.
    auto throws = [](auto error) {
        return Tool([=](const std::vector<std::string> &) -> process::Result { throw error; });
    };
    // The third member is the length of the unstripped text: two spaces, 13 characters and two
    // spaces make 17.
    auto hwp2txt_text = [](const std::string &) { return HwpFunctionText{"str", "  from function  ", 17}; };
    struct Case {
        const char *what;
        Tool tool;
        std::function<HwpFunctionText(const std::string &)> hwp2txt;
        bool manager;
        std::optional<std::string> html;
        std::optional<std::string> text;  // nullopt: the route gives up or ends with no result
        std::vector<std::string> calls;
        // Counters expected to be 1. Those left out must be 0, apart from total_processed, which
        // is checked separately.
        std::map<std::string, int64_t> counted;
    };
    // Exit status 0 with output settles the matter, even if cleaning leaves nothing. A non-zero
    // status or no output moves on to hwp2txt, while an exception or undecodable output skips
    // hwp2txt and goes straight to the converter. HTML is measured after stripping and needs more
    // than 10 characters: "  0123456789  " has 14 characters but strips to 10 and is refused,
    // while the next case strips to 11 and passes.
    const Case cases[] = {
        {"tool prints text",
         exits(0, "  tool text\r\n"),
         nullptr,
         false,
         std::nullopt,
         "tool text",
         {"hwp5txt", "clean"},
         {{"hwp2txt_success", 1}}},
        {"tool text cleaned to nothing",
         exits(0, "   \n"),
         nullptr,
         false,
         std::nullopt,
         "",
         {"hwp5txt", "clean"},
         {{"hwp2txt_success", 1}}},
        {"tool exits 1 with text",
         exits(1, "ignored"),
         hwp2txt_text,
         false,
         std::nullopt,
         "from function",
         {"hwp5txt", "hwp2txt", "clean"},
         {{"hwp2txt_success", 1}}},
        {"tool prints nothing",
         exits(0, ""),
         hwp2txt_text,
         false,
         std::nullopt,
         "from function",
         {"hwp5txt", "hwp2txt", "clean"},
         {{"hwp2txt_success", 1}}},
        {"tool missing: function skipped, no converter",
         throws(common::NotFoundError("[Errno 2] gone")),
         hwp2txt_text,
         false,
         std::nullopt,
         std::nullopt,
         {"hwp5txt", "get_libreoffice_manager"},
         {}},
        {"tool times out",
         throws(common::TimeoutError("timed out")),
         hwp2txt_text,
         false,
         std::nullopt,
         std::nullopt,
         {"hwp5txt", "get_libreoffice_manager"},
         {}},
        {"tool prints invalid UTF-8",
         exits(0, "ok\xff"),
         hwp2txt_text,
         false,
         std::nullopt,
         std::nullopt,
         {"hwp5txt", "get_libreoffice_manager"},
         {}},
        {"both fail, no converter",
         exits(1, ""),
         nullptr,
         false,
         "plenty of html text",
         std::nullopt,
         {"hwp5txt", "hwp2txt", "get_libreoffice_manager"},
         {}},
        {"html of 10 characters is rejected",
         exits(1, ""),
         nullptr,
         true,
         "  0123456789  ",
         std::nullopt,
         {"hwp5txt", "hwp2txt", "get_libreoffice_manager", "hwp2html"},
         {{"failed", 1}}},
        {"html of 11 characters is accepted",
         exits(1, ""),
         nullptr,
         true,
         "  01234567890  ",
         std::nullopt,
         {"hwp5txt", "hwp2txt", "get_libreoffice_manager", "hwp2html", "clean"},
         {{"hwp2html_success", 1}}},
    };
    for (const auto &c : cases) {
        FakeHwpHost h;
        h.tool = c.tool;
        // A null entry keeps the host's default function. Assigning it would leave an empty
        // std::function, which throws std::bad_function_call when the route calls it.
        if (c.hwp2txt) h.hwp2txt = c.hwp2txt;
        h.manager = c.manager;
        h.html = c.html;
        RouteOutcome r = h.hwp(hwp_context("/docs/a.hwp"));
        EXPECT_EQ(calls_of(h, {"hwp5txt", "hwp2txt", "clean", "get_libreoffice_manager", "hwp2html"}), c.calls)
            << c.what;
        // The accepted HTML case also has no text here, since its result is not compared in this
        // test; its call list and counters still are.
        if (c.text) {
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(text_of(*r), *c.text) << c.what;
        }
        // The total goes up once per run, whichever step answers and even when the route gives up.
        for (const auto &[k, v] : h.stats)
            EXPECT_EQ(v, k == "total_processed" ? 1 : (c.counted.count(k) ? c.counted.at(k) : 0)) << c.what << " " << k;
        // The summary line is tied to the failure counter: giving up for lack of a converter
        // writes no summary and counts no failure.
        bool stats_line = std::any_of(h.log.begin(), h.log.end(),
                                      [](const std::string &l) { return common::text::starts_with(l, kStatsPrefix); });
        EXPECT_EQ(stats_line, c.counted.count("failed") == 1) << c.what;
        if (!c.manager && !c.text) EXPECT_FALSE(r) << c.what << ": the route must give up, not end extraction";
    }
}

TEST(HwpChain, LogLinesAndResultShapes) {
    FakeHwpHost h;
    h.tool = [](const std::vector<std::string> &) -> process::Result { throw common::NotFoundError("no tool"); };
    h.manager = true;
    h.venv = Value("");
    RouteOutcome r = h.hwp(hwp_context("/docs/a.hwp"));
    // A filled outcome that holds NoResult ends the extraction, whereas an empty outcome lets the
    // caller try its next step. With a manager present the route has run through its last step, so
    // it must end here.
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<NoResult>(*r));
    // The program is looked up under bin/ of the default folder, and the document path is passed
    // as the one separate argument after it.
    EXPECT_EQ(h.tool_argv,
              (std::vector<std::string>{common::paths::expanduser("~/.morvo_venv") + "/bin/hwp5txt", "/docs/a.hwp"}));
    EXPECT_TRUE(h.logged("WARNING: PYTHON_VENV_PATH not found in config, using default: " +
                         common::paths::expanduser("~/.morvo_venv")));
    EXPECT_TRUE(h.logged("INFO: hwp5txt method failed with exception: no tool"));
    EXPECT_TRUE(h.logged("INFO: HWP Processing Stats - Total: 1, hwp2txt: 0, PDF: 0, hwp2html: 0, Failed: 1"));
    EXPECT_FALSE(h.called("hwp2txt"));

    FakeHwpHost none;
    // A plain failing exit, unlike the exception above, does reach hwp2txt, whose empty answer
    // gives the two lines about None.
    none.tool = [](const std::vector<std::string> &) { return process::Result{2, "", ""}; };
    none.hwp(hwp_context("/docs/a.hwp"));
    EXPECT_TRUE(none.logged("INFO: hwp5txt returncode: 2"));
    EXPECT_TRUE(none.logged("INFO: extract_from_hwp_hwp2txt returned: NoneType, length: 0"));
    EXPECT_TRUE(none.logged("INFO: extract_from_hwp_hwp2txt returned None or empty string"));
    EXPECT_TRUE(none.logged("INFO: LibreOfficeManager not available, skipping PDF conversion..."));

    // Text accepted but no chunks: counted as an hwp2html success and a failure.
    FakeHwpHost empty;
    empty.tool = [](const std::vector<std::string> &) { return process::Result{1, "", ""}; };
    empty.manager = true;
    empty.html = "long enough html text";
    empty.splitter = [](const std::string &) { return std::vector<Value>{}; };
    r = empty.hwp(hwp_context("/docs/a.hwp"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<NoResult>(*r));
    EXPECT_EQ(empty.stats["hwp2html_success"], 1);
    EXPECT_EQ(empty.stats["failed"], 1);

    // hwp2html: a chunk set for the ordinary chunker, joined text for the semantic one.
    for (bool semantic : {false, true}) {
        FakeHwpHost s;
        s.tool = [](const std::vector<std::string> &) { return process::Result{1, "", ""}; };
        s.manager = true;
        s.html = "A\n\n   \n\nB and more";
        s.splitter = [](const std::string &) {
            return std::vector<Value>{Value{{"text", "A"}}, Value{{"text", ""}}, Value{{"page", 1}},
                                      Value{{"text", "B"}}};
        };
        Context ctx = hwp_context("/docs/a.hwpx", ".hwpx");
        ctx.semantic_chunker = semantic;
        RouteOutcome r2 = s.hwp(ctx);
        ASSERT_TRUE(r2);
        if (semantic) {
            EXPECT_EQ(text_of(*r2), "A\n\nB");
        } else {
            auto *set = std::get_if<ChunkSetResult>(&*r2);
            ASSERT_TRUE(set);
            EXPECT_EQ(set->chunks.size(), 4u);
            EXPECT_EQ(std::get<Value>(*set->meta), (Value{{"source_file_type", ".hwpx"}}));
        }
        EXPECT_TRUE(s.logged("INFO: Successfully extracted text using hwp2html (length: 18)"));
    }
}

TEST(HwpChain, RunsTheToolFromTheConfiguredFolder) {
    TempDir dir;
    std::filesystem::create_directories(dir.path("venv/bin"));
    struct Tool {
        const char *script;
        std::optional<std::string> text;
    };
    // The first script echoes its argument with a CRLF ending and writes to the error stream, so
    // the text must come back stripped and without "err". In the second, exec puts sleep in the
    // shell's own process, so ending that process ends the sleep too.
    const Tool tools[] = {
        {"#!/bin/sh\nprintf '%s\\r\\n' \"$1\"\necho err >&2\n", std::string()},  // text: the path it was given
        {"#!/bin/sh\nexec sleep 30\n", std::nullopt},                            // past the time-out
    };
    for (const auto &t : tools) {
        std::string program = dir.file("venv/bin/hwp5txt", t.script);
        ::chmod(program.c_str(), 0755);
        FakeHwpHost h;
        h.use_real_tool = true;
        h.venv = Value(dir.path("venv"));
        auto started = std::chrono::steady_clock::now();
        // Spaces, a semicolon and Korean letters in the path must reach the script as one
        // unchanged argument, which holds only if no shell splits the command line.
        RouteOutcome r = h.hwp(hwp_context("/docs/문서 ; rm -rf.hwp"));
        // The bound lies between the 500 ms limit and the 30 s sleep, so it fails if the route
        // waits for the script to finish.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (t.text) {
            ASSERT_TRUE(r);
            EXPECT_EQ(text_of(*r), "/docs/문서 ; rm -rf.hwp");
        } else {
            EXPECT_FALSE(r);
            EXPECT_TRUE(std::any_of(h.log.begin(), h.log.end(), [](const std::string &l) {
                return common::text::starts_with(l, "INFO: hwp5txt method failed with exception: ");
            }));
        }
    }
}
