// The table requests of a subsection: the free-form request (a fixed prompt,
// nested answers repaired, a row of the wrong width refused) and the
// schema-bound request that falls back to it.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "services/report/plancraft/content/chart_table_host.hpp"

namespace plancraft::content {

// The free-form prompt: the fixed pieces around the section name and the
// content, both inserted unchanged.
std::string table_prompt(std::string_view section_name, std::string_view content);

// get_table_data: the answer (or the table the generator's
// _convert_nested_to_table made of a nested answer) when every row is as wide
// as the headers, else nothing after the line that says why. An ordinary
// failure is the error line "표 데이터 생성 실패: ", the trace, and nothing.
HostRef get_table_data(ChartTableHost &host, const TextArg &section_name, const TextArg &content);

// get_table_data_with_schema: with a set schema, the schema-bound answer when
// it passes the generator's check; every other case, and any ordinary failure
// (error line "스키마 기반 테이블 생성 오류: " and the trace), ends in the
// generator's get_table_data. The request made after a failure runs outside
// the guard: its own failure reaches the caller.
HostRef get_table_data_with_schema(ChartTableHost &host, const TextArg &section_name, const TextArg &content,
                                   const HostRef &table_schema);

}  // namespace plancraft::content
