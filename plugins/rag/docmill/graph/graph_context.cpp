/*
 * Builds the JSON record for a scored artifact, in a per-document and a corpus form. Both start a
 * list of text lines with a headline, add the graph's counts and samples, and finish by appending
 * the report excerpt and joining everything into `content`. The artifact's view, nodes and edges
 * are dereferenced without a null test, so the caller must set all three. Files are reached only
 * through the ArtifactFiles passed in.
 */
#include "plugins/rag/docmill/graph/graph_context.hpp"

#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/graph/graph_text.hpp"

namespace docmill::graph {

namespace text = common::text;

namespace {

constexpr size_t KEY_NODES_MAX = 5;
constexpr size_t RELATIONS_MAX = 3;
constexpr size_t REPORT_LINES_MAX = 25;
constexpr int64_t CORPUS_SCORE_BONUS = 10;

// The pointer refers into `element` and is valid only as long as that value lives unchanged; a
// missing key gives null.
const Value *field(const Value &element, const char *key) {
    auto it = element.find(key);
    return it == element.end() ? nullptr : &*it;
}

// A missing key reads as empty text, so an edge without a relation is shown as "A -> B []".
std::string field_text(const Value &element, const char *key) {
    const Value *v = field(element, key);
    return v ? text_form(*v) : std::string();
}

// len() of a value as Python takes it; numbers and flags have none.
size_t py_len(const Value &v) {
    if (v.is_array() || v.is_object()) return v.size();
    // Counts code points, not bytes: "한국" has length 2 although it takes six bytes in UTF-8.
    if (v.is_string()) return text::cp_len(v.get_ref<const std::string &>());
    throw common::TypeError("object of type '" +
                            std::string(v.is_boolean()        ? "bool"
                                        : v.is_number_float() ? "float"
                                                              : "int") +
                            "' has no len()");
}

void add_graph_lines(std::vector<std::string> &lines, const ScoredArtifact &a) {
    lines.push_back("- 노드 수: " + std::to_string(a.nodes->size()));
    lines.push_back("- 엣지 수: " + std::to_string(a.edges->size()));
    std::vector<std::string> names;
    size_t seen = 0;
    for (const Value &node : *a.nodes) {
        // Counts the nodes looked at, not the names found. If one of the first five has neither
        // label nor id, at most four names are listed and the sixth node is not tried.
        if (seen++ == KEY_NODES_MAX) break;
        const Value *label = field(node, "label");
        const Value *id = field(node, "id");
        if (has_nonempty(label))
            names.push_back(text_form(*label));
        else if (has_nonempty(id))
            names.push_back(text_form(*id));
    }
    if (!names.empty()) lines.push_back("- 핵심 노드: " + text::join(names, ", "));
    if (!a.edges->empty()) {
        std::vector<std::string> previews;
        for (const Value &edge : *a.edges) {
            if (previews.size() == RELATIONS_MAX) break;
            previews.push_back(field_text(edge, "source") + " -> " + field_text(edge, "target") + " [" +
                               field_text(edge, "relation") + "]");
        }
        lines.push_back("- 관계: " + text::join(previews, "; "));
    }
}

// Adds to the caller's `lines`, so it must run once and last. The empty element puts a blank line
// between the graph facts and the excerpt.
std::string finish_text(std::vector<std::string> &lines, const ScoredArtifact &a, const ArtifactFiles &files) {
    std::string excerpt = report_excerpt(a.path, files);
    if (!excerpt.empty()) {
        lines.emplace_back();
        lines.push_back(std::move(excerpt));
    }
    return text::join(lines, "\n");
}

}  // namespace

std::string report_excerpt(const std::string &artifact_path, const ArtifactFiles &files) {
    std::string report_path = common::paths::join(common::paths::dirname(artifact_path), "GRAPH_REPORT.md");
    try {
        if (!files.exists(report_path)) return {};
        std::string bytes = files.read(report_path);
        // A report that is not valid UTF-8 is treated like a missing one, which keeps broken bytes
        // out of the record's text.
        if (!text::is_valid_utf8(bytes)) return {};
        std::vector<std::string> lines = text::splitlines(bytes);
        // The cut comes before the trimming, so blank lines at the top use up the limit: a 40-line
        // report starting with two blank lines yields at most 23 lines.
        if (lines.size() > REPORT_LINES_MAX) lines.resize(REPORT_LINES_MAX);
        return std::string(text::strip(text::join(lines, "\n")));
    } catch (const common::Error &) {
        // The excerpt is optional, so a file error here costs the record its excerpt and nothing
        // else.
        return {};
    }
}

Value document_context(const ScoredArtifact &a, const ArtifactFiles &files) {
    const ArtifactView &view = *a.view;
    const Value *job_id = view.payload_member("job_id");
    std::string filename_text = has_nonempty(&a.graph_filename) ? text_form(a.graph_filename) : std::string();
    std::string source(base_name(filename_text));

    std::string headline = source;
    // The headline falls back from file name to job id to "unknown". The record's own `job_id`
    // falls back to the job folder instead, so the two can differ.
    if (headline.empty()) headline = has_nonempty(job_id) ? text_form(*job_id) : "unknown";
    std::vector<std::string> lines{"Rerirova 지식: " + headline};
    add_graph_lines(lines, a);

    Value record = Value::object();
    record["job_id"] = has_nonempty(job_id) ? *job_id : Value(a.job_folder);
    record["source"] = source;
    // The payload's path wins over the graph's file name, which is used here in full, whereas
    // `source` holds just its last component.
    const Value *file_path = view.payload_member("file_path");
    if (has_nonempty(file_path))
        record["file_path"] = *file_path;
    else if (has_nonempty(&a.graph_filename))
        record["file_path"] = a.graph_filename;
    else
        record["file_path"] = "";
    record["score"] = a.score;
    record["content"] = finish_text(lines, a, files);
    record["graph"] = view.graph();
    record["combined_text"] = a.combined_text;
    record["path"] = a.path;
    return record;
}

Value corpus_context(const ScoredArtifact &a, const ArtifactFiles &files) {
    const ArtifactView &view = *a.view;
    const Value *documents = view.graph_member("source_documents");
    // An absent or empty list counts as 0 without reaching `py_len`. A non-empty value that has no
    // length, such as a number, throws TypeError out of this function.
    size_t document_count = has_nonempty(documents) ? py_len(*documents) : 0;
    std::vector<std::string> lines{"Rerirova 코퍼스 지식: 전체 문서 집합",
                                   "- 문서 수: " + std::to_string(document_count)};
    add_graph_lines(lines, a);

    const Value *job_id = view.payload_member("job_id");
    Value record = Value::object();
    record["job_id"] = has_nonempty(job_id) ? *job_id : Value("corpus_latest");
    record["source"] = "Corpus Rerirova";
    record["file_path"] = a.path;
    // An artifact scored 7 is reported as 17; the ScoredArtifact itself keeps its 7.
    record["score"] = a.score + CORPUS_SCORE_BONUS;
    record["content"] = finish_text(lines, a, files);
    record["graph"] = view.graph();
    record["combined_text"] = a.combined_text;
    record["path"] = a.path;
    return record;
}

}  // namespace docmill::graph
