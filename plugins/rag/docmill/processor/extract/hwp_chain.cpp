/*
 * Extracts text from HWP documents by trying one extractor after another. hwp_chain starts with
 * the hwp5txt command and the host's hwp2txt function, then needs an office manager to go on to
 * the PDF fallback and finally hwp2html. The first usable answer ends the chain, and the counters
 * kept by HwpHost record how documents fared. hwp_route wraps the chain as a ConversionRoute, so
 * it can be installed beside the other conversion routes.
 */
#include "plugins/rag/docmill/processor/extract/hwp_chain.hpp"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <filesystem>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace docmill::extract {

namespace {

// Follows Python's truth test: null, "", false, 0, 0.0, [] and {} are false, while the string "0"
// is true.
bool falsy(const common::Value &v) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.get_ref<const std::string &>().empty();
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

std::string venv_folder(Host &host, HwpHost &hwp) {
    std::optional<common::Value> setting = hwp.venv_path_setting();
    if (!setting || falsy(*setting)) {
        std::string fallback = common::paths::expanduser("~/.morvo_venv");
        host.warning("PYTHON_VENV_PATH not found in config, using default: " + fallback);
        return fallback;
    }
    // A value that is not a string is used as its JSON text, so the number 42 would give the
    // folder name "42".
    return setting->is_string() ? setting->get<std::string>() : setting->dump();
}

// Uses the error_code overload so that a failure, such as a deleted working directory, surfaces as
// common::OSError.
std::string cwd() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) throw common::OSError("cannot read the working directory: " + ec.message());
    return p.string();
}

// A counter not yet in the map reads as "0", so the summary line can be written before every kind
// of outcome has occurred.
std::string stat_of(const common::Value &stats, const char *key) {
    auto it = stats.find(key);
    return it == stats.end() ? "0" : it->dump();
}

// Steps that may fail as one block: the hwp5txt command, then the host's
// hwp2txt function. nullopt sends the chain on to the gate.
std::optional<std::string> text_extractors(const Context &ctx, Host &host, HwpHost &hwp) {
    // With the folder "/opt/v" this gives "/opt/v/bin/hwp5txt". The command receives the path as
    // the caller passed it, not the normalized one.
    const std::string program = common::paths::join({venv_folder(host, hwp), "bin", "hwp5txt"});
    common::process::Result run = hwp.run_hwp5txt({program, ctx.file_path});
    std::string out = common::process::text_output(run.out);
    host.info("hwp5txt returncode: " + std::to_string(run.exit_status));
    host.info("hwp5txt stdout length: " + std::to_string(common::text::cp_len(out)));
    // Both conditions matter: a run that exits with 0 but prints nothing still goes on to the
    // hwp2txt function.
    if (run.exit_status == 0 && !out.empty()) {
        std::string cleaned = hwp.clean_hwp_text(out);
        host.info("Direct hwp5txt success: " + std::to_string(common::text::cp_len(cleaned)) + " characters");
        hwp.count("hwp2txt_success");
        host.info("hwp5txt로 추출된 텍스트 - 품질 검사를 건너뛰고 처리합니다.");
        return cleaned;
    }

    // The tool's own reason (size limit, damage, password, distribution
    // protection, DRM), which the exit status alone does not tell.
    if (std::string reason(
            common::text::strip(common::codecs::decode(run.err, "utf-8", common::codecs::Errors::REPLACE)));
        !reason.empty())
        host.info("hwp5txt error: " + reason);
    host.info("Direct hwp5txt failed, trying utils function...");
    HwpFunctionText r = hwp.extract_from_hwp_hwp2txt(ctx.file_path);
    host.info("extract_from_hwp_hwp2txt returned: " + r.type_name + ", length: " + std::to_string(r.length));
    if (r.length > 0) {
        // A positive length without a text means the host returned some other sized value. The
        // throw is caught in hwp_chain, which then goes on to the gate as after any failed
        // extractor.
        if (!r.text) throw common::TypeError("extract_from_hwp_hwp2txt returned " + r.type_name + ", not str");
        std::string cleaned = hwp.clean_hwp_text(*r.text);
        std::string n = std::to_string(common::text::cp_len(cleaned));
        host.info("After clean_hwp_text: length: " + n);
        host.info("Successfully extracted text using hwp2txt (length: " + n + ")");
        hwp.count("hwp2txt_success");
        host.info("hwp2txt로 추출된 텍스트 - 품질 검사를 건너뛰고 처리합니다.");
        return cleaned;
    }
    host.info("extract_from_hwp_hwp2txt returned None or empty string");
    return std::nullopt;
}

