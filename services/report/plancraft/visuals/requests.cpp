/*
 * Composes the prompt and the JSON schema for each kind of model request, sends them through the
 * VisualReport port and returns the model's answer whole, or null after a failure. The prompt and
 * schema builders depend on their arguments and fixed texts alone, so they can be called in any
 * order. The request functions load the system message first and give up before asking the model
 * when it is empty. Problems inside a request are thrown, and the logging wrapper around it turns
 * them into a log line and a null answer.
 */
#include "services/report/plancraft/visuals/requests.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/visuals/fixed_texts.hpp"

namespace plancraft::visuals {

namespace {

// One styling row. The rows below are filled by position, so a reordered field would silently swap
// colours.
struct Family {
    const char *section, *node_fill, *node_line, *edge_line, *arrowhead;
};

// Names are compared whole, so a section known under two names needs a row for each, as the last
// two rows show. In those two the edges are grey while the node outline is blue; elsewhere both
// share one colour.
constexpr Family FAMILIES[] = {
    {"조직 구성", "#e7f5ff", "#1971c2", "#1971c2", "normal"},
    {"추진일정", "#fff9db", "#e67700", "#e67700", "vee"},
    {"컨소시엄 구성", "#ebfbee", "#2b8a3e", "#2b8a3e", "diamond"},
    {"운영 전략", "#f3f0ff", "#5f3dc4", "#5f3dc4", "normal"},
    {"시스템 구성도", "#e7f5ff", "#1971c2", "#868e96", "normal"},
    {"시스템 아키텍처", "#e7f5ff", "#1971c2", "#868e96", "normal"},
};
constexpr Family FALLBACK = {"", "#f8f9fa", "#495057", "#495057", "normal"};

constexpr const char *NO_DIAGRAM_MESSAGE = "다이어그램 생성을 위한 시스템 메시지를 로드할 수 없습니다.";

// The doubled braces make an object with one pair, {"type": "string"}, not an array of two texts.
// Each call returns a fresh value, so callers can add limits such as minLength to their own copy.
common::Value string_node() { return common::Value{{"type", "string"}}; }

// {"type": "object", "required": [...], "properties": {...}}
common::Value object_node(const std::vector<std::string> &required, common::Value properties) {
    common::Value node = common::Value::object();
    node["type"] = "object";
    node["required"] = required;
    node["properties"] = std::move(properties);
    return node;
}

// Both texts are required but have no minimum length, so an empty title still fits.
common::Value options_node() {
    common::Value props = common::Value::object();
    props["title"] = string_node();
    props["description"] = string_node();
    return object_node({"title", "description"}, std::move(props));
}

// The diagram request's answer schema around the kind's "type" enum and code field.
common::Value diagram_answer_schema(const std::vector<std::string> &types, const char *code_key) {
    common::Value type = string_node();
    type["enum"] = types;
    common::Value code = string_node();
    // Refuses an empty code text, though one of blanks alone still fits.
    code["minLength"] = 1;
    common::Value props = common::Value::object();
    props["type"] = std::move(type);
    props[code_key] = std::move(code);
    props["options"] = options_node();
    common::Value top = common::Value::object();
    top["diagram"] = object_node({"type", code_key, "options"}, std::move(props));
    return object_node({"diagram"}, std::move(top));
}

// An ordinary failure of a request: its line, its trace, no answer.
template <class Body>
AnswerRef request_logged(VisualReport &report, const char *prefix, Body &&body) {
    return log_and_go_on(report, {prefix, true}, std::forward<Body>(body),
                         [](const std::string &) -> AnswerRef { return nullptr; });
}

}  // namespace

// Starts from the fallback row and replaces it on an exact match. "추진일정" gives fill #fff9db, lines
// #e67700 and arrowhead vee; the same name with a trailing space gives the grey fallback.
std::string diagram_style_block(const std::string &section_name) {
    const Family *family = &FALLBACK;
    for (const Family &f : FAMILIES)
        if (section_name == f.section) family = &f;
    // The placeholders are filled one after another. No colour or arrowhead contains a
    // placeholder, so the order of the replacements does not matter.
    std::string block = texts::DIAGRAM_STYLE_TEMPLATE;
    block = common::text::replace_all(block, "{node_fillcolor}", family->node_fill);
    block = common::text::replace_all(block, "{node_color}", family->node_line);
    block = common::text::replace_all(block, "{edge_color}", family->edge_line);
    return common::text::replace_all(block, "{edge_arrowhead}", family->arrowhead);
}

// The pieces are joined rather than substituted into a template, so a "{node_color}" inside
// `content` reaches the model unchanged. The section name goes in twice, before and after the
// rules.
std::string diagram_prompt(const std::string &section_name, const std::string &content) {
    return texts::DIAGRAM_PROMPT_OPENING + section_name + texts::DIAGRAM_PROMPT_RULES + section_name +
           texts::DIAGRAM_PROMPT_CONTENT_HEADING + content + texts::DIAGRAM_PROMPT_STYLE_HEADING +
           diagram_style_block(section_name) + texts::DIAGRAM_PROMPT_ANSWER_FORMAT;
}

// These two types are checked again in get_diagram_data, so a new one has to be added in both
// places. "dot_source" is the key create_diagram reads.
common::Value diagram_schema() { return diagram_answer_schema({"digraph", "graph"}, "dot_source"); }

std::string swot_prompt(const std::string &content) {
    return texts::SWOT_PROMPT_HEAD + content + texts::SWOT_PROMPT_TAIL;
}

// Asks for exactly three non-empty items in each quadrant and at least three in each strategy
// list. The key names are the ones swot_matrix_dot looks up, so they have to change together.
common::Value swot_schema() {
    common::Value props = common::Value::object();
    for (const char *quadrant : {"strengths", "weaknesses", "opportunities", "threats"}) {
        common::Value item = string_node();
        item["minLength"] = 1;
        common::Value node = common::Value::object();
        node["type"] = "array";
        node["minItems"] = 3;
        node["maxItems"] = 3;
        node["items"] = std::move(item);
        props[quadrant] = std::move(node);
    }
    common::Value strategies = common::Value::object();
    for (const char *key : {"SO", "WO", "ST", "WT"}) {
        common::Value item = string_node();
        // JSON Schema counts characters, not bytes, so 40 Hangul syllables fit although they take
        // 120 bytes in UTF-8. There is no minimum length here, unlike in the quadrants.
        item["maxLength"] = 40;
        common::Value node = common::Value::object();
        node["type"] = "array";
        node["minItems"] = 3;
        node["items"] = std::move(item);
        strategies[key] = std::move(node);
    }
    props["strategies"] = object_node({"SO", "WO", "ST", "WT"}, std::move(strategies));
    return object_node({"strengths", "weaknesses", "opportunities", "threats", "strategies"}, std::move(props));
}

std::string mermaid_kind(const std::string &section_type) {
    if (section_type == "organization") return "flowchart";
    if (section_type == "timeline") return "gantt";
    return "sequence";
}

// Picks the instruction and the answer format as a pair, so the two always describe the same kind.
// Any section type other than the two named in mermaid_kind keeps the sequence texts set at the
// start.
std::string mermaid_prompt(const std::string &section_name, const std::string &content,
                           const std::string &section_type) {
    std::string kind = mermaid_kind(section_type);
    const char *instruction = texts::MERMAID_SEQUENCE_INSTRUCTION, *format = texts::MERMAID_SEQUENCE_FORMAT;
    if (kind == "flowchart") {
        instruction = texts::MERMAID_FLOWCHART_INSTRUCTION;
        format = texts::MERMAID_FLOWCHART_FORMAT;
    } else if (kind == "gantt") {
        instruction = texts::MERMAID_GANTT_INSTRUCTION;
        format = texts::MERMAID_GANTT_FORMAT;
    }
    return texts::MERMAID_OPENING + section_name + instruction + content + format;
}

// Allows all three kinds whichever one the prompt asks for, so the schema alone does not hold the
// model to the requested kind.
common::Value mermaid_schema() { return diagram_answer_schema({"sequence", "flowchart", "gantt"}, "mermaid_code"); }

// Returns the whole answer, not its "diagram" entry. Null comes back when the system message is
// empty, the entry is absent or not a map, or its type is not supported.
AnswerRef get_diagram_data(VisualReport &report, const std::string &section_name, const std::string &content) {
    return request_logged(report, "다이어그램 데이터 생성 실패: ", [&]() -> AnswerRef {
        std::string prompt = diagram_prompt(section_name, content);
        std::string system_message = report.system_message("diagram");
        // Checked before the request, so no model call is spent without a system message.
        if (system_message.empty()) throw common::ValueError(NO_DIAGRAM_MESSAGE);
        AnswerRef answer = report.ask_model(prompt, diagram_schema(), system_message);
        DiagramFacts facts = report.diagram_facts(answer);
        if (!facts.present) {
            report.log(LogLevel::warning, "다이어그램 데이터 없음");
            return nullptr;
        }
        if (!facts.is_map) throw common::TypeError("'" + facts.kind + "' object has no attribute 'get'");
        // A missing type is let through; one that is present must be text and exactly "digraph" or
        // "graph". "flowchart" or a number ends in the warning and no answer.
        if (facts.has_type && !(facts.type_is_text && (facts.type_text == "digraph" || facts.type_text == "graph"))) {
            report.log(LogLevel::warning, "지원하지 않는 다이어그램 타입: " + facts.type_text);
            return nullptr;
        }
        return answer;
    });
}

// The answer is passed on without looking into it; swot_matrix_dot makes its own checks on the
// record it is given.
AnswerRef extract_swot_data(VisualReport &report, const std::string &content) {
    return log_and_go_on(
        report, {"SWOT 데이터 추출 실패: "},
        [&] {
            std::string system_message = report.system_message("swot");
            if (system_message.empty())
                throw common::ValueError("SWOT 분석을 위한 시스템 메시지를 로드할 수 없습니다.");
            return report.ask_model(swot_prompt(content), swot_schema(), system_message);
        },
        [](const std::string &) -> AnswerRef { return nullptr; });
}

// `section_type` shapes the prompt: "timeline" asks for a gantt chart. Unlike get_diagram_data,
// this does not reject any type in the answer: the type is just logged, as "unknown" when it is
// missing.
AnswerRef get_sequence_data(VisualReport &report, const std::string &section_name, const std::string &content,
                            const std::string &section_type) {
    return request_logged(report, "다이어그램 데이터 생성 실패: ", [&]() -> AnswerRef {
        std::string system_message = report.system_message("sequence");
        if (system_message.empty()) throw common::ValueError(NO_DIAGRAM_MESSAGE);
        report.log(LogLevel::debug, "전달받은 섹션 타입: " + section_type);
        AnswerRef answer =
            report.ask_model(mermaid_prompt(section_name, content, section_type), mermaid_schema(), system_message);
        DiagramFacts facts = report.diagram_facts(answer);
        if (!facts.present) {
            report.log(LogLevel::warning, "다이어그램 데이터 없음");
            return nullptr;
        }
        if (!facts.is_map) throw common::TypeError("'" + facts.kind + "' object has no attribute 'get'");
        report.log(LogLevel::debug, "생성된 다이어그램 타입: " + (facts.has_type ? facts.type_text : "unknown"));
        return answer;
    });
}

}  // namespace plancraft::visuals
