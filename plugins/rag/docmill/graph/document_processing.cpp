/*
 * Turns one document into graph items by cutting its text, passing the chunks in order to the
 * extraction port and gathering the returned entities and relationships into one result. Storage
 * and community detection sit behind the ports; this code fixes the order of calls: name first,
 * then extraction, then detection. An exception at any step is logged and answered with a separate
 * failure result.
 */
#include "plugins/rag/docmill/graph/document_processing.hpp"

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/chunking/text_splitter.hpp"
#include "plugins/rag/docmill/graph/extraction.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

using common::Value;

namespace {

// A text is taken as it is; other values take their Python printed form, so a filename given as
// the number 7 becomes "7".
std::string text_of(const Value &v) { return v.is_string() ? v.get<std::string>() : common::py_str(v); }

bool is_empty_text(const Value &v) { return v.is_string() && v.get_ref<const std::string &>().empty(); }

// "None" stands for an empty working list, as the debug lines print it.
std::string count_or_none(const Value &list) { return list.empty() ? "None" : std::to_string(list.size()); }

// A missing member or one that is not a list adds nothing, so an odd reply for one chunk does not
// fail the document.
void append_items(Value &to, const Value *from) {
    if (from && from->is_array())
        for (const Value &item : *from) to.push_back(item);
}

}  // namespace

std::string document_name(const GraphDocInput &input) {
    if (input.filename && common::truthy(*input.filename)) return text_of(*input.filename);
    const Value &path = input.file_path;
    if (is_empty_text(path) || (path.is_string() && path.get_ref<const std::string &>() == "unknown")) return "unknown";
    // Reached when the filename is absent or false. A null path also throws here;
    // process_graph_document turns that into its failure result.
    if (!path.is_string()) throw common::TypeError("expected str, bytes or os.PathLike object, not " + kind_of(path));
    return common::paths::basename(path.get_ref<const std::string &>());
}

DocumentGraphResult process_graph_document(DocumentGraphPorts &ports, const GraphDocInput &input,
                                           const std::optional<std::string> &user_id,
                                           const DocumentGraphOptions &options) {
    DocumentGraphResult r;
    try {
        const std::string name = document_name(input);
        // Set before the first extraction, so the processor already holds this document's name and
        // path when the chunks arrive.
        ports.set_current(name, input.file_path);
        logger().info("[GraphRAG] 문서 처리 시작: " + name);

        chunking::RecursiveSplitterParams params;
        params.chunk_size = options.chunk_size;
        params.chunk_overlap = options.chunk_overlap;
        chunking::RecursiveCharacterTextSplitter splitter(params);
        if (!input.content.is_string())
            throw common::TypeError("expected string or bytes-like object, got '" + kind_of(input.content) + "'");
        const std::vector<std::string> chunks = splitter.split_text(input.content.get_ref<const std::string &>());
        logger().info("문서를 " + std::to_string(chunks.size()) + "개 청크로 분할");

        for (size_t i = 0; i < chunks.size(); ++i) {
            // Numbered from zero in text order: the third chunk of a.txt is "a.txt_chunk_2".
            const std::string chunk_id = name + "_chunk_" + std::to_string(i);
            std::optional<Value> found = ports.extract(chunks[i], chunk_id, user_id, name);
            // A chunk whose extraction gave nothing is passed over but still counts in
            // chunks_processed.
            if (found && found->is_object()) {
                append_items(r.entities, common::member(*found, "entities"));
                append_items(r.relationships, common::member(*found, "relationships"));
            }
        }
        logger().info("[GraphRAG] Graph 추출 완료: 총 엔티티 " + std::to_string(r.entities.size()) + "개, 관계 " +
                      std::to_string(r.relationships.size()) + "개");
        logger().info("[GraphRAG] Debug: all_entities type: list, len: " + count_or_none(r.entities));
        logger().info("[GraphRAG] Debug: all_relationships type: list, len: " + count_or_none(r.relationships));

        size_t communities = 0;
        // Without relationships there is no detection and none is owed, even for a caller that
        // defers it.
        if (!r.relationships.empty() && options.community_detection) {
            if (options.defer_detection) {
                r.detection_owed = true;
            } else {
                // A throw here fails the whole call: the lists gathered in r are dropped, though
                // the extractions have already run.
                communities = ports.detect_communities(user_id);
                r.detected = true;
                logger().info("[GraphRAG] 📊 커뮤니티 탐지 결과: " + std::to_string(communities) + "개 커뮤니티");
            }
        }
        logger().info("[GraphRAG] Debug: Returning - entities: " + std::to_string(r.entities.size()) +
                      ", relationships: " + std::to_string(r.relationships.size()) +
                      ", communities: " + std::to_string(communities));
        r.success = true;
        r.filename = name;
        r.chunks_processed = static_cast<int64_t>(chunks.size());
        return r;
    } catch (const std::exception &e) {
        logger().info("[GraphRAG] Graph 문서 처리 실패: " + std::string(e.what()));
        // A new result rather than r, so partly filled lists and flags do not leak into the
        // failure answer.
        DocumentGraphResult failed;
        failed.failure_filename = input.filename ? *input.filename : Value("unknown");
        failed.error = e.what();
        return failed;
    }
}

}  // namespace docmill::graph
