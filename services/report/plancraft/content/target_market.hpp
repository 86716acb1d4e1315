// The target-market analysis a market subsection asks for: the business
// information's own market map when it has one, otherwise document and web
// searches and one schema-bound model request, with default records for
// unusable answers and the record's "목표 시장" entry on failure.
#pragma once

#include <string>

#include "common/json.hpp"
#include "services/report/plancraft/content/analysis_port.hpp"

namespace plancraft::content {

// The full schema, or the reduced one for the Ollama mode.
common::Value target_market_schema(bool reduced);
// The records that stand in for an answer that is no JSON text or no map.
common::Value target_market_default(bool parse_failure);
std::string target_market_prompt(bool ollama_mode, const std::string &service_name,
                                 const std::string &market_characteristic, const std::string &search_context);

HostRef analyze_target_market(WriterHost &w, AnalysisHost &x, const HostRef &business_info);

}  // namespace plancraft::content
