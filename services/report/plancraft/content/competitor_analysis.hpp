// The competitor analysis of a report job: web searches built from the
// business information, one schema-bound model request, and the entries
// that name a real company and its products. Every failure after the
// configuration is read becomes a result whose `error` keeps it recognisable.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/content/analysis_port.hpp"

namespace plancraft::content {

// The example record shown to the model in the prompt.
common::Value competitor_example();
// The JSON Schema sent with the request.
common::Value competitor_schema();
// The prompt from the product name and the JSON texts of both result lists.
std::string competitor_prompt_text(const std::string &service_name, const common::Value &web_results,
                                   const common::Value &rag_results);
// Distinct texts in the order of their first occurrence.
std::vector<std::string> distinct_queries(const std::vector<std::string> &texts);

HostRef analyze_competitors(WriterHost &w, AnalysisHost &x, const HostRef &business_info);

}  // namespace plancraft::content
