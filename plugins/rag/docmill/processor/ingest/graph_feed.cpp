// The per-chunk knowledge-graph feed. The switch is decided anew for every
// chunk from the same inputs; a failing feed is logged and never fails the
// chunk, which is already stored.
#include "plugins/rag/docmill/processor/ingest/graph_feed.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ingest {

namespace {

// The host's type name of a settings value, as the decision lines print it.
std::string host_type_name(const Value &v) {
    if (v.is_string()) return "<class 'str'>";
    if (v.is_boolean()) return "<class 'bool'>";
    if (v.is_number_integer()) return "<class 'int'>";
    if (v.is_number_float()) return "<class 'float'>";
    if (v.is_null()) return "<class 'NoneType'>";
    if (v.is_array()) return "<class 'list'>";
    return "<class 'dict'>";
}

// Follows Python's truth rules: null, false, zero and empty strings, lists or maps are false. The
// string "false" would be true here, which is why graph_feed_enabled handles strings before
// calling this.
bool truth(const Value &v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string &>().empty();
    return !v.empty();
}

}  // namespace

// The caller's temporary settings win over the current settings, and those win over the default
// taken from rag_mode.
bool graph_feed_enabled(int64_t i, const Value &settings, const std::optional<Value> &temp_settings) {
    const std::string prefix = "  청크 " + std::to_string(i) + ": [PROCESS_DOCUMENT] ";
    Value enable;
    // The presence of the key decides, not its value: a temporary enable_graphrag of null is still
    // taken and turns the feed off, whatever the current settings say. An empty map, or one
    // without the key, falls through to the current settings.
    const bool from_temp = temp_settings && temp_settings->is_object() && !temp_settings->empty() &&
                           temp_settings->find("enable_graphrag") != temp_settings->end();
    if (from_temp) {
        enable = temp_settings->at("enable_graphrag");
        logger().info(prefix + "temp_settings에서 GraphRAG 설정 확인 - enable_graphrag: " + common::py_str(enable) +
                      " (타입: " + host_type_name(enable) + ")");
    } else {
        Value mode = "normal";
        if (settings.is_object())
            if (auto it = settings.find("rag_mode"); it != settings.end()) mode = *it;
        // Only the exact string "intelligence" makes the default off; a missing, null or
        // differently cased rag_mode leaves it on. An enable_graphrag key in the settings then
        // replaces this default, even when it is null.
        const bool default_enable = !(mode.is_string() && mode.get_ref<const std::string &>() == "intelligence");
        enable = default_enable;
        if (settings.is_object())
            if (auto it = settings.find("enable_graphrag"); it != settings.end()) enable = *it;
        logger().info(prefix + "환경설정에서 GraphRAG 설정 확인 - enable_graphrag: " + common::py_str(enable) +
                      " (타입: " + host_type_name(enable) + ")");
    }
    // Strings are matched against a short list of words: "True" and "ON" switch the feed on, while
    // "false", "0", an empty string or " on" with its leading space switch it off.
    if (enable.is_string()) {
        const std::string word = common::text::lower(enable.get<std::string>());
        const bool on = word == "true" || word == "yes" || word == "1" || word == "on";
        logger().info(prefix + "문자열 변환 후 enable_graphrag: " + (on ? "True" : "False"));
        return on;
    }
    return truth(enable);
}

Value graph_doc_input(const GraphFeedChunk &chunk) {
    Value doc = Value::object();
    doc["content"] = chunk.chunk_text;
    doc["metadata"] = chunk.metadata ? *chunk.metadata : Value::object();
    // The index is used as given, so source_name "a.pdf" with i 3 yields "a.pdf_chunk_3".
    doc["chunk_id"] = chunk.source_name + "_chunk_" + std::to_string(chunk.i);
    doc["file_path"] = chunk.file_path;
    doc["filename"] = common::paths::basename(chunk.file_path);
    return doc;
}

void run_graph_feed(const GraphFeedChunk &chunk, GraphFeed *graph) {
    const std::string prefix = "  청크 " + std::to_string(chunk.i) + ": ";
    try {
        static const Value no_settings = Value::object();
        static const std::optional<Value> no_temp;
        if (!graph_feed_enabled(chunk.i, chunk.settings ? *chunk.settings : no_settings,
                                chunk.temp_settings ? *chunk.temp_settings : no_temp))
            return;
        logger().info(prefix + "GraphRAG 처리 시작...");
        // Checked after the switch, so a missing processor is logged only for chunks that wanted
        // the feed. The throw lands in the handler below and does not reach the caller.
        if (!graph) throw common::RuntimeError("GraphRAGProcessor is not available");
        const Value doc = graph_doc_input(chunk);
        graph->process_document(doc, chunk.owner);
        logger().info(prefix + "GraphRAG 엔티티 및 관계 추출 완료");
    } catch (const std::exception &e) {
        logger().info(prefix + "GraphRAG 처리 중 오류: " + error_text(e));
    }
}

void finish_graph_feed(const std::string &owner, GraphFeed *graph) {
    // Returns without a log line when there is no graph. The switch is not consulted here, so
    // finish_document is called even if every chunk was turned away.
    if (!graph) return;
    try {
        graph->finish_document(owner);
    } catch (const std::exception &e) {
        logger().info("GraphRAG 커뮤니티 탐지 중 오류: " + error_text(e));
    }
}

}  // namespace docmill::ingest
