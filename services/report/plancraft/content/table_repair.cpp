/*
 * Turns a nested answer into a three-column table by walking it depth first and writing its plain
 * values as rows of category, item label and value text. convert_nested_to_table drives the work:
 * it fills one list of rows through flatten_nested_structure, turns to by_entry_shapes when that
 * list is still empty, then builds the map of headers and rows. The path carried down the walk
 * supplies both names: its first step is the category and the later steps form the label. The
 * second pass reads fixed shapes near the top, so it can write empty containers that the walk
 * passes over.
 */
#include "services/report/plancraft/content/table_repair.hpp"

#include "common/errors.hpp"
#include "services/report/plancraft/content/table_values.hpp"

namespace plancraft::content {

namespace {

using common::Value;

// Category of a row written while the path is still empty: {"a": 1} gives 기본, a, 1.
const char *const CATEGORY_DEFAULT = "기본";
const char *const ITEM_STEP = "항목";

// A `from` at or past the end gives an empty text.
std::string joined(const std::vector<std::string> &steps, size_t from, const char *sep) {
    std::string out;
    for (size_t i = from; i < steps.size(); ++i) {
        if (i > from) out += sep;
        out += steps[i];
    }
    return out;
}

// The walk's own recursion is bounded by the depth check: a parsed answer is
// at most NESTING_DEPTH_MAX deep, and a deeper one fails here as Python's
// walk would at its recursion limit.
void walk(const Value &data, const std::vector<std::string> &path, std::vector<TableRow> &rows, int depth) {
    if ((data.is_object() || data.is_array()) && depth >= common::NESTING_DEPTH_MAX)
        throw common::RecursionError("maximum recursion depth exceeded");
    const std::string category = path.empty() ? CATEGORY_DEFAULT : path.front();
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            // Each entry extends its own copy of the path, so a step pushed for one entry never
            // reaches its siblings.
            std::vector<std::string> entry_path = path;
            entry_path.push_back(it.key());
            const Value &value = it.value();
            if (value.is_object() || value.is_array()) {
                walk(value, entry_path, rows, depth + 1);
                continue;
            }
            // Step 0 already fills the category column, so the label starts at step 1: {"예산":
            // {"인건비": {"1월": 100}}} gives 예산, 인건비.1월, 100. At the top level the key alone is the
            // label.
            std::string label = path.empty() ? it.key() : joined(entry_path, 1, ".");
            rows.push_back({category, std::move(label), common::py_str(value)});
        }
        return;
    }
    if (!data.is_array()) return;
    size_t position = 0;
    for (const Value &element : data) {
        // Counts elements of every kind from 1, so the number in a label is the element's place in
        // the list.
        ++position;
        if (element.is_object()) {
            std::vector<std::string> element_path = path;
            // In a top-level list this step is the first of the path and so becomes the category:
            // [{"a": 1}] gives 항목1, a, 1.
            element_path.push_back(ITEM_STEP + std::to_string(position));
            walk(element, element_path, rows, depth + 1);
            continue;
        }
        // {"위험": ["지연", "비용"]} gives the labels 위험 1 and 위험 2.
        std::string item_name = (path.empty() ? std::string(ITEM_STEP) : path.back()) + " " + std::to_string(position);
        if (element.is_array()) {
            // An inner list is read as a label and value pair and not walked further: ["인력", 3,
            // "명"] gives label 인력 and value 3, and cells from the third on are left out.
            if (element.size() >= 2)
                rows.push_back({category, common::py_str(element[0]), common::py_str(element[1])});
            else if (element.size() == 1)
                rows.push_back({category, std::move(item_name), common::py_str(element[0])});
            else
                rows.push_back({category, std::move(item_name), "-"});
            continue;
        }
        rows.push_back({category, std::move(item_name), common::py_str(element)});
    }
}

// The second pass, over the shapes of the top-level entries; it needs a map.
void by_entry_shapes(const Value &answer, std::vector<TableRow> &rows) {
    // An empty top-level list or a plain value gives the walk no row and ends here, so it is
    // logged as a failed conversion, not as a table without rows.
    if (!answer.is_object())
        throw py_like::AttributeError("'" + py_like::type_name(answer) + "' object has no attribute 'items'");
    for (auto it = answer.begin(); it != answer.end(); ++it) {
        const std::string &category = it.key();
        const Value &value = it.value();
        if (value.is_object()) {
            for (auto inner = value.begin(); inner != value.end(); ++inner) {
                const Value &inner_value = inner.value();
                if (inner_value.is_array()) {
                    size_t position = 0;
                    for (const Value &element : inner_value) {
                        // Plain elements are counted but give no row. {"a": {"b": [{}]}}, which
                        // leaves the walk empty-handed, gives the label b 1 here with the empty
                        // map's text as value.
                        ++position;
                        if (element.is_object())
                            rows.push_back(
                                {category, inner.key() + " " + std::to_string(position), common::py_str(element)});
                    }
                } else if (inner_value.is_object()) {
                    for (auto leaf = inner_value.begin(); leaf != inner_value.end(); ++leaf)
                        rows.push_back({category, inner.key() + "." + leaf.key(), common::py_str(leaf.value())});
                }
            }
        } else if (value.is_array()) {
            for (const Value &element : value) {
                if (!element.is_object()) continue;
                for (auto leaf = element.begin(); leaf != element.end(); ++leaf)
                    rows.push_back({category, leaf.key(), common::py_str(leaf.value())});
            }
        }
    }
}

Value as_list(const TableRow &row) {
    Value out = Value::array();
    for (const auto &cell : row) out.push_back(cell);
    return out;
}

}  // namespace

void flatten_nested_structure(const Value &data, const std::vector<std::string> &path, std::vector<TableRow> &rows) {
    walk(data, path, rows, 0);
}

std::optional<Value> convert_nested_to_table(const Value &nested_data, ContentLog &log) {
    return log_and_go_on(
        log, {"중첩 구조 변환 실패: ", true},
        [&]() -> std::optional<Value> {
            log.log(LogLevel::debug, "중첩 구조 일반 변환 시작");
            const TableRow headers = {"카테고리", "항목", "값"};
            // Local to the guarded block, so rows gathered before a failure are dropped with it.
            std::vector<TableRow> rows;
            flatten_nested_structure(nested_data, {}, rows);
            if (rows.empty()) {
                log.log(LogLevel::debug, "첫 번째 변환 방식으로 행이 생성되지 않음, 대체 방식 시도");
                by_entry_shapes(nested_data, rows);
            }
            if (rows.empty()) {
                log.log(LogLevel::error, "중첩 구조에서 테이블 행을 생성할 수 없습니다");
                return std::nullopt;
            }
            Value table = Value::object();
            table["headers"] = as_list(headers);
            table["rows"] = Value::array();
            for (const auto &row : rows) table["rows"].push_back(as_list(row));
            log.log(LogLevel::debug, "변환된 테이블: " + std::to_string(rows.size()) + "개 행 생성됨");
            log.log(LogLevel::debug, "헤더: " + common::py_str(table["headers"]));
            // Index 0 exists because the check above has returned when there are no rows.
            log.log(LogLevel::debug, "첫 번째 행 예시: " + common::py_str(table["rows"][0]));
            return table;
        },
        [](const std::string &) -> std::optional<Value> { return std::nullopt; });
}

}  // namespace plancraft::content
