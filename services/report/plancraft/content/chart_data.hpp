// The chart request of a subsection: one schema-bound request to the model
// for a ChartData record, answered as the model gave it.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "services/report/plancraft/content/chart_table_host.hpp"

namespace plancraft::content {

// The chart prompt: the fixed pieces around the section name and the content,
// both inserted unchanged.
std::string chart_prompt(std::string_view section_name, std::string_view content);

// The JSON Schema sent with every chart request (a fresh copy; keys in the
// order the model is shown them).
common::Value chart_json_schema();

// get_chart_data: the answer itself when it is set and holds "chart",
// otherwise nothing after the warning "차트 데이터 없음"; an ordinary failure
// is logged ("차트 데이터 생성 실패: "), its trace printed, and nothing answered.
HostRef get_chart_data(ChartTableHost &host, const TextArg &section_name, const TextArg &content);

}  // namespace plancraft::content
