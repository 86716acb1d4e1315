/*
 * Runs the steps that add a chart, table or diagram to a subsection's result. Each step asks the
 * host for an answer, examines its form and stores it under a result key, all inside a guard that
 * logs an error under the step's own prefix. Charts and tables are checked in full before anything
 * is stored, so a failed check leaves their keys unset. The checks read plain copies of the
 * values, while the result receives host references.
 */
#include "services/report/plancraft/content/visual_steps.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

using common::Value;

namespace {

// Takes two texts because they differ in wording: `line` is logged at once, and `message` travels
// in the exception to whoever catches it.
[[noreturn]] void fail_check(SectionHost &host, const std::string &line, const std::string &message) {
    host.log(LogLevel::error, line);
    throw common::ValueError(message);
}

// v[key] of a dict as Python's subscript: KeyError when absent, TypeError on another kind.
const Value &subscript(const Value &v, const char *key) {
    if (v.is_object()) {
        auto it = v.find(key);
        if (it == v.end()) throw common::KeyError(std::string("'") + key + "'");
        return *it;
    }
    if (v.is_array()) throw common::TypeError("list indices must be integers or slices, not str");
    if (v.is_string()) throw common::TypeError("string indices must be integers, not 'str'");
    throw common::TypeError("'" + kind_name(v) + "' object is not subscriptable");
}

// 0 <= v <= 1 as Python compares it: bools are 0 and 1, NaN fails, other kinds raise.
bool in_unit_range(const Value &v) {
    double x;
    if (v.is_boolean()) {
        x = v.get<bool>() ? 1.0 : 0.0;
    } else if (common::is_big_integer(v)) {
        return false;  // far outside 0..1
    } else if (v.is_number()) {
        x = v.get<double>();
    } else {
        // The message names 'int' on the left because 0 <= v is the half of the chain that Python
        // evaluates first.
        throw common::TypeError("'<=' not supported between instances of 'int' and '" + kind_name(v) + "'");
    }
    return x >= 0.0 && x <= 1.0;  // false for NaN
}

const char *const CHART_KINDS[] = {"bar", "line", "pie", "radar"};

}  // namespace

// Returns quietly for a usable chart and throws at the first problem. The order is part of the
// contract: required fields, then the kind, then labels and datasets, then the rules of that kind.
// Bar and line charts have no rules of their own.
void check_chart(SectionHost &host, const Value &chart) {
    // Must run first: the const operator[] used below needs the key to exist.
    for (const char *field : {"type", "data", "options"})
        if (!chart.contains(field))
            fail_check(host, std::string("차트 데이터에 필수 필드 '") + field + "' 누락",
                       std::string("차트 데이터에 필수 필드 '") + field + "'가 없습니다");

    const Value &type = chart["type"];
    bool known = false;
    // The text test comes first, so a type of another kind is simply unknown and is reported by
    // the same message.
    for (const char *kind : CHART_KINDS) known = known || (type.is_string() && type == kind);
    if (!known)
        fail_check(host, "지원하지 않는 차트 타입: " + plain(type), "지원하지 않는 차트 타입입니다: " + plain(type));

    const Value &data = chart["data"];
    if (!data.is_object()) no_get(data);
    const Value *labels = common::member(data, "labels");
    // Datasets are looked up once labels are known to be filled; otherwise the pointer stays null
    // and the next test fails without reading through it. Empty lists are refused like absent
    // ones.
    const Value *datasets = labels && common::truthy(*labels) ? common::member(data, "datasets") : nullptr;
    if (!labels || !common::truthy(*labels) || !datasets || !common::truthy(*datasets))
        fail_check(host, "차트 데이터에 labels 또는 datasets 누락", "차트 데이터에 labels 또는 datasets가 없습니다");

    if (type == "radar") {
        // Both ends are allowed: 0, 1 and true pass, while 1.2 is refused with the range message.
        // A text value raises a TypeError from in_unit_range instead, and a series without "data"
        // a KeyError.
        for (const Value &series : py_iter(*datasets))
            for (const Value &value : py_iter(subscript(series, "data")))
                if (!in_unit_range(value))
                    fail_check(host, "레이더 차트 데이터가 0~1 범위를 벗어남",
                               "레이더 차트의 모든 값은 0과 1 사이여야 합니다");
    } else if (type == "pie") {
        if (py_len(*datasets) != 1)
            fail_check(host, "파이 차트는 하나의 데이터셋만 가능", "파이 차트는 하나의 데이터셋만 가질 수 있습니다");
    }
}

// Stops at the first row whose length differs from the headers. With three headers and rows of 3,
// 3 and 2 cells, the message names row 3, since rows are counted from 1. An empty list of rows
// passes.
void check_table_rows(SectionHost &host, const Value &headers, const Value &rows) {
    const size_t columns = py_len(headers);
    size_t number = 0;
    for (const Value &row : py_iter(rows)) {
        ++number;
        if (py_len(row) != columns) {
            std::string line = "테이블 행 " + std::to_string(number) + "의 열 개수가 헤더와 일치하지 않습니다";
            fail_check(host, line, line);
        }
    }
}

