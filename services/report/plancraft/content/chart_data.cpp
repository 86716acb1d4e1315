/*
 * Asks a language model for chart data that suits a section's text. get_chart_data combines the
 * prompt from chart_prompt with the schema from chart_json_schema, sends both through the host and
 * returns the answer if it has a "chart" key. The small node builders at the top assemble the
 * schema from the inside out.
 */
#include "services/report/plancraft/content/chart_data.hpp"

#include "services/report/plancraft/content/table_values.hpp"

namespace plancraft::content {

namespace {

#include "services/report/plancraft/content/chart_texts.inc"

using common::Value;

Value typed(const char *type) {
    Value node = Value::object();
    node["type"] = type;
    return node;
}

// `required` lists the names that must appear; a property left out of it is optional.
Value object_node(Value required, Value properties) {
    Value node = typed("object");
    node["required"] = std::move(required);
    node["properties"] = std::move(properties);
    return node;
}

Value array_node(Value items) {
    Value node = typed("array");
    node["items"] = std::move(items);
    return node;
}

}  // namespace

std::string chart_prompt(std::string_view section_name, std::string_view content) {
    std::string prompt;
    // Reserves the exact final length, so the appends below need no further allocation.
    prompt.reserve(CHART_PROMPT_OPENING.size() + section_name.size() + CHART_PROMPT_MIDDLE.size() + content.size() +
                   CHART_PROMPT_CLOSING.size());
    prompt += CHART_PROMPT_OPENING;
    prompt += section_name;
    prompt += CHART_PROMPT_MIDDLE;
    prompt += content;
    prompt += CHART_PROMPT_CLOSING;
    return prompt;
}

Value chart_json_schema() {
    Value kind = typed("string");
    // The only chart types the schema allows the model to choose from.
    kind["enum"] = Value::array({"line", "bar", "pie", "radar"});

    Value series_properties = Value::object();
    series_properties["label"] = typed("string");
    series_properties["data"] = array_node(typed("number"));
    Value series = object_node(Value::array({"label", "data"}), std::move(series_properties));

    Value data_properties = Value::object();
    data_properties["labels"] = array_node(typed("string"));
    data_properties["datasets"] = array_node(std::move(series));

    Value options_properties = Value::object();
    options_properties["title"] = typed("string");
    // Optional, because the options object below requires only "title".
    options_properties["yAxisLabel"] = typed("string");

    Value chart_properties = Value::object();
    chart_properties["type"] = std::move(kind);
    chart_properties["data"] = object_node(Value::array({"labels", "datasets"}), std::move(data_properties));
    chart_properties["options"] = object_node(Value::array({"title"}), std::move(options_properties));

    Value root_properties = Value::object();
    root_properties["chart"] = object_node(Value::array({"type", "data", "options"}), std::move(chart_properties));
    return object_node(Value::array({"chart"}), std::move(root_properties));
}

// Gives the host's answer unchanged, still wrapped in its "chart" key, or null. A caller cannot
// tell a failed request from an answer without a chart except through the log.
HostRef get_chart_data(ChartTableHost &host, const TextArg &section_name, const TextArg &content) {
    return log_and_go_on(
        host, {"차트 데이터 생성 실패: ", true},
        [&]() -> HostRef {
            HostRef answer = host.call_ai_api(host.text(chart_prompt(section_name.text, content.text)),
                                              host.record(chart_json_schema()));
            // The truth test comes first, so an empty or None answer is never read. Only the key's
            // presence is checked, not whether the chart under it follows the schema.
            if (host.truthy(answer) && py_like::contains(host.read(answer), Value("chart"))) return answer;
            host.log(LogLevel::warning, "차트 데이터 없음");
            return nullptr;
        },
        [](const std::string &) -> HostRef { return nullptr; });
}

}  // namespace plancraft::content
