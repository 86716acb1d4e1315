// The business-information analysis that opens every report job: guideline
// searches in the user's documents, one schema-bound model request per
// attempt (three at most), the checks of the answer, the optional cache file
// and the progress reports; after three failed attempts the default record,
// whose `error` keeps the failure recognisable.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "services/report/plancraft/content/analysis_port.hpp"

namespace plancraft::content {

using CheckLineSink = std::function<void(LogLevel, const std::string &)>;

// The JSON Schema sent with every request.
common::Value business_info_schema();
// The record returned after the last failed attempt.
common::Value default_business_info(const std::string &error_text);
// The checks of one answer, in order; the first fault writes its error lines
// and raises ValueError with its message. On success a product name longer
// than 50 code points is cut in `response`.
void validate_business_info(common::Value &response, const CheckLineSink &log);
// The user-facing summary of the completion report.
std::string completion_summary(const common::Value &record);
// The file the optional writer leaves: the record, then the write's local time.
std::string business_info_file_text(const common::Value &record, const std::string &created_at);

// The whole analysis; `callback` is the job's progress callback (nullopt or
// None for none).
HostRef analyze_business_info(WriterHost &w, AnalysisHost &x, const std::string &executive_summary,
                              const std::optional<HostRef> &callback);

}  // namespace plancraft::content