// The last fallback; nullopt when it gives nothing usable.
RouteOutcome hwp2html(const Context &ctx, Host &host, HwpHost &hwp) {
    try {
        host.info("Trying hwp2html as final fallback...");
        std::optional<std::string> text = hwp.extract_from_hwp_hwp2html(ctx.file_path);
        // The length is counted in code points after stripping, so 10 characters are rejected and
        // 11 pass. Only the test uses the stripped text; cleaning gets the original.
        if (!text || common::text::cp_len(common::text::strip(*text)) <= 10) return std::nullopt;
        std::string cleaned = hwp.clean_hwp_text(*text);
        host.info("Successfully extracted text using hwp2html (length: " +
                  std::to_string(common::text::cp_len(cleaned)) + ")");
        hwp.count("hwp2html_success");
        const std::string strategy =
            ctx.chunking_strategy.is_string() ? ctx.chunking_strategy.get<std::string>() : ctx.chunking_strategy.dump();
        // No page texts are passed, since hwp2html gives one undivided text.
        std::vector<common::Value> chunks = host.split_text(cleaned, ctx.ext, nullptr, strategy);
        if (chunks.empty()) return std::nullopt;
        // With the semantic chunker on, the answer is a single text instead of a chunk set: the
        // chunks are joined again by blank lines. Chunks with the texts "A", "" and "B" give
        // "A\n\nB", because empty ones are skipped before a separator is added.
        if (!falsy(ctx.semantic_chunker)) {
            std::string joined;
            bool first = true;
            for (const auto &c : chunks) {
                auto it = c.is_object() ? c.find("text") : c.end();
                if (!c.is_object() || it == c.end() || falsy(*it)) continue;
                if (!first) joined += "\n\n";
                joined += it->is_string() ? it->get<std::string>() : it->dump();
                first = false;
            }
            return ExtractResult{TextResult{std::move(joined)}};
        }
        return route_chunk_set(std::move(chunks), ctx.ext);
    } catch (const std::exception &e) {
        host.info(std::string("hwp2html method also failed: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace

common::process::Result HwpHost::run_hwp5txt(const std::vector<std::string> &argv) {
    common::process::Options options;
    // Bounds the external command, so that a document it cannot finish does not hold up the chain
    // without limit.
    options.timeout = hwp5txt_timeout();
    return common::process::run(argv, options);
}

// The two ways of failing differ for the caller. nullopt, given when no office manager is
// available, lets the document go on to later routes; a NoResult, given after every extractor has
// failed, is an answer and stops it there.
RouteOutcome hwp_chain(const Context &ctx, Host &host, HwpHost &hwp,
                       const std::function<RouteOutcome()> &pdf_fallback) {
    host.info("Trying hwp5txt method first...");
    host.info("Utils module path: " + hwp.utils_file());
    host.info("Current working directory: " + cwd());
    host.info("File path: " + ctx.file_path);
    host.info(std::string("File exists: ") + (common::paths::exists(ctx.file_path) ? "True" : "False"));
    host.info("Process ID: " + std::to_string(::getpid()));
    host.info("Thread ID: " + std::to_string(static_cast<unsigned long>(::pthread_self())));
    host.info("Python path: " + hwp.python_path_head() + "...");

    try {
        // Text from these extractors is returned whole, without chunking, whatever the chunking
        // settings say.
        if (auto text = text_extractors(ctx, host, hwp)) return ExtractResult{TextResult{std::move(*text)}};
    } catch (const std::exception &e) {
        host.info(std::string("hwp5txt method failed with exception: ") + e.what());
        host.info(std::string("Traceback: ") + e.what());
    }

    // This gate covers hwp2html as well as the PDF step: without a manager neither is tried, and
    // "failed" is not counted.
    if (!host.libreoffice_manager_available()) {
        host.info("LibreOfficeManager not available, skipping PDF conversion...");
        return std::nullopt;
    }
    host.info("hwp5txt method failed, falling back to PDF conversion...");
    // A callable given by the caller takes the place of the host's own pdf_fallback; an empty one
    // selects the host's.
    if (auto r = pdf_fallback ? pdf_fallback() : hwp.pdf_fallback(ctx)) return r;
    if (auto r = hwp2html(ctx, host, hwp)) return r;

    host.info("All HWP extraction methods failed");
    hwp.count("failed");
    common::Value s = hwp.hwp_stats();
    host.info("HWP Processing Stats - Total: " + stat_of(s, "total_processed") +
              ", hwp2txt: " + stat_of(s, "hwp2txt_success") + ", PDF: " + stat_of(s, "pdf_conversion_success") +
              ", hwp2html: " + stat_of(s, "hwp2html_success") + ", Failed: " + stat_of(s, "failed"));
    // Wrapped in an ExtractResult so that the optional holds a value; a bare nullopt would send
    // the document on to the general routes.
    return ExtractResult{NoResult{}};
}

ConversionRoute hwp_route() {
    return [](const Context &ctx, Host &host) -> RouteOutcome {
        // The route is handed a plain Host, so the HWP abilities are looked up at run time. A host
        // without them gives up before anything is counted.
        auto *hwp = dynamic_cast<HwpHost *>(&host);
        if (!hwp) return std::nullopt;
        // Every document that enters the route counts, handed off or not.
        hwp->count("total_processed");
        return hwp_chain(ctx, host, *hwp);
    };
}

}  // namespace docmill::extract
