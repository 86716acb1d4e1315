/*
 * Asks the model for a subsection's table and passes on only an answer that survives its checks.
 * get_table_data sends the fixed prompt with the general answer schema, has a nested answer
 * converted, then compares every row's width with the headers. get_table_data_with_schema sends a
 * prompt and a JSON schema built from the caller's table schema, and turns to the generator's
 * get_table_data when that route does not hold. Both keep the host's answer beside a readable copy
 * of it: the copy is inspected, the host's own object is returned.
 */
#include "services/report/plancraft/content/table_request.hpp"

#include <optional>
#include <vector>

#include "services/report/plancraft/content/table_schema.hpp"
#include "services/report/plancraft/content/table_values.hpp"

namespace plancraft::content {

namespace {

#include "services/report/plancraft/content/table_request_texts.inc"

using common::Value;

// The dump's name of a plain value's kind: the Python type's own name.
std::string kind_word(const Value &value) { return py_like::type_name(value); }

// The debug lines that show a nested answer's two upper levels.
void log_nested_dump(ContentLog &log, const Value &answer, const std::vector<std::string> &nested_keys) {
    // Collected into a list value so that py_str writes the keys in one line as a list.
    Value keys = Value::array();
    for (const auto &key : nested_keys) keys.push_back(key);
    log.log(LogLevel::debug, "=== 중첩 구조 감지됨 ===");
    log.log(LogLevel::debug, "중첩된 최상위 키: " + common::py_str(keys));
    log.log(LogLevel::debug, "응답 구조:");
    for (const auto &key : nested_keys) {
        log.log(LogLevel::debug, "  " + key + ":");
        // Each key must name a map in the answer, since at() and it.key() depend on it; the caller
        // collects just such keys.
        const Value &inner = answer.at(key);
        for (auto it = inner.begin(); it != inner.end(); ++it) {
            const Value &value = it.value();
            std::string line = "    " + it.key() + ": ";
            // Containers are shown by size alone and plain values by type name, so the dump does
            // not repeat the answer's values.
            if (value.is_object())
                line += "{" + std::to_string(value.size()) + " 개의 키}";
            else if (value.is_array())
                line += "[" + std::to_string(value.size()) + " 개의 항목]";
            else
                line += kind_word(value);
            log.log(LogLevel::debug, line);
        }
    }
    log.log(LogLevel::debug, "=== 중첩 구조 분석 완료 ===");
    log.log(LogLevel::debug, "예상 형식: {'headers': [...], 'rows': [...]}");
    log.log(LogLevel::debug, "실제 응답에는 'headers'와 'rows' 키가 없거나 중첩되어 있습니다.");
    log.log(LogLevel::debug, "중첩 구조를 테이블 형식으로 변환 시도...");
}

}  // namespace

std::string table_prompt(std::string_view section_name, std::string_view content) {
    std::string prompt;
    // Reserves the sum of the five pieces, so the appends below need no further allocation.
    prompt.reserve(TABLE_PROMPT_OPENING.size() + section_name.size() + TABLE_PROMPT_MIDDLE.size() + content.size() +
                   TABLE_PROMPT_RULES.size());
    prompt += TABLE_PROMPT_OPENING;
    prompt += section_name;
    prompt += TABLE_PROMPT_MIDDLE;
    prompt += content;
    prompt += TABLE_PROMPT_RULES;
    return prompt;
}

HostRef get_table_data(ChartTableHost &host, const TextArg &section_name, const TextArg &content) {
    return log_and_go_on(
        host, {"표 데이터 생성 실패: ", true},
        [&]() -> HostRef {
            HostRef answer = host.call_ai_api(host.text(table_prompt(section_name.text, content.text)),
                                              host.record(table_answer_schema()));
            // An empty answer ends the request here without a second try.
            if (!host.truthy(answer)) {
                host.log(LogLevel::warning, "AI 응답 없음");
                return nullptr;
            }
            Value table = host.read(answer);
            std::vector<std::string> nested_keys;
            if (table.is_object()) {
                for (auto it = table.begin(); it != table.end(); ++it) {
                    // One map among the top-level values is enough to send the whole answer to
                    // conversion. Lists do not count, so {"items": [1, 2]} goes straight to the
                    // key check below and is refused there.
                    if (!it.value().is_object()) continue;
                    nested_keys.push_back(it.key());
                    host.log(LogLevel::debug, "중첩 구조 감지: 최상위 키 '" + it.key() + "'가 중첩된 딕셔너리를 포함");
                    host.log(LogLevel::debug,
                             "'" + it.key() + "' 내부 키: " + common::py_str(Value(py_like::items(it.value()))));
                }
            }
            if (!nested_keys.empty()) {
                log_nested_dump(host, table, nested_keys);
                // The conversion goes through the host and not directly to
                // convert_nested_to_table, so a replaced generator method takes effect.
                HostRef converted = host.convert_nested(answer);
                if (!host.truthy(converted)) {
                    host.log(LogLevel::error, "중첩 구조를 테이블 형식으로 변환할 수 없습니다.");
                    return nullptr;
                }
                host.log(LogLevel::debug, "중첩 구조 변환 성공!");
                answer = converted;
                // The copy must be read again after the switch; otherwise the checks below would
                // judge the nested answer while the converted one is returned.
                table = host.read(answer);
            }
            if (!py_like::contains(table, Value("headers")) || !py_like::contains(table, Value("rows"))) {
                host.log(LogLevel::error, "응답에 'headers'와 'rows' 키가 없습니다.");
                return nullptr;
            }
            // With 3 headers, a row of 2 cells refuses the whole table; rows are neither padded
            // nor cut. A table without rows passes, as the loop has nothing to compare.
            size_t header_count = py_like::len(py_like::at(table, "headers"));
            size_t index = 0;
            for (const Value &row : py_like::items(py_like::at(table, "rows"))) {
                size_t cells = py_like::len(row);
                if (cells != header_count) {
                    host.log(LogLevel::error, "행 길이 불일치 - 헤더: " + std::to_string(header_count) + ", 행 " +
                                                  std::to_string(index) + ": " + std::to_string(cells));
                    return nullptr;
                }
                // Counted from 0, so the log calls the first row 행 0, while
                // validate_table_against_schema numbers rows from 1.
                ++index;
            }
            return answer;
        },
        [](const std::string &) -> HostRef { return nullptr; });
}

HostRef get_table_data_with_schema(ChartTableHost &host, const TextArg &section_name, const TextArg &content,
                                   const HostRef &table_schema) {
    // The optional keeps two outcomes apart: no value means the guarded block failed, while a held
    // null is a finished request that found no table. Only the first leads to the request at the
    // end, so a null from a fallback inside the block is not tried again. If such a fallback
    // throws, get_table_data is called a second time.
    std::optional<HostRef> result = log_and_go_on(
        host, {"스키마 기반 테이블 생성 오류: ", true},
        [&]() -> std::optional<HostRef> {
            // The generator's methods get the host form of both arguments; the text form serves
            // get_table_data when it builds the prompt itself.
            if (!host.truthy(table_schema)) return host.get_table_data(section_name.host, content.host);
            HostRef prompt = host.build_schema_prompt(table_schema, content.host);
            HostRef json_schema = host.build_json_schema(table_schema);
            // The title is used for the log line alone, yet reading it is guarded too, so a
            // failure here also ends in get_table_data.
            Value title = py_like::get(host.read(table_schema), "title", "테이블");
            host.log(LogLevel::debug, "스키마 기반 테이블 생성 시작: " + common::py_str(title));
            HostRef answer = host.call_ai_api(prompt, json_schema);
            if (!host.truthy(answer)) {
                host.log(LogLevel::warning, "스키마 기반 테이블 생성 실패, 기본 방식으로 폴백");
                return host.get_table_data(section_name.host, content.host);
            }
            // The verdict must hold is_valid, errors and warnings, the shape
            // validate_table_against_schema builds.
            Value verdict = host.read(host.validate_table(answer, table_schema));
            if (!common::truthy(py_like::at(verdict, "is_valid"))) {
                host.log(LogLevel::warning,
                         "테이블 스키마 검증 실패: " + common::py_str(py_like::at(verdict, "errors")));
                host.log(LogLevel::info, "기본 테이블 생성 방식으로 폴백합니다");
                return host.get_table_data(section_name.host, content.host);
            }
            // Warnings are logged and the answer is still returned; only is_valid decides on the
            // fallback.
            const Value &warnings = py_like::at(verdict, "warnings");
            if (common::truthy(warnings))
                for (const Value &warning : py_like::items(warnings))
                    host.log(LogLevel::warning, "테이블 검증 경고: " + common::py_str(warning));
            Value table = host.read(answer);
            host.log(LogLevel::debug,
                     "스키마 기반 테이블 생성 완료: " + std::to_string(py_like::len(py_like::at(table, "headers"))) +
                         "개 열, " + std::to_string(py_like::len(py_like::at(table, "rows"))) + "개 행");
            return answer;
        },
        [](const std::string &) -> std::optional<HostRef> { return std::nullopt; });
    // Tests whether a result is held, not whether it is set, so a held null is returned as it is.
    if (result) return *result;
    // The request after a failure runs unguarded: its own failure reaches the caller.
    return host.get_table_data(section_name.host, content.host);
}

}  // namespace plancraft::content
