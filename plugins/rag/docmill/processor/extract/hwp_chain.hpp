// HWP and HWPX documents read as text: the hwp5txt command, then the host's
// hwp2txt function, then (with an office converter) the PDF fallback and the
// host's hwp2html function, counting every outcome in the processor's HWP
// counters.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "plugins/rag/docmill/processor/extract/host.hpp"

namespace docmill::extract {

// What the host's hwp2txt function gave: its type's name and, for a string,
// the text.
struct HwpFunctionText {
    std::string type_name = "NoneType";
    std::optional<std::string> text;  // set for a str result
    size_t length = 0;                // len() of the result; 0 for None
};

// The collaborators the HWP chain needs beyond those of every route. The
// module's host implements both interfaces; the route finds this one on the
// Host it is given.
class HwpHost {
  public:
    virtual ~HwpHost() = default;

    // Diagnostics: the `utils` module's file and the first three entries of the
    // interpreter's module search path, written as a list.
    virtual std::string utils_file() = 0;
    virtual std::string python_path_head() = 0;
    // load_config()["PYTHON_VENV_PATH"]; nullopt when the key is missing.
    virtual std::optional<common::Value> venv_path_setting() = 0;
    virtual std::string clean_hwp_text(const std::string &text) = 0;
    virtual HwpFunctionText extract_from_hwp_hwp2txt(const std::string &path) = 0;
    // extract_from_hwp_hwp2html: nullopt for a false result.
    virtual std::optional<std::string> extract_from_hwp_hwp2html(const std::string &path) = 0;
    // Adds 1 to one of the processor's HWP counters / reads them all.
    virtual void count(const std::string &counter) = 0;
    virtual common::Value hwp_stats() = 0;

    // The hwp5txt command as a child process (time-out: hwp5txt_timeout()).
    virtual common::process::Result run_hwp5txt(const std::vector<std::string> &argv);
    virtual std::chrono::milliseconds hwp5txt_timeout() { return std::chrono::seconds(120); }
    // Conversion to PDF and reading the PDF when the route gives no fallback of its own.
    virtual RouteOutcome pdf_fallback(const Context &ctx) { return std::nullopt; }
};

// The HWP route itself; a nullopt result lets extraction go on past the route.
// `pdf_fallback`, when given, is the third extractor in place of
// HwpHost::pdf_fallback.
RouteOutcome hwp_chain(const Context &ctx, Host &host, HwpHost &hwp,
                       const std::function<RouteOutcome()> &pdf_fallback = {});

// The route to install in ConversionRoutes::hwp: runs the chain when the Host
// it is given is also an HwpHost, and gives up otherwise.
ConversionRoute hwp_route();

}  // namespace docmill::extract
