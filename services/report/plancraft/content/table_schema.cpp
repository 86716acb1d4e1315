/*
 * Derives three things from one table schema: the JSON schema that binds the model's answer, the
 * prompt that describes the wanted table, and the verdict on the table that came back. The row
 * limits under validation_rules are read separately for each of the three, with the same reading
 * that an unset or zero limit is no limit, so a change to one must be matched in the others. The
 * two builders fall back to a simpler result when the schema cannot be read, while the check
 * records its own failure as an error in the verdict.
 */
#include "services/report/plancraft/content/table_schema.hpp"

#include <vector>

#include "services/report/plancraft/content/table_values.hpp"

namespace plancraft::content {

namespace {

#include "services/report/plancraft/content/table_schema_texts.inc"

using common::Value;

Value typed(const char *type) {
    Value node = Value::object();
    node["type"] = type;
    return node;
}

// Takes the element schema by value and moves it in, so nested calls such as list_of(list_of(...))
// do not copy the inner node again here.
Value list_of(Value items) {
    Value node = typed("array");
    node["items"] = std::move(items);
    return node;
}

// Stand for a missing validation_rules or headers entry, so the lookups that follow find nothing
// instead of failing.
const Value EMPTY_MAP = Value::object();
const Value EMPTY_LIST = Value::array();

}  // namespace

Value table_answer_schema(bool closed) {
    Value properties = Value::object();
    properties["headers"] = list_of(typed("string"));
    // Cells are declared as texts, so a number is expected as "100" and not 100.
    properties["rows"] = list_of(list_of(typed("string")));
    Value schema = typed("object");
    schema["required"] = Value::array({"headers", "rows"});
    schema["properties"] = std::move(properties);
    // Closing the map forbids keys besides headers and rows; the open form simply leaves the rule
    // out.
    if (closed) schema["additionalProperties"] = false;
    return schema;
}

Value build_json_schema_from_table_schema(const Value &table_schema, ContentLog &log) {
    return log_and_go_on(
        log, {"JSON 스키마 생성 실패: ", false},
        [&] {
            Value schema = table_answer_schema();
            Value rules = py_like::get(table_schema, "validation_rules", EMPTY_MAP);
            Value min_rows = py_like::get(rules, "min_rows");
            // The limit is copied as stored: min_rows 2 and max_rows 5 become minItems 2 and
            // maxItems 5. A limit of 0 adds no rule.
            if (common::truthy(min_rows)) schema["properties"]["rows"]["minItems"] = min_rows;
            Value max_rows = py_like::get(rules, "max_rows");
            if (common::truthy(max_rows)) schema["properties"]["rows"]["maxItems"] = max_rows;
            // The fallback below starts from a new, open schema, so a limit set before the failure
            // is not carried over.
            return schema;
        },
        [](const std::string &) { return table_answer_schema(false); });
}

std::string schema_prompt_fallback(std::string_view content) {
    std::string prompt(SCHEMA_PROMPT_FALLBACK);
    prompt += content;
    return prompt;
}

namespace {

// One "- name (type) [필수]: description (선택지: a, b) (단위: unit)" line.
std::string column_line(const Value &column) {
    // The name is the one entry a column must have; without it the failure reaches
    // build_schema_prompt, which then gives up the whole detailed prompt. For name 비용, type number
    // and unit 원 the line reads "- 비용 (number) [필수] (단위: 원)".
    std::string line = "- " + common::py_str(py_like::at(column, "name"));
    Value type = py_like::get(column, "type");
    if (common::truthy(type)) line += " (" + common::py_str(type) + ")";
    // A column that says nothing about being required counts as required; only an explicit false
    // or empty value drops the mark.
    if (common::truthy(py_like::get(column, "required", true))) line += " [필수]";
    Value description = py_like::get(column, "description");
    if (common::truthy(description)) line += ": " + common::py_str(description);
    Value options = py_like::get(column, "options");
    if (common::truthy(options)) line += " (선택지: " + py_like::join(options, ", ") + ")";
    Value unit = py_like::get(column, "unit");
    if (common::truthy(unit)) line += " (단위: " + common::py_str(unit) + ")";
    return line;
}

std::string joined_lines(const std::vector<std::string> &lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

// Gathers the column and rule lines first and joins the fixed pieces afterwards, so a failure
// while reading the schema leaves no half-built prompt. The fallback then keeps the content but
// nothing from the schema.
std::string build_schema_prompt(const Value &table_schema, std::string_view content, ContentLog &log) {
    return log_and_go_on(
        log, {"스키마 프롬프트 생성 실패: ", false},
        [&] {
            Value title = py_like::get(table_schema, "title", "테이블");
            Value description = py_like::get(table_schema, "description", "");
            Value headers = py_like::get(table_schema, "headers", EMPTY_LIST);
            Value rules = py_like::get(table_schema, "validation_rules", EMPTY_MAP);

            std::vector<std::string> columns;
            for (const Value &column : py_like::items(headers)) columns.push_back(column_line(column));

            std::vector<std::string> rule_lines;
            Value min_rows = py_like::get(rules, "min_rows");
            if (common::truthy(min_rows)) rule_lines.push_back("- 최소 " + common::py_str(min_rows) + "개 행 필요");
            Value max_rows = py_like::get(rules, "max_rows");
            if (common::truthy(max_rows)) rule_lines.push_back("- 최대 " + common::py_str(max_rows) + "개 행까지");
            Value categories = py_like::get(rules, "required_categories");
            // The prompt calls these categories required, but validate_table_against_schema only
            // warns when one is absent.
            if (common::truthy(categories))
                rule_lines.push_back("- 필수 포함 카테고리: " + py_like::join(categories, ", "));

            // headers[0]["name"] when headers is set; the column loop above
            // has already read every element's name.
            std::string example_header =
                common::truthy(headers) ? common::py_str(py_like::at(py_like::items(headers).front(), "name")) : "항목";

            std::string prompt(SCHEMA_PROMPT_OPENING);
            prompt += common::py_str(title);
            prompt += SCHEMA_PROMPT_AFTER_TITLE;
            prompt += common::py_str(description);
            prompt += SCHEMA_PROMPT_BEFORE_CONTENT;
            prompt += content;
            prompt += SCHEMA_PROMPT_BEFORE_COLUMNS;
            prompt += joined_lines(columns);
            prompt += SCHEMA_PROMPT_BEFORE_RULES;
            // Without any rule a fixed text fills the section, so its heading is not left with
            // nothing under it.
            prompt += rule_lines.empty() ? std::string(SCHEMA_PROMPT_NO_RULES) : joined_lines(rule_lines);
            prompt += SCHEMA_PROMPT_BEFORE_EXAMPLE_HEADER;
            prompt += example_header;
            prompt += SCHEMA_PROMPT_CLOSING;
            return prompt;
        },
        [&](const std::string &) { return schema_prompt_fallback(content); });
}

// Builds a verdict with this one error, in the same shape and with the same message prefix as the
// catch in validate_table_against_schema. It starts anew, so it holds no earlier findings.
Value failed_check(const std::string &message) {
    Value verdict = Value::object();
    verdict["is_valid"] = false;
    verdict["errors"] = Value::array({"검증 중 오류 발생: " + message});
    verdict["warnings"] = Value::array();
    return verdict;
}

// Collects findings instead of stopping at the first: errors make the table invalid, warnings do
// not. For a schema with min_rows 3, a table of 2 rows gets an error, and its rows are still
// checked for width.
Value validate_table_against_schema(const Value &table_data, const Value &table_schema) {
    Value verdict = Value::object();
    verdict["is_valid"] = true;
    verdict["errors"] = Value::array();
    verdict["warnings"] = Value::array();
    // Errors must be added through this helper, because it also clears is_valid; a message pushed
    // straight into the list would leave the table valid.
    auto error = [&](std::string message) {
        verdict["errors"].push_back(std::move(message));
        verdict["is_valid"] = false;
    };
    // A failure of the check is one of its findings, not a failure of the caller.
    auto check = [&] {
        if (!common::truthy(table_data) || !py_like::contains(table_data, Value("headers")) ||
            !py_like::contains(table_data, Value("rows"))) {
            error("테이블 데이터 형식이 올바르지 않습니다");
            // The later checks read both keys, so there is nothing more to examine without them.
            return;
        }
        const Value &headers = py_like::at(table_data, "headers");
        const Value &rows = py_like::at(table_data, "rows");
        Value schema_headers = py_like::get(table_schema, "headers", EMPTY_LIST);
        Value rules = py_like::get(table_schema, "validation_rules", EMPTY_MAP);

        size_t expected = py_like::len(schema_headers);
        size_t actual = py_like::len(headers);
        // A differing number of headers is only a warning. Rows are measured against the table's
        // own headers, so 2 headers with rows of 2 cells pass even where the schema names 3.
        if (expected != actual)
            verdict["warnings"].push_back("헤더 수가 예상과 다릅니다 (예상: " + std::to_string(expected) +
                                          ", 실제: " + std::to_string(actual) + ")");

        // Made signed before it is compared with limits that come from the schema as plain values.
        auto row_count = static_cast<int64_t>(py_like::len(rows));
        Value min_rows = py_like::get(rules, "min_rows");
        if (common::truthy(min_rows) && py_like::less(row_count, min_rows))
            error("최소 " + common::py_str(min_rows) + "개 행이 필요합니다");
        Value max_rows = py_like::get(rules, "max_rows");
        if (common::truthy(max_rows) && py_like::greater(row_count, max_rows))
            error("최대 " + common::py_str(max_rows) + "개 행까지 허용됩니다");

        size_t number = 0;
        for (const Value &row : py_like::items(rows)) {
            ++number;
            if (py_like::len(row) != actual)
                error(std::to_string(number) + "번째 행의 열 수가 헤더와 일치하지 않습니다");
        }

        Value categories = py_like::get(rules, "required_categories");
        // Leaves only the lambda; the verdict gathered so far is still returned.
        if (!common::truthy(categories)) return;
        for (const Value &category : py_like::items(categories)) {
            bool found = false;
            for (const Value &row : py_like::items(rows)) {
                // One row containing the category is enough, and the position of the cell does not
                // matter.
                if (py_like::contains(row, category)) {
                    found = true;
                    break;
                }
            }
            if (!found)
                verdict["warnings"].push_back("필수 카테고리 '" + common::py_str(category) + "'가 포함되지 않았습니다");
        }
    };
    try {
        check();
    } catch (const common::CancelledError &) {
        // Caught ahead of the general clause, so a cancellation leaves the function instead of
        // becoming a finding.
        throw;
    } catch (const std::exception &e) {
        // Errors and warnings found before the failure stay in the verdict; this one is added
        // after them.
        error(std::string("검증 중 오류 발생: ") + e.what());
    }
    return verdict;
}

}  // namespace plancraft::content
