// A template's table schema at work: the JSON Schema that binds the model's
// table answer, the prompt that describes the table, and the check of an
// answer against the schema. Each reads the schema as Python reads a dict
// (a key present with null keeps its null) and answers with its fallback or
// its verdict instead of failing.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "services/report/plancraft/content/chart_table_host.hpp"

namespace plancraft::content {

// The JSON Schema of a table answer (headers and rows, both lists), without
// row limits; `closed` adds "additionalProperties": false. A fresh map.
common::Value table_answer_schema(bool closed = true);

// _build_json_schema_from_table_schema: the closed schema with the rules'
// min_rows / max_rows copied unconverted into minItems / maxItems of "rows"
// when set. A schema or rules that cannot be read give the open schema after
// the error line "JSON 스키마 생성 실패: <message>".
common::Value build_json_schema_from_table_schema(const common::Value &table_schema, ContentLog &log);

// _build_schema_prompt: the table request with its column and rule lines, or
// "다음 내용을 표 형식으로 정리해주세요:\n" and the content after the error line
// "스키마 프롬프트 생성 실패: <message>".
std::string build_schema_prompt(const common::Value &table_schema, std::string_view content, ContentLog &log);
// The fallback prompt alone.
std::string schema_prompt_fallback(std::string_view content);

// _validate_table_against_schema: {"is_valid", "errors", "warnings"}. A
// failure inside the check becomes its last error ("검증 중 오류 발생: ").
common::Value validate_table_against_schema(const common::Value &table_data, const common::Value &table_schema);
// The verdict of a check that failed before it could start.
common::Value failed_check(const std::string &message);

}  // namespace plancraft::content
