// The renderers with fake `dot` and `mmdc` programs: lookup order, argument
// lists, outcomes by exit status and image, and time limits that end the
// program's whole process group.
#include "services/report/plancraft/visuals/renderers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/env.hpp"
#include "common/text.hpp"

namespace v = plancraft::visuals;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct FakeReport final : v::VisualReport {
    std::vector<std::pair<v::LogLevel, std::string>> lines;
    int traces = 0;
    void log(v::LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    void print_trace(const std::exception_ptr &) override { ++traces; }
    std::string system_message(const std::string &) override { return ""; }
    v::AnswerRef ask_model(const std::string &, const common::Value &, const std::string &) override { return {}; }
    v::DiagramFacts diagram_facts(const v::AnswerRef &) override { return {}; }
    bool has(v::LogLevel level, const std::string &start) const {
        for (const auto &[l, t] : lines)
            if (l == level && common::text::starts_with(t, start)) return true;
        return false;
    }
};

std::string read(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gone, or only a zombie waiting for its new parent to reap it.
bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_field, comm, state;
        if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class Renderers : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("renderers_test_" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_ / "bin");
        fs::create_directories(base_ / "fixed");
        saved_path_ = common::env::get_or("PATH", "");
        common::env::set("PATH", (base_ / "bin").string() + ":/usr/bin:/bin");
        settings_.mmdc_system_locations = {(base_ / "fixed" / "a").string(), (base_ / "fixed" / "b").string()};
    }
    void TearDown() override {
        common::env::set("PATH", saved_path_);
        fs::remove_all(base_);
    }
    // An executable script; `body` may use $ARGS_FILE.
    void program(const fs::path &path, const std::string &body) {
        std::ofstream(path) << "#!/bin/sh\nARGS_FILE=" << (base_ / "args").string() << "\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // A fake mmdc that records its arguments and writes the image after -o.
    void mmdc(const fs::path &path, const std::string &extra = "") {
        program(path, "printf '%s\\n' \"$0\" \"$@\" > \"$ARGS_FILE\"\n" + extra +
                          "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && echo png > \"$2\"; shift; done");
    }
    std::vector<std::string> args() { return common::text::split(common::text::rstrip(read(base_ / "args")), "\n"); }

    fs::path base_;
    std::string saved_path_;
    v::RendererSettings settings_;
};

}  // namespace

TEST_F(Renderers, MermaidLookupOrder) {
    FakeReport report;
    const std::string out = (base_ / "out" / "fig.png").string();
    // None anywhere: the not-installed line, no folder, no file.
    EXPECT_EQ(v::create_mermaid_diagram(report, "graph", out, "sequence", settings_), std::nullopt);
    EXPECT_TRUE(report.has(v::LogLevel::error, "mermaid-cli가 설치되지 않았습니다."));
    EXPECT_FALSE(fs::exists(base_ / "out"));

    // A fixed location that is a file, executable or not, is taken in order;
    // the deployment's location comes first.
    mmdc(base_ / "fixed" / "b");
    settings_.mmdc_location = (base_ / "deployment-mmdc").string();
    mmdc(settings_.mmdc_location);
    FakeReport second;
    EXPECT_EQ(v::create_mermaid_diagram(second, "graph", out, "sequence", settings_), out);
    EXPECT_EQ(args().at(0), settings_.mmdc_location);
    EXPECT_TRUE(second.has(v::LogLevel::debug, "mmdc 명령어를 다음 경로에서 찾음: " + settings_.mmdc_location));

    // The search path beats every fixed location, without a location line.
    mmdc(base_ / "bin" / "mmdc");
    FakeReport third;
    EXPECT_EQ(v::create_mermaid_diagram(third, "graph", out, "sequence", settings_), out);
    EXPECT_EQ(args().at(0), (base_ / "bin" / "mmdc").string());
    EXPECT_FALSE(third.has(v::LogLevel::debug, "mmdc 명령어를"));

    // A fixed location that is not executable is still taken; starting it fails.
    fs::remove(base_ / "bin" / "mmdc");
    settings_.mmdc_location.clear();
    std::ofstream(base_ / "fixed" / "a") << "not a program";
    FakeReport fourth;
    EXPECT_EQ(v::create_mermaid_diagram(fourth, "graph", out, "sequence", settings_), std::nullopt);
    EXPECT_TRUE(fourth.has(v::LogLevel::error, "Mermaid 다이어그램 생성 중 오류: "));
    EXPECT_EQ(fourth.traces, 1);
}

