/*
 * Draws images by handing DOT or Mermaid text to an outside program and reports success as the
 * image's path. Both drawing functions follow one path: the source is written beside the image,
 * the program draws under a temporary name taken from a folder claim, and the drawing gets its
 * final name after the exit status has been checked. An exception thrown on the way is turned by
 * render_logged into a log line and an empty result. Time limits and the mmdc location come in
 * through RendererSettings, which renderer_settings fills from the deployment's settings over
 * built-in defaults.
 */
#include "services/report/plancraft/visuals/renderers.hpp"

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/folder_claim.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/llm/usage_config.hpp"
#include "services/report/plancraft/visuals/figure_paths.hpp"
#include "services/report/plancraft/visuals/render_folder.hpp"

namespace plancraft::visuals {

namespace {

// Reads a time limit written in seconds, fractions allowed, and cuts it to whole milliseconds:
// "1.5" gives 1500 ms. A missing, empty or non-numeric text, zero, a negative number or more than
// 86400 gives the fallback; 86400 itself is accepted.
std::chrono::milliseconds seconds_setting(const std::string &package_dir, const char *name,
                                          std::chrono::milliseconds fallback) {
    auto text = llm::deployment_setting(package_dir, name);
    if (!text || text->empty()) return fallback;
    auto seconds = common::text::try_parse_float(*text);
    // Written as !(x > 0) so that NaN is refused too, since every comparison with NaN is false.
    // The upper bound also stops infinity and keeps the cast to long long below in range.
    if (!seconds || !(*seconds > 0) || *seconds > 86400) return fallback;
    return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
}

// open(path, "w", encoding="utf-8"): the file is created (or emptied) before
// anything is written, so a source that is not text leaves it empty. Written
// whole under a temporary name: another job of the project may read it.
void write_source(const std::string &path, const common::Value &text) {
    if (!text.is_string()) {
        common::atomic_file::write(path, "");
        // The message names the type as Python would, so a source of 5 reads "must be str, not
        // int". The integer test has to stand before is_number, which holds for integers as well;
        // what passes no test is null.
        throw common::TypeError("write() argument must be str, not " + [&] {
            if (text.is_boolean()) return std::string("bool");
            if (text.is_number_integer()) return std::string("int");
            if (text.is_number()) return std::string("float");
            if (text.is_array()) return std::string("list");
            if (text.is_object()) return std::string("dict");
            return std::string("NoneType");
        }());
    }
    common::atomic_file::write(path, text.get_ref<const std::string &>());
}

// The renderer's image drawn under a temporary name of `claim` and then
// given `path` (whatever is there replaced in one step), so that another job
// reading the image meanwhile finds the old one or the new one. Whether an
// image is at `path` then (an older one counts, as it always has).
bool drawn_into_place(common::folder_claim::Claim &claim, const std::string &drawn, const std::string &path) {
    if (common::paths::exists(drawn))
        claim.place(
            drawn, [&](int) { return path; }, "figure", true);
    return common::paths::exists(path);
}

// Runs the program and rewords a timeout so that the log names the program and its limit: 1500 ms
// is reported as 1.5 seconds. Other exceptions pass through unchanged, and a nonzero exit status
// is left for the caller to check. argv must not be empty, as argv[0] is the program.
common::process::Result run_renderer(const std::vector<std::string> &argv, common::process::Options options) {
    try {
        return common::process::run(argv, options);
    } catch (const common::TimeoutError &) {
        double seconds = static_cast<double>(options.timeout.count()) / 1000;
        throw common::TimeoutError("Command '" + argv[0] + "' timed out after " + common::text::float_repr(seconds) +
                                   " seconds");
    }
}

// An ordinary failure of a renderer: its line, its trace, no image.
template <class Body>
std::optional<std::string> render_logged(VisualReport &report, const char *prefix, Body &&body) {
    return log_and_go_on(report, {prefix, true}, std::forward<Body>(body),
                         [](const std::string &) -> std::optional<std::string> { return std::nullopt; });
}

}  // namespace

// Each limit is passed in as its own fallback, so a value that cannot be used leaves the struct's
// default. The mmdc location is taken as it stands, and find_mmdc skips it when empty.
RendererSettings renderer_settings(const std::string &package_dir) {
    RendererSettings s;
    s.dot_timeout = seconds_setting(package_dir, "DOT_TIMEOUT_SECONDS", s.dot_timeout);
    s.mmdc_timeout = seconds_setting(package_dir, "MMDC_TIMEOUT_SECONDS", s.mmdc_timeout);
    if (auto location = llm::deployment_setting(package_dir, "MMDC_LOCATION")) s.mmdc_location = *location;
    return s;
}

// The record and its source are checked before the disk is touched, so a bad record leaves no
// folder or file behind. With prefix "org", timestamp "0101" and folder "/out", the source is
// /out/org_0101.dot and the image /out/org_0101.png. Early returns log their own line; thrown
// errors get theirs from render_logged.
std::optional<std::string> create_diagram(VisualReport &report, const DiagramInput &data, const std::string &output_dir,
                                          const std::string &timestamp, const std::string &prefix,
                                          const RendererSettings &settings) {
    return render_logged(report, "다이어그램 생성 실패: ", [&]() -> std::optional<std::string> {
        // Thrown so that the reading error ends up in the log line; everything below relies on the
        // record being there.
        if (!data.record) throw common::TypeError(data.read_error);
        common::DumpOptions pretty;
        pretty.ensure_ascii = false;
        pretty.indent = 2;
        report.log(LogLevel::debug, "다이어그램 데이터: " + common::dumps(*data.record, pretty));
        const common::Value &record = *data.record;
        if (!record.is_object()) {
            report.log(LogLevel::error, "잘못된 데이터 형식: " + data.kind);
            return std::nullopt;
        }
        // Stands in for a missing "dot_source", which is then refused like an empty one. It is
        // declared here because `source` may point to it until write_source has run.
        const common::Value empty_text = "";
        const common::Value *source = common::member(record, "dot_source");
        if (!source) source = &empty_text;
        if (!common::truthy(*source)) {
            report.log(LogLevel::error, "DOT 소스코드가 비어있음");
            return std::nullopt;
        }
        std::string folder = ensure_absolute_path(output_dir);
        common::paths::makedirs(folder);
        std::string stem = common::paths::join(folder, prefix + "_" + timestamp);
        std::string dot_path = stem + ".dot", png_path = stem + ".png";
        // Written before the program is looked up, so the DOT text can be inspected even where
        // Graphviz is not installed.
        write_source(dot_path, *source);

        auto program = common::process::find_program("dot");
        if (!program) throw common::NotFoundError(common::errno_message(ENOENT, "dot"));
        common::process::Options options;
        options.timeout = settings.dot_timeout;
        // The source is the model's: its image and shapefile attributes could
        // read any local file into the report. Graphviz's restricted mode
        // (SERVER_NAME set, no GV_FILE_PATH) reads none.
        options.env_set = {{"SERVER_NAME", "plancraft"}};
        options.env_unset = {"GV_FILE_PATH"};
        // The claim lives until the lambda returns and so covers both the run and the placing of
        // the image.
        common::folder_claim::Claim claim(folder);
        const std::string drawn = claim.temporary(".png");
        auto run = run_renderer({*program, "-Tpng", dot_path, "-o", drawn}, options);
        common::process::text_output(run.out);
        std::string err = common::process::text_output(run.err);
        // A failed run ends here without placing its drawing, so a partial image never replaces
        // the one at png_path.
        if (run.exit_status != 0) {
            report.log(LogLevel::error, "graphviz 실행 실패: " + err);
            return std::nullopt;
        }
        if (drawn_into_place(claim, drawn, png_path)) {
            report.log(LogLevel::debug, "다이어그램 생성 완료 (PNG)");
            return png_path;
        }
        report.log(LogLevel::error, "다이어그램 파일이 생성되지 않음");
        return std::nullopt;
    });
}

// An unlisted type, "sequence" included, gets no options and leaves the size to mmdc. Option and
// value are separate entries because no shell splits the argument vector.
std::vector<std::string> mermaid_size_options(const std::string &diagram_type) {
    if (diagram_type == "flowchart") return {"--width", "1200"};
    if (diagram_type == "gantt") return {"--width", "1200", "--height", "800"};
    return {};
}

// `found_at` may be null, and it stays untouched when mmdc is on the search path or nowhere. The
// caller therefore starts with an empty string and logs the location only if it was filled.
std::optional<std::string> find_mmdc(const RendererSettings &settings, std::string *found_at) {
    if (auto on_path = common::process::find_program("mmdc")) return on_path;
    std::vector<std::string> locations;
    if (!settings.mmdc_location.empty()) locations.push_back(settings.mmdc_location);
    for (const auto &l : settings.mmdc_system_locations) locations.push_back(l);
    for (const auto &location : locations) {
        if (common::paths::isfile(location)) {
            if (found_at) *found_at = location;
            return location;
        }
    }
    return std::nullopt;
}

// The program is looked up first here, unlike in create_diagram, so without mmdc neither the
// folder nor the source file is written. For "gantt" the arguments end in --width 1200 --height
// 800.
std::optional<std::string> create_mermaid_diagram(VisualReport &report, const std::string &mermaid_code,
                                                  const std::string &output_path, const std::string &diagram_type,
                                                  const RendererSettings &settings) {
    return render_logged(report, "Mermaid 다이어그램 생성 중 오류: ", [&]() -> std::optional<std::string> {
        std::string found_at;
        auto program = find_mmdc(settings, &found_at);
        if (!found_at.empty()) report.log(LogLevel::debug, "mmdc 명령어를 다음 경로에서 찾음: " + found_at);
        if (!program) {
            report.log(LogLevel::error,
                       "mermaid-cli가 설치되지 않았습니다. 'npm install -g @mermaid-js/mermaid-cli' 명령으로 "
                       "설치하세요.");
            return std::nullopt;
        }
        // A bare file name has no folder to make: the image goes to the working folder.
        std::string folder = common::paths::dirname(output_path);
        if (!folder.empty()) common::paths::makedirs(folder);
        std::string source_path = mermaid_source_path(output_path);
        // The image format follows the output's extension.
        common::folder_claim::Claim claim(folder);
        // The temporary name keeps the extension, so an output of "plan.svg" is drawn as SVG
        // before it gets its final name.
        const std::string drawn = claim.temporary(common::paths::splitext(common::paths::basename(output_path)).second);
        std::vector<std::string> argv = {*program, "-i", source_path, "-o", drawn};
        for (auto &option : mermaid_size_options(diagram_type)) argv.push_back(option);
        report.log(LogLevel::debug, "다이어그램 생성 시작: " + diagram_type + " 타입");
        report.log(LogLevel::debug, "출력 경로: " + output_path);
        write_source(source_path, common::Value(mermaid_code));
        common::process::Options options;
        options.timeout = settings.mmdc_timeout;
        // The browser's profile goes with the run, a killed job's with the next render.
        RenderFolder scratch;
        // Sends the child's temporary files to the scratch folder. `scratch` has to outlive the
        // run, so it is declared before run_renderer in the same scope.
        options.env_set.emplace_back("TMPDIR", scratch.path());
        auto run = run_renderer(argv, options);
        common::process::text_output(run.out);
        std::string err = common::process::text_output(run.err);
        if (run.exit_status != 0) {
            report.log(LogLevel::error, "Mermaid 다이어그램 생성 실패: " + err);
            return std::nullopt;
        }
        if (drawn_into_place(claim, drawn, output_path)) {
            report.log(LogLevel::debug, "Mermaid 다이어그램 생성 완료: " + output_path);
            return output_path;
        }
        report.log(LogLevel::error, "다이어그램 파일이 생성되지 않았습니다");
        return std::nullopt;
    });
}

}  // namespace plancraft::visuals