void run_chart_step(StepState &s) {
    log_and_go_on(s.host, {"차트 생성 오류: ", true}, [&] {
        SectionHost &host = s.host;
        HostRef answer = host.get_chart_data(host.item(s.args.context, "current_section"), s.current);
        // An answer without a chart ends the step without a log line or an error; the diagram
        // steps below log a warning for the same case.
        if (!host.truthy(answer) || !host.contains(answer, "chart")) return;
        HostRef chart = host.item(answer, "chart");
        if (!host.is_map(chart))
            fail_check(host, "차트 데이터가 딕셔너리 형식이 아님", "차트 데이터 형식이 올바르지 않습니다");
        // This plain record serves the check and the success line, so the logged type is the one
        // the model gave, before label translation.
        Value record = host.value_of(chart);
        check_chart(host, record);

        // The answer itself is not stored: its record is copied, then translated in place.
        HostRef stored = host.translate_chart_labels(host.copy_map(chart));
        s.result.set("chart_data", stored);
        const Value &data = record["data"];
        host.log(LogLevel::debug, "차트 생성 성공: " + plain(record["type"]) + " 타입, " +
                                      std::to_string(py_len(data["labels"])) + " 라벨, " +
                                      std::to_string(py_len(data["datasets"])) + " 데이터셋");
    });
}

void run_table_step(StepState &s) {
    log_and_go_on(s.host, {"테이블 생성 오류: ", true}, [&] {
        SectionHost &host = s.host;
        std::optional<HostRef> schema = host.table_schema(s.args.tmpl);
        // The note tells in the success line whether a schema was used. It keeps this default text
        // when the template has none, and the request then receives the host's none value.
        std::string note = " (기본 방식)";
        if (schema) {
            Value record = host.value_of(*schema);
            // A schema that is no map fails here, before the table request is sent.
            if (!record.is_object()) no_get(record);
            std::string title = plain(common::get_or(record, "title", "제목없음"));
            host.log(LogLevel::debug, "테이블 스키마 발견: " + title);
            note = " (스키마: " + title + ")";
        }
        HostRef answer = host.get_table_data_with_schema(host.item(s.args.context, "current_section"), s.current,
                                                         schema ? *schema : host.none());
        if (!host.truthy(answer)) return;
        // is_map comes first so that the two key lookups are made on a map alone.
        if (!host.is_map(answer) || !host.contains(answer, "headers") || !host.contains(answer, "rows"))
            fail_check(host, "테이블 데이터 형식 오류", "테이블 데이터 형식이 올바르지 않습니다");
        Value headers = host.value_of(host.item(answer, "headers"));
        Value rows = host.value_of(host.item(answer, "rows"));
        check_table_rows(host, headers, rows);

        // The answer itself is stored, not a copy as in the chart step, so extra keys beside
        // headers and rows stay in it.
        s.result.set("table", answer);
        host.log(LogLevel::debug, "테이블 생성 성공" + note + ": " + std::to_string(py_len(headers)) + " 열, " +
                                      std::to_string(py_len(rows)) + " 행");
    });
}

namespace {

// diagram.get("type", fallback) as text for the success line; a diagram
// that is no dict fails as the lookup would.
std::string diagram_type(SectionHost &host, const HostRef &diagram, const char *fallback) {
    if (!host.is_map(diagram)) throw common::TypeError("'" + host.kind_of(diagram) + "' object has no attribute 'get'");
    return host.contains(diagram, "type") ? host.text_of(host.item(diagram, "type")) : fallback;
}

}  // namespace

void run_graphviz_step(StepState &s) {
    log_and_go_on(s.host, {"다이어그램 생성 오류: ", true}, [&] {
        SectionHost &host = s.host;
        HostRef answer = host.get_diagram_data(host.item(s.args.context, "current_section"), s.current);
        if (!host.truthy(answer) || !host.contains(answer, "diagram")) {
            host.log(LogLevel::warning, "다이어그램 데이터 형식 오류");
            return;
        }
        HostRef diagram = host.item(answer, "diagram");
        // Stored before the type is read: a diagram that is no map stays in the result even though
        // diagram_type then throws and the guard takes over.
        s.result.set("diagram_data", diagram);
        host.log(LogLevel::debug, "다이어그램 생성 성공: " + diagram_type(host, diagram, "digraph") + " 타입");
    });
}

void run_mermaid_step(StepState &s) {
    log_and_go_on(s.host, {"다이어그램 생성 오류: ", true}, [&] {
        SectionHost &host = s.host;
        host.log(LogLevel::debug, "서브섹션 " + host.text_of(host.item(s.args.context, "current_subsection")) +
                                      "의 section_type: " + s.fields.flow_log_type);
        HostRef answer =
            host.get_sequence_data(host.item(s.args.context, "current_section"), s.current, s.fields.section_type);
        if (!host.truthy(answer) || !host.contains(answer, "diagram")) {
            host.log(LogLevel::warning, "다이어그램 데이터 형식 오류");
            return;
        }
        HostRef diagram = host.item(answer, "diagram");
        // Checked before storing, unlike in the graphviz step, because the declared type decides
        // which result key is used.
        if (!host.is_map(diagram))
            throw common::TypeError("'" + host.kind_of(diagram) + "' object has no attribute 'get'");
        // Sequence is the default for both the log text and the key. A declared "gantt" goes to
        // gantt_data, while an unlisted type such as "class" is logged under its own name and
        // stored in sequence_data.
        std::string type = "sequence";
        const char *key = "sequence_data";
        if (host.contains(diagram, "type")) {
            HostRef declared = host.item(diagram, "type");
            type = host.text_of(declared);
            // The is_text test keeps a value of another kind, whose text merely reads "flowchart",
            // from choosing the key.
            if (host.is_text(declared) && type == "flowchart") key = "flowchart_data";
            if (host.is_text(declared) && type == "gantt") key = "gantt_data";
        }
        s.result.set(key, diagram);
        host.log(LogLevel::debug, "다이어그램 생성 성공: " + type + " 타입");
    });
}

}  // namespace plancraft::content