TEST_F(Renderers, MermaidArgumentsSourcesAndOutcomes) {
    mmdc(base_ / "bin" / "mmdc");
    struct Case {
        const char *type;
        std::vector<std::string> options;
    } cases[] = {{"flowchart", {"--width", "1200"}},
                 {"gantt", {"--width", "1200", "--height", "800"}},
                 {"sequence", {}},
                 {"Gantt", {}},
                 {"other", {}}};
    const std::string out = (base_ / "out.d" / "plan.final.png").string();
    for (const auto &c : cases) {
        FakeReport report;
        EXPECT_EQ(v::create_mermaid_diagram(report, "코드", out, c.type, settings_), out);
        std::vector<std::string> expected = {(base_ / "bin" / "mmdc").string(), "-i",
                                             (base_ / "out.d" / "plan.final.mmd").string(), "-o"};
        std::vector<std::string> got = args();
        ASSERT_GT(got.size(), 4u);
        // The image is drawn under a hidden temporary name beside its own, with its extension.
        const fs::path drawn = got.at(4);
        EXPECT_EQ(drawn.parent_path(), base_ / "out.d");
        EXPECT_TRUE(drawn.filename().string().front() == '.' && drawn.extension() == ".png") << drawn;
        got.erase(got.begin() + 4);
        expected.insert(expected.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(got, expected) << c.type;
        EXPECT_FALSE(fs::exists(drawn));
        EXPECT_EQ(read(base_ / "out.d" / "plan.final.mmd"), "코드");
        EXPECT_TRUE(report.has(v::LogLevel::debug, std::string("다이어그램 생성 시작: ") + c.type + " 타입"));
        EXPECT_TRUE(report.has(v::LogLevel::debug, "Mermaid 다이어그램 생성 완료: " + out));
    }
    // A folder with a dot and a file name without one: the cut is in the folder name.
    FakeReport report;
    const std::string no_dot = (base_ / "cache.old" / "figure").string();
    EXPECT_EQ(v::create_mermaid_diagram(report, "x", no_dot, "sequence", settings_), no_dot);
    EXPECT_EQ(read(base_ / "cache.mmd"), "x");

    // Exit 1: its error output in the line, nothing back even with an image there.
    program(base_ / "bin" / "mmdc", "echo '렌더 실패' >&2; exit 1");
    FakeReport failed;
    EXPECT_EQ(v::create_mermaid_diagram(failed, "y", out, "sequence", settings_), std::nullopt);
    EXPECT_TRUE(failed.has(v::LogLevel::error, "Mermaid 다이어그램 생성 실패: 렌더 실패\n"));
    EXPECT_EQ(read(base_ / "out.d" / "plan.final.mmd"), "y");  // the source stays

    // Exit 0 without an image.
    program(base_ / "bin" / "mmdc", "exit 0");
    FakeReport silent;
    const std::string fresh = (base_ / "fresh" / "f.png").string();
    EXPECT_EQ(v::create_mermaid_diagram(silent, "z", fresh, "sequence", settings_), std::nullopt);
    EXPECT_TRUE(silent.has(v::LogLevel::error, "다이어그램 파일이 생성되지 않았습니다"));
    EXPECT_TRUE(fs::exists(base_ / "fresh" / "f.mmd"));
    // An older image counts as success.
    FakeReport older;
    EXPECT_EQ(v::create_mermaid_diagram(older, "z", out, "sequence", settings_), out);

    // A relative path comes back as it was given.
    mmdc(base_ / "bin" / "mmdc");
    fs::path cwd = fs::current_path();
    fs::current_path(base_);
    FakeReport relative;
    EXPECT_EQ(v::create_mermaid_diagram(relative, "r", "rel/fig.png", "sequence", settings_), "rel/fig.png");
    EXPECT_TRUE(fs::exists(base_ / "rel" / "fig.png"));
    fs::current_path(cwd);
}

TEST_F(Renderers, TimeLimitsEndTheProcessGroup) {
    // The fake renderer leaves a grandchild that would outlive a plain kill.
    const std::string pid_file = (base_ / "grandchild").string();
    const std::string sleeper = "sleep 30 & echo $! > " + pid_file + "; wait";
    program(base_ / "bin" / "mmdc", sleeper);
    program(base_ / "bin" / "dot", sleeper);
    settings_.mmdc_timeout = 300ms;
    settings_.dot_timeout = 300ms;

    FakeReport mermaid;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(v::create_mermaid_diagram(mermaid, "m", (base_ / "m.png").string(), "sequence", settings_), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(mermaid.has(v::LogLevel::error, "Mermaid 다이어그램 생성 중 오류: "));
    pid_t grandchild = std::stoi(read(pid_file));
    EXPECT_TRUE(gone(grandchild));  // ended with its group

    FakeReport graphviz;
    v::DiagramInput input{common::Value{{"dot_source", "digraph { a }"}}, "", "dict"};
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(v::create_diagram(graphviz, input, (base_ / "d").string(), "", "p", settings_), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(graphviz.has(v::LogLevel::error, "다이어그램 생성 실패: "));
    EXPECT_EQ(read(base_ / "d" / "p_.dot"), "digraph { a }");
    grandchild = std::stoi(read(pid_file));
    EXPECT_TRUE(gone(grandchild));
}

TEST_F(Renderers, DotRunsInRestrictedFileMode) {
    program(base_ / "bin" / "dot",
            "echo \"${SERVER_NAME-unset}|${GV_FILE_PATH-unset}\" > \"$ARGS_FILE\"\n"
            "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && echo png > \"$2\"; shift; done");
    common::env::set("GV_FILE_PATH", "/");
    FakeReport report;
    v::DiagramInput input{common::Value{{"dot_source", "digraph { a }"}}, "", "dict"};
    auto made = v::create_diagram(report, input, (base_ / "d").string(), "t", "p", settings_);
    common::env::unset("GV_FILE_PATH");
    EXPECT_EQ(made, (base_ / "d" / "p_t.png").string());
    EXPECT_EQ(read(base_ / "args"), "plancraft|unset\n");
}

TEST(RendererSettings, FromTheDeploymentFile) {
    fs::path dir = fs::temp_directory_path() / ("renderer_settings_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "deployment.conf")
        << "DOT_TIMEOUT_SECONDS=2.5\nMMDC_TIMEOUT_SECONDS=-1\nMMDC_LOCATION=/x/mmdc\n";
    common::env::unset("PLANCRAFT_DEPLOYMENT_CONF");
    v::RendererSettings s = v::renderer_settings(dir.string());
    EXPECT_EQ(s.dot_timeout, 2500ms);
    EXPECT_EQ(s.mmdc_timeout, 120s);  // not a time limit: the default
    EXPECT_EQ(s.mmdc_location, "/x/mmdc");
    v::RendererSettings none = v::renderer_settings((dir / "absent").string());
    EXPECT_EQ(none.dot_timeout, 60s);
    EXPECT_EQ(none.mmdc_location, "");
    fs::remove_all(dir);
}
