/*
 * Turns one path into one ExtractResult. extract_text wraps the run in a timer and a catch,
 * checked_entry validates the path and fills a Context, and dispatch tries the routes on that
 * Context in a fixed order. A route that answers nullopt passes the document on; the first one
 * that holds a value ends the run. The Context must be complete before dispatch, since the routes
 * take the path, extension and settings from it.
 */
#include "plugins/rag/docmill/processor/extract/extract_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/routes.hpp"
#include "plugins/rag/docmill/processor/extract/timings.hpp"

namespace docmill::extract {

namespace {

using common::Value;

// Each entry must also stand in supported_extensions(), or the entry check rejects the file before
// this route is reached. Supported code types left out here, such as ".lua" or ".sql", go on to
// the converter step instead.
const std::vector<std::string> SOURCE_CODE_EXTENSIONS = {".py",    ".js", ".jsx", ".ts",    ".tsx", ".java",
                                                         ".cpp",   ".c",  ".h",   ".cs",    ".php", ".rb",
                                                         ".swift", ".go", ".rs",  ".scala", ".kt"};

const std::vector<std::string> OFFICE_HANDOFF_EXTENSIONS = {".doc", ".docx", ".ppt", ".pptx", ".xls", ".xlsx"};

bool contains(const std::vector<std::string> &list, std::string_view ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

std::string os_error_text(int err, const std::string &path) { return common::errno_message(err, path); }

// Python's `value in ["no", "false", False, ""]`: False also equals 0 and 0.0.
bool forced_conversion_off(const Value &v) {
    if (v.is_string()) {
        const auto &s = v.get_ref<const std::string &>();
        // The match is exact, so "No" or "FALSE" leaves forced conversion on.
        return s == "no" || s == "false" || s.empty();
    }
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    // Null, arrays and objects equal nothing in that list, so they leave forced conversion on.
    return false;
}

using common::get_or;

// Tests whether a route's optional holds a value, not what the value is: a route that returns a
// NoResult ends the run just as a text does, and only nullopt reaches the next step.
ExtractResult dispatch(Context &ctx, Host &host) {
    const std::string &ext = ctx.ext;

    // The manager is asked for last, so a PDF or a switched-off setting never makes the host look
    // for one.
    if (!forced_conversion_off(ctx.force_pdf_conversion) && ext != ".pdf" && host.libreoffice_manager_available()) {
        if (auto r = host.forced_pdf_conversion(ctx)) return std::move(*r);
    }
    if (ext == ".hwp" || ext == ".hwpx") {
        if (auto r = host.hwp(ctx)) return std::move(*r);
    }
    // The entry already saw this file, but the conversion and HWP steps above may have taken a
    // while, so its presence is tested again before the readers below open it.
    if (!common::paths::exists(ctx.normalized_path)) {
        host.warning("⚠️ 파일이 존재하지 않음: " + ctx.file_display_name);
        return NoResult{};
    }
    // A PDF ends here whatever pdf_route gives; the converter and office routes are not tried for
    // it.
    if (ext == ".pdf") return pdf_route(ctx, host);
    if (is_source_code_extension(ext)) return source_code_route(ctx, host);
    if (contains(OFFICE_HANDOFF_EXTENSIONS, ext)) {
        if (auto r = host.office_handoff(ctx)) return std::move(*r);
    }
    if (auto r = converter_step(ctx, host)) return std::move(*r);
    return office_routes(ctx, host);
}

// Runs the checks in order of dependence: the extension needs the normalized path, and the size
// needs a successful stat. The file is opened by no step here; access() only asks about read
// permission.
ExtractResult checked_entry(Host &host, const std::string &file_path, const CallerSettings &settings) {
    Context ctx;
    ctx.file_path = file_path;
    ctx.settings = settings;

    auto normalized = host.normalize_path(file_path);
    if (!normalized || normalized->empty()) {
        host.info("Invalid file path: " + file_path);
        return NoResult{};
    }
    ctx.normalized_path = *normalized;
    ctx.file_display_name = common::paths::basename(ctx.normalized_path);
    ctx.ext = extension_of(ctx.normalized_path);

    if (!is_supported_extension(ctx.ext)) {
        host.info("Unsupported file format: " + ctx.ext);
        return NoResult{};
    }

    struct stat st {};
    if (::stat(ctx.normalized_path.c_str(), &st) != 0) {
        host.info("Error accessing file: " + os_error_text(errno, ctx.normalized_path));
        return NoResult{};
    }
    // Only regular files are read: a folder, pipe or device named like a
    // document would fail every reader later, or block one.
    if (S_ISDIR(st.st_mode)) {
        host.info("Error accessing file: " + os_error_text(EISDIR, ctx.normalized_path));
        return NoResult{};
    }
    if (!S_ISREG(st.st_mode)) {
        host.info("Error accessing file: not a regular file: " + common::text::repr(ctx.normalized_path));
        return NoResult{};
    }
    ctx.file_size = static_cast<int64_t>(st.st_size);
    // 1572864 bytes are logged as 1.50MB.
    host.info("Extracting text from " + ctx.file_display_name + " (" + ctx.ext + " file, size: " +
              common::text::format_fixed(static_cast<double>(ctx.file_size) / 1024 / 1024, 2) + "MB)...");

    if (!common::paths::exists(ctx.normalized_path)) {
        host.info("File does not exist: " + ctx.normalized_path);
        return NoResult{};
    }
    if (::access(ctx.normalized_path.c_str(), R_OK) != 0) {
        host.info("No read permission for file: " + ctx.normalized_path);
        return NoResult{};
    }

    // Settings are fetched twice in each extraction, once for the two chunking keys and once for
    // the conversion key, so a test double sees two calls.
    const Value chunking = host.rag_settings();
    ctx.semantic_chunker = get_or(chunking, "semantic_chunker", false);
    ctx.chunking_strategy = get_or(chunking, "chunking_strategy", "default");
    const Value conversion = host.rag_settings();
    // The fallback "fast" is not one of the off values, so without this key a non-PDF is offered
    // to forced conversion whenever a manager is available.
    ctx.force_pdf_conversion = get_or(conversion, "force_pdf_conversion", "fast");
    host.info("FORCE_PDF_CONVERSION: " + common::py_str(ctx.force_pdf_conversion));

    return dispatch(ctx, host);
}

}  // namespace

const std::vector<std::string> &supported_extensions() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<std::string> all = {
        ".txt",   ".md",   ".text", ".markdown", ".mdx", ".rst",  ".adoc", ".org", ".pdf",   ".doc", ".docx",
        ".hwp",   ".hwpx", ".ppt",  ".pptx",     ".xls", ".xlsx", ".csv",  ".py",  ".js",    ".jsx", ".ts",
        ".tsx",   ".java", ".cpp",  ".c",        ".h",   ".cs",   ".php",  ".rb",  ".swift", ".go",  ".rs",
        ".scala", ".kt",   ".m",    ".proto",    ".tex", ".html", ".htm",  ".sol", ".cob",   ".cbl", ".lua",
        ".pl",    ".pm",   ".hs",   ".ex",       ".exs", ".ps1",  ".psm1", ".sql"};
    return all;
}

bool is_supported_extension(std::string_view ext) { return contains(supported_extensions(), ext); }

bool is_source_code_extension(std::string_view ext) { return contains(SOURCE_CODE_EXTENSIONS, ext); }

// The extension lists hold lower case and are compared exactly, so "Report.PDF" matches only
// because it becomes ".pdf" here.
std::string extension_of(std::string_view path) { return common::text::lower(common::paths::splitext(path).second); }

ExtractResult extract_text(Host &host, const std::string &file_path, const CallerSettings &settings) {
    // Stands outside the try, so failed and rejected calls are timed and counted too.
    ScopedTimer timer(Phase::TOTAL);
    count_call();
    try {
        return checked_entry(host, file_path, settings);
    } catch (const std::exception &e) {
        host.info(std::string("Text extraction error: ") + e.what());
        return NoResult{};
    }
}

}  // namespace docmill::extract
