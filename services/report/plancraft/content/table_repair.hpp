// The repair of a nested model answer into a three-column table (category,
// item, value): the depth-first flattening first, then, when it gives no row,
// a pass over the shapes of the answer's top-level entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/content/chart_table_host.hpp"

namespace plancraft::content {

using TableRow = std::vector<std::string>;  // category, item label, value text

// flatten_nested_structure: appends to `rows` one row per plain value and
// per list standing directly in a list, in the answer's order. A walk past
// common::NESTING_DEPTH_MAX levels fails with RecursionError rather than
// exhausting the thread's stack.
void flatten_nested_structure(const common::Value &data, const std::vector<std::string> &path,
                              std::vector<TableRow> &rows);

// _convert_nested_to_table: {"headers": ["카테고리", "항목", "값"], "rows": ...}
// or nothing. No row from either pass is the error line "중첩 구조에서 테이블
// 행을 생성할 수 없습니다"; a failure is the error line "중첩 구조 변환 실패: "
// with the trace printed. Nothing leaves but interrupts and cancellations.
std::optional<common::Value> convert_nested_to_table(const common::Value &nested_data, ContentLog &log);

}  // namespace plancraft::content
